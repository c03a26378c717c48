// ParsePage(): the fast reader where it is sure, gumbo's tree where not.
#include <cstdlib>
#include <string_view>

#include "html/page.h"
#include "html/page_reader.h"

namespace brezlin::pages {

PageReader ChosenPageReader() {
  const char* chosen = std::getenv("BREZLIN_PAGE_READER");
  const std::string_view name = chosen == nullptr ? "" : chosen;
  if (name == "fast") return PageReader::kFast;
  if (name == "tree") return PageReader::kTree;
  return PageReader::kAuto;
}

Page ParsePage(std::string_view bytes) {
  static const PageReader reader = ChosenPageReader();
  if (reader == PageReader::kTree) return ParsePageWithTree(bytes);
  if (auto page = ParsePageFast(bytes, nullptr)) return std::move(*page);
  return reader == PageReader::kFast ? UnsurePage(bytes) : ParsePageWithTree(bytes);
}

}  // namespace brezlin::pages
