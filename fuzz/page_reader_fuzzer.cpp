// Any bytes in, read by both page readers: wherever the fast reader is sure,
// its page equals the one from gumbo's tree field by field; and under
// BREZLIN_PAGE_READER=fast an unsure page is left alone whole. Where it is
// sure, check's reading of the texts as the reader hands them on finds what
// the reading of its whole page finds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check/leaks.h"
#include "html/page_reader.h"
#include "page_difference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string unsure;
  const auto fast = brezlin::pages::ParsePageFast(bytes, &unsure);
  if (!fast) {
    if (unsure.empty()) std::abort();
    const brezlin::pages::Page left = brezlin::pages::UnsurePage(bytes);
    if (!left.runs.empty() || !left.links.empty() || left.left_alone.size() != 1) std::abort();
    return 0;
  }
  const std::string difference =
      brezlin::pages::PageDifference(*fast, brezlin::pages::ParsePageWithTree(bytes));
  if (!difference.empty()) {
    std::fprintf(stderr, "the readers differ: %s\n", difference.c_str());
    std::abort();
  }
  const auto streamed = brezlin::pages::FindLeaksInText(bytes, brezlin::pages::FileKind::kHtml);
  const auto whole = brezlin::pages::FindLeaks(bytes, *fast);
  bool same = streamed.leaks.size() == whole.size();
  for (std::size_t i = 0; same && i < whole.size(); ++i) {
    const auto& a = streamed.leaks[i];
    const auto& b = whole[i];
    same = a.offset == b.offset && a.address == b.address && a.found_by == b.found_by;
  }
  if (!same) {
    std::fprintf(stderr, "check reads the streamed texts otherwise than the page\n");
    std::abort();
  }
  return 0;
}
