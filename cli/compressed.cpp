/*
 * Decompresses and compresses whole buffers as gzip or brotli, and tells from a file name's suffix
 * which of them applies. Decompress() and Compress() pick a routine by the Compression value,
 * which CompressionOf() works out from the name and not from the bytes. Decompression goes chunk
 * by chunk through Keep(), which cuts the result at the caller's limit, so a small input that
 * expands enormously stops there. Failures come back in the return value, as error, too_large or
 * nullopt.
 */
#include "compressed.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

namespace brezlin::cli {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Only the text's letters are folded, and only A to Z, so the suffix must be given in lower case.
// The text must be strictly longer: a file named just .gz does not count as compressed.
bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

// Appends what one step produced; false, with `too_large` set, when that
// would pass `max_size`.
bool Keep(Decompressed& result, const char* produced, std::size_t size, std::size_t max_size) {
  // The bytes held never exceed max_size, so this subtraction cannot wrap, while adding size to
  // the length could. With a limit of 100 and 90 held, 10 more fit; 20 more leave exactly 100 and
  // set too_large.
  if (size > max_size - result.bytes.size()) {
    result.bytes.append(produced, max_size - result.bytes.size());
    result.too_large = true;
    return false;
  }
  result.bytes.append(produced, size);
  return true;
}

Decompressed Gunzip(std::string_view bytes, std::size_t max_size) {
  Decompressed result;
  z_stream stream{};
  // 16 + the largest window: a gzip header and trailer, nothing else.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    result.error = "gzip: cannot start the decompressor";
    return result;
  }
  // Releases zlib's state on each return below; the stream struct itself is a local and is not
  // freed.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, inflateEnd);
  const auto* next = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  char buffer[kChunk];
  for (;;) {
    // avail_in is 32 bits wide: a larger input goes in parts.
    const auto given = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
    stream.next_in = const_cast<Bytef*>(next);
    stream.avail_in = given;
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    const int status = inflate(&stream, Z_NO_FLUSH);
    next += given - stream.avail_in;
    left -= given - stream.avail_in;
    // Comes before status is looked at, since the step that ends the stream can produce output
    // too.
    if (!Keep(result, buffer, sizeof buffer - stream.avail_out, max_size)) return result;
    if (status == Z_STREAM_END) {
      // Another member follows, as `cat a.gz b.gz` makes.
      if (left >= 2 && next[0] == 0x1f && next[1] == 0x8b) {
        inflateReset(&stream);
        continue;
      }
      return result;
    }
    if (status == Z_OK) continue;
    // The output buffer is empty at each call, so no progress with no input left means that the
    // data was cut off. Empty input ends here too.
    if (status == Z_BUF_ERROR && left == 0) {
      result.error = "gzip: ends early";
    } else {
      result.error = std::string("gzip: ") + (stream.msg != nullptr ? stream.msg : "corrupt data");
    }
    return result;
  }
}

Decompressed Unbrotli(std::string_view bytes, std::size_t max_size) {
  Decompressed result;
  const std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) {
    result.error = "brotli: cannot start the decompressor";
    return result;
  }
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t available_in = bytes.size();
  std::uint8_t buffer[kChunk];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    const BrotliDecoderResult status = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    if (!Keep(result, reinterpret_cast<const char*>(buffer), sizeof buffer - available_out,
              max_size))
      return result;
    switch (status) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return result;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // The first call was given the whole input, so a wish for more means that it is truncated.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        result.error = "brotli: ends early";
        return result;
      case BROTLI_DECODER_RESULT_ERROR:
        break;
    }
    // The library's own name for what is wrong: "_ERROR_FORMAT_PADDING_1".
    std::string why = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()));
    if (why.starts_with('_')) why.erase(0, 1);
    result.error = "brotli: corrupt data (" + why + ")";
    return result;
  }
}

std::optional<std::string> Gzip(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, deflateEnd);
  std::string compressed;
  const auto* next = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  char buffer[kChunk];
  for (;;) {
    const auto given = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
    stream.next_in = const_cast<Bytef*>(next);
    stream.avail_in = given;
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    // Z_FINISH goes with the last part and must then be repeated until the stream ends. It is,
    // because left only shrinks: once it fits in one call, it stays so. Empty input finishes at
    // once and gives a valid gzip file.
    const int status = deflate(&stream, left == given ? Z_FINISH : Z_NO_FLUSH);
    next += given - stream.avail_in;
    left -= given - stream.avail_in;
    compressed.append(buffer, sizeof buffer - stream.avail_out);
    if (status == Z_STREAM_END) return compressed;
    // Z_BUF_ERROR only asks for more output room, which the next round gives.
    if (status != Z_OK && status != Z_BUF_ERROR) return std::nullopt;
  }
}

std::optional<std::string> Brotli(std::string_view bytes) {
  constexpr std::size_t kLargePage = std::size_t{16} << 20;
  std::string compressed(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  // The bound is 0 when it would overflow; for empty input it is not.
  if (compressed.empty()) return std::nullopt;
  std::size_t size = compressed.size();
  // The top quality is far slower, so only input up to and including 16 MiB gets it.
  if (!BrotliEncoderCompress(bytes.size() > kLargePage ? 9 : BROTLI_MAX_QUALITY,
                             BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(compressed.data())))
    return std::nullopt;
  compressed.resize(size);
  return compressed;
}

}  // namespace

Compression CompressionOf(std::string_view file_name) {
  if (EndsWithIgnoringCase(file_name, ".gz")) return Compression::kGzip;
  if (EndsWithIgnoringCase(file_name, ".br")) return Compression::kBrotli;
  return Compression::kNone;
}

// Both suffixes are 3 characters long, and only one is removed: a.html.gz.br becomes a.html.gz.
// The view returned points into file_name.
std::string_view UncompressedName(std::string_view file_name) {
  return CompressionOf(file_name) == Compression::kNone ? file_name
                                                        : file_name.substr(0, file_name.size() - 3);
}

std::string_view CompressionSuffix(Compression compression) {
  switch (compression) {
    case Compression::kGzip:
      return ".gz";
    case Compression::kBrotli:
      return ".br";
    case Compression::kNone:
      break;
  }
  return {};
}

Decompressed Decompress(std::string_view bytes, Compression compression, std::size_t max_size) {
  switch (compression) {
    case Compression::kGzip:
      return Gunzip(bytes, max_size);
    case Compression::kBrotli:
      return Unbrotli(bytes, max_size);
    case Compression::kNone:
      break;
  }
  // Keeps to the same rule as Keep(): input of exactly max_size passes, and longer input is cut
  // there and marked.
  Decompressed result;
  result.too_large = bytes.size() > max_size;
  result.bytes = bytes.substr(0, max_size);
  return result;
}

std::optional<std::string> Compress(std::string_view bytes, Compression compression) {
  switch (compression) {
    case Compression::kGzip:
      return Gzip(bytes);
    case Compression::kBrotli:
      return Brotli(bytes);
    case Compression::kNone:
      break;
  }
  return std::string(bytes);
}

}  // namespace brezlin::cli
