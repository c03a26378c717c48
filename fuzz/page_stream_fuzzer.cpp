// Any bytes as a page read from a stream in segments of a few bytes, the
// first byte choosing how many: check finds just what it finds in the whole
// page, at the same places, with the same readers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "leaks.h"
#include "page_stream.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Same(const brezlin::pages::Leak& a, const brezlin::pages::Leak& b) {
  return std::tie(a.offset, a.position.line, a.position.column, a.address) ==
             std::tie(b.offset, b.position.line, b.position.column, b.address) &&
         a.found_by == b.found_by;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The fast reader where it is sure, the tree elsewhere, as streams read pages.
  setenv("BREZLIN_PAGE_READER", "auto", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  brezlin::pages::StreamOptions options;
  options.segment = 1 + data[0] % 64;
  options.longest = 1024;
  brezlin::pages::MemorySource source(bytes);
  std::vector<brezlin::pages::Leak> found;
  brezlin::pages::StreamCheck check =
      brezlin::pages::CheckStream(source, options, [&](std::vector<brezlin::pages::Leak>&& leaks) {
        found.insert(found.end(), leaks.begin(), leaks.end());
      });
  const brezlin::pages::LeakReport whole =
      brezlin::pages::FindLeaks(bytes, brezlin::pages::FileKind::kHtml);
  Check(!check.unreadable);
  if (check.whole_page) {
    Check(check.whole.refused == whole.refused);
    found = std::move(check.whole.leaks);
  } else {
    Check(whole.refused.empty());
  }
  Check(found.size() == whole.leaks.size());
  for (std::size_t i = 0; i < found.size(); ++i) Check(Same(found[i], whole.leaks[i]));
  return 0;
}
