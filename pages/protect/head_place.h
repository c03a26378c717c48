// Where the elements protect adds to a page go, from what the start of the
// page holds: after its encoding declaration, ahead of its own scripts, and
// ahead of a <base> that would send the files it links elsewhere.
//   const HeadPlace place = PlaceHeadElements(bytes, {.head_insertion = page.head_insertion,
//                                                     .declaration_end = sniffed.declaration_end});
//   if (place.refused.empty()) edits.push_back({{place.at, place.at}, elements});
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brezlin::pages {

struct HeadRequest {
  // Where the page reader would put a script so that it runs ahead of every
  // script of the page (Page::head_insertion).
  std::size_t head_insertion = 0;
  // Just after the <meta> that declares the page's encoding; 0 for none.
  std::size_t declaration_end = 0;
  // The elements link these files (empty: they are inline, and a <base>
  // changes nothing for them), as written in the page.
  std::string_view script_url;
  std::string_view stylesheet_url;
  // Where the page's first change stands; npos for none.
  std::size_t first_edit = std::string_view::npos;
};

struct HeadPlace {
  std::size_t at = 0;
  // Why no place serves ("its <base href> ... "), for a note "left alone: ...".
  std::string refused;
};

// PlaceHeadElements()
//
// Where protect's elements go in `bytes` (a page in UTF-8, or its first
// segment): just after the encoding declaration when the reader's place is
// before it, since what goes there moves the declaration towards the end of
// the 1,024 bytes browsers look at, and the page's scripts before it cannot
// see its body yet; then before a <base href> ahead of that place, whose
// URL the linked files would be resolved against. Where a script of the
// page stands between changed text and that place, the reader's place
// instead, ahead of every script. Refused when a <base> before the
// declaration would resolve the linked files elsewhere.
[[nodiscard]] HeadPlace PlaceHeadElements(std::string_view bytes, const HeadRequest& request);

}  // namespace brezlin::pages
