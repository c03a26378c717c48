// The two page readers behind ParsePage(), for html_page.cpp, tests, fuzzers
// and benchmarks. Not part of the pages interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "html_page.h"

namespace brezlin::pages {

// The page as gumbo's tree builder reads it (html_page_gumbo.cpp).
[[nodiscard]] Page ParsePageWithTree(std::string_view bytes);

// The page as the tokenizer and tree-state tracker read it, or nullopt when
// the tracker is not sure the tree builder would read it the same way;
// `unsure` then says why.
[[nodiscard]] std::optional<Page> ParsePageFast(std::string_view bytes, std::string* unsure);

// What a page is when the fast reader is unsure and may not fall back
// (BREZLIN_PAGE_READER=fast): one place left alone, the whole page.
[[nodiscard]] Page UnsurePage(std::string_view bytes);

// Decoded text mapped to its source (html_page_gumbo.cpp), as both readers map it.
[[nodiscard]] MappedText MapText(std::string_view bytes, ByteRange source, std::string_view text,
                                 bool references);
// Just after a doctype that opens the page past `skipped` bytes and
// whitespace, else `skipped`: where the body's first content can go at the
// earliest.
[[nodiscard]] std::size_t PositionAfterDoctype(std::string_view bytes, std::size_t skipped);
// Whether the source of text in a place of `kind` may hold tags the parser reads.
[[nodiscard]] bool PlaceHoldsMarkup(LeftAloneKind kind);
// The same cut where the parser ignored a tag inside text that may hold
// `markup`, one piece each, as both readers cut it.
[[nodiscard]] std::vector<MappedText> MapTextPieces(std::string_view bytes, ByteRange source,
                                                    std::string_view text, bool references,
                                                    bool markup);

// Why the page is not parsed at all, as Page::refused says it (nested too
// deep, an element of too many attributes), or empty.
[[nodiscard]] std::string Refusal(std::string_view body);

enum class PageReader { kTree, kFast, kAuto };

// From BREZLIN_PAGE_READER: "tree", "fast", else auto (fast, the tree where unsure).
[[nodiscard]] PageReader ChosenPageReader();

}  // namespace brezlin::pages
