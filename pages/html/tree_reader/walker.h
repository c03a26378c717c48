// WalkTree()
//
// The page model read off the tree gumbo built of a page: its text runs,
// links, places left alone and opt-outs, each mapped to the source bytes
// gumbo parsed, field for field as the fast reader finds them.
//   const GumboOutput* output = gumbo_parse_with_options(&options, body.data(), body.size());
//   WalkTree(output->document, bytes, skipped, page);
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <string_view>

#include "html/page.h"

namespace brezlin::pages {

// `bytes` are the page's, `skipped` the byte order mark's length before what
// gumbo parsed; sets every list of `page` and its head_insertion.
void WalkTree(const GumboNode* document, std::string_view bytes, std::size_t skipped, Page& page);

}  // namespace brezlin::pages
