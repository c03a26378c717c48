// The nesting estimate behind Refusal() (html/page_reader.h): how deep gumbo
// will nest a page's elements, from its tags alone, so that a page deeper
// than browsers build is refused before its quadratic time. What it knows
// of tags, tree_reader.cpp asks too.
//   Refusal("<div><div>...</div></div>").empty()   // shallow enough
//   NamesInsertionMode(GUMBO_TAG_TABLE)             // true
#pragma once

#include <gumbo.h>

namespace brezlin::pages {

// Whether gumbo picks an insertion mode by an open element of this name.
[[nodiscard]] bool NamesInsertionMode(GumboTag tag);

}  // namespace brezlin::pages
