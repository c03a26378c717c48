// Any bytes in, as a precompressed copy of a page (page.html.gz, .br) that
// check and protect read: decompressing never crashes and never gives more
// than the limit, what decompresses whole compresses back to itself, and
// the leak finder reads the result as it reads a page.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check/leaks.h"
#include "compressed.h"

namespace {

using brezlin::cli::Compression;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Small, so that an input that expands a thousandfold meets it.
constexpr std::size_t kMaxSize = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const Compression compression : {Compression::kGzip, Compression::kBrotli}) {
    const brezlin::cli::Decompressed copy = brezlin::cli::Decompress(bytes, compression, kMaxSize);
    Check(copy.bytes.size() <= kMaxSize);
    Check(!copy.too_large || copy.error.empty());
    if (!copy.error.empty() || copy.too_large) continue;
    const auto again = brezlin::cli::Compress(copy.bytes, compression);
    Check(again.has_value());
    const brezlin::cli::Decompressed round =
        brezlin::cli::Decompress(*again, compression, kMaxSize);
    Check(round.error.empty() && !round.too_large && round.bytes == copy.bytes);
    (void)brezlin::pages::FindLeaks(copy.bytes, brezlin::pages::FileKind::kHtml);
  }
  return 0;
}
