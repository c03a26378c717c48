// Precompressed copies of a site's files: page.html.gz and page.html.br,
// which a server (nginx's gzip_static, Apache's MultiViews) sends instead of
// page.html to every browser that accepts the encoding. What they hold is
// what such a browser reads, so check reads them and protect keeps them
// equal to their page.
//   const Decompressed page = Decompress(bytes, Compression::kGzip, 256 << 20);
//   if (page.error.empty() && !page.too_large) Check(page.bytes);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brezlin::cli {

enum class Compression { kNone, kGzip, kBrotli };

// The compression a file's name says it holds: ".gz" gzip, ".br" brotli, in any case.
[[nodiscard]] Compression CompressionOf(std::string_view file_name);

// The name of the file a copy is of: "page.html.gz" -> "page.html". The
// name itself when it is no copy's.
[[nodiscard]] std::string_view UncompressedName(std::string_view file_name);

// ".gz" or ".br".
[[nodiscard]] std::string_view CompressionSuffix(Compression compression);

struct Decompressed {
  std::string bytes;
  // Why the data could not be decompressed ("gzip: incorrect header check",
  // "gzip: ends early"); empty when it could.
  std::string error;
  // It decompresses to more than the most it may: `bytes` holds no more than that.
  bool too_large = false;
};

// Decompress()
//
// `bytes` decompressed as `compression` says, never to more than `max_size`
// bytes: a small file may expand a thousandfold. A gzip file of several
// members gives all of them, as gzip -d does; bytes after the last one that
// start no member are ignored, as gzip -d does.
[[nodiscard]] Decompressed Decompress(std::string_view bytes, Compression compression,
                                      std::size_t max_size);

// Compress()
//
// `bytes` compressed as `compression` says, for a copy that a server may send
// in place of them: gzip at its best level with neither a file name nor a
// time in its header, brotli at its best quality (a lower one for pages of
// more than 16 MiB, which would take minutes). Nullopt when memory or the
// library failed.
[[nodiscard]] std::optional<std::string> Compress(std::string_view bytes, Compression compression);

}  // namespace brezlin::cli
