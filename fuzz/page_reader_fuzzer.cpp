// Any bytes in, read by both page readers: wherever the fast reader is sure,
// its page equals the one from gumbo's tree field by field; and under
// BREZLIN_PAGE_READER=fast an unsure page is left alone whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "html_page_reader.h"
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
  return 0;
}
