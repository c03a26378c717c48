// The tag table: every element name the fast reader's tracker treats its
// own way, with what it does with it, looked up without a hash. Internal to
// fast_reader/.
//   TagOf("td") == Tag::kCell
//   IsInline("span")
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace brezlin::pages::fast_reader {

// What the tracker does with an element.
enum class Tag : std::uint8_t {
  kOther,     // a name gumbo does not know: an ordinary element
  kOrdinary,  // known, no rule of its own in the body
  kHtml,
  kHead,
  kBody,
  kBlock,  // closes an open p
  kP,
  kHeading,
  kPre,  // pre, listing: a newline right after the start tag is dropped
  kForm,
  kLi,
  kDdDt,
  kButton,
  kA,
  kFormatting,  // b, i, ...: the adoption agency's
  kNobr,
  kVoid,
  kHr,
  kTextarea,
  kXmp,
  kRawElement,  // iframe, noembed
  kNoscript,
  kHeadVoid,  // base, basefont, bgsound, link, meta
  kTitle,
  kStyle,  // style, noframes
  kScript,
  kSvg,
  kTable,
  kTbody,  // tbody, thead, tfoot
  kTr,
  kCell,  // td, th
  kCaption,
  kColgroup,
  kCol,
  kUnsure,  // the tree builder's business: tables, select, SVG, template, ...
};

struct TagName {
  std::string_view name;
  Tag tag;
};

// Every name gumbo knows, sorted.
inline constexpr TagName kTags[] = {
    {"a", Tag::kA},
    {"abbr", Tag::kOrdinary},
    {"acronym", Tag::kOrdinary},
    {"address", Tag::kBlock},
    {"annotation-xml", Tag::kUnsure},
    {"applet", Tag::kUnsure},
    {"area", Tag::kVoid},
    {"article", Tag::kBlock},
    {"aside", Tag::kBlock},
    {"audio", Tag::kOrdinary},
    {"b", Tag::kFormatting},
    {"base", Tag::kHeadVoid},
    {"basefont", Tag::kHeadVoid},
    {"bdi", Tag::kOrdinary},
    {"bdo", Tag::kOrdinary},
    {"bgsound", Tag::kHeadVoid},
    {"big", Tag::kFormatting},
    {"blink", Tag::kUnsure},
    {"blockquote", Tag::kBlock},
    {"body", Tag::kBody},
    {"br", Tag::kVoid},
    {"button", Tag::kButton},
    {"canvas", Tag::kOrdinary},
    {"caption", Tag::kCaption},
    {"center", Tag::kBlock},
    {"cite", Tag::kOrdinary},
    {"code", Tag::kFormatting},
    {"col", Tag::kCol},
    {"colgroup", Tag::kColgroup},
    {"data", Tag::kOrdinary},
    {"datalist", Tag::kOrdinary},
    {"dd", Tag::kDdDt},
    {"del", Tag::kOrdinary},
    {"desc", Tag::kUnsure},
    {"details", Tag::kBlock},
    {"dfn", Tag::kOrdinary},
    {"dir", Tag::kUnsure},
    {"div", Tag::kBlock},
    {"dl", Tag::kBlock},
    {"dt", Tag::kDdDt},
    {"em", Tag::kFormatting},
    {"embed", Tag::kVoid},
    {"fieldset", Tag::kBlock},
    {"figcaption", Tag::kBlock},
    {"figure", Tag::kBlock},
    {"font", Tag::kFormatting},
    {"footer", Tag::kBlock},
    {"foreignobject", Tag::kUnsure},
    {"form", Tag::kForm},
    {"frame", Tag::kUnsure},
    {"frameset", Tag::kUnsure},
    {"h1", Tag::kHeading},
    {"h2", Tag::kHeading},
    {"h3", Tag::kHeading},
    {"h4", Tag::kHeading},
    {"h5", Tag::kHeading},
    {"h6", Tag::kHeading},
    {"head", Tag::kHead},
    {"header", Tag::kBlock},
    {"hgroup", Tag::kBlock},
    {"hr", Tag::kHr},
    {"html", Tag::kHtml},
    {"i", Tag::kFormatting},
    {"iframe", Tag::kRawElement},
    {"image", Tag::kUnsure},
    {"img", Tag::kVoid},
    {"input", Tag::kVoid},
    {"ins", Tag::kOrdinary},
    {"isindex", Tag::kUnsure},
    {"kbd", Tag::kOrdinary},
    {"keygen", Tag::kVoid},
    {"label", Tag::kOrdinary},
    {"legend", Tag::kOrdinary},
    {"li", Tag::kLi},
    {"link", Tag::kHeadVoid},
    {"listing", Tag::kPre},
    {"main", Tag::kBlock},
    {"malignmark", Tag::kUnsure},
    {"map", Tag::kOrdinary},
    {"mark", Tag::kOrdinary},
    {"marquee", Tag::kUnsure},
    {"math", Tag::kUnsure},
    {"menu", Tag::kUnsure},
    {"menuitem", Tag::kUnsure},
    {"meta", Tag::kHeadVoid},
    {"meter", Tag::kOrdinary},
    {"mglyph", Tag::kUnsure},
    {"mi", Tag::kUnsure},
    {"mn", Tag::kUnsure},
    {"mo", Tag::kUnsure},
    {"ms", Tag::kUnsure},
    {"mtext", Tag::kUnsure},
    {"multicol", Tag::kUnsure},
    {"nav", Tag::kBlock},
    {"nextid", Tag::kUnsure},
    {"nobr", Tag::kNobr},
    {"noembed", Tag::kRawElement},
    {"noframes", Tag::kStyle},
    {"noscript", Tag::kNoscript},
    {"object", Tag::kUnsure},
    {"ol", Tag::kBlock},
    {"optgroup", Tag::kUnsure},
    {"option", Tag::kUnsure},
    {"output", Tag::kOrdinary},
    {"p", Tag::kP},
    {"param", Tag::kVoid},
    {"plaintext", Tag::kUnsure},
    {"pre", Tag::kPre},
    {"progress", Tag::kOrdinary},
    {"q", Tag::kOrdinary},
    {"rb", Tag::kUnsure},
    {"rp", Tag::kUnsure},
    {"rt", Tag::kUnsure},
    {"rtc", Tag::kUnsure},
    {"ruby", Tag::kOrdinary},
    {"s", Tag::kFormatting},
    {"samp", Tag::kOrdinary},
    {"script", Tag::kScript},
    {"section", Tag::kBlock},
    {"select", Tag::kUnsure},
    {"small", Tag::kFormatting},
    {"source", Tag::kVoid},
    {"spacer", Tag::kUnsure},
    {"span", Tag::kOrdinary},
    {"strike", Tag::kFormatting},
    {"strong", Tag::kFormatting},
    {"style", Tag::kStyle},
    {"sub", Tag::kOrdinary},
    {"summary", Tag::kBlock},
    {"sup", Tag::kOrdinary},
    {"svg", Tag::kSvg},
    {"table", Tag::kTable},
    {"tbody", Tag::kTbody},
    {"td", Tag::kCell},
    {"template", Tag::kUnsure},
    {"textarea", Tag::kTextarea},
    {"tfoot", Tag::kTbody},
    {"th", Tag::kCell},
    {"thead", Tag::kTbody},
    {"time", Tag::kOrdinary},
    {"title", Tag::kTitle},
    {"tr", Tag::kTr},
    {"track", Tag::kVoid},
    {"tt", Tag::kFormatting},
    {"u", Tag::kFormatting},
    {"ul", Tag::kBlock},
    {"var", Tag::kOrdinary},
    {"video", Tag::kOrdinary},
    {"wbr", Tag::kVoid},
    {"xmp", Tag::kXmp},
};

constexpr bool SortedTags() {
  for (std::size_t k = 1; k < std::size(kTags); ++k) {
    if (!(kTags[k - 1].name < kTags[k].name)) return false;
  }
  for (const TagName& t : kTags) {
    if (t.name.empty() || t.name.front() < 'a' || t.name.front() > 'z') return false;
  }
  return true;
}
static_assert(SortedTags(), "TagIndex() looks names up among those with their first letter");

// Where the names with each first letter begin in kTags: letter - 'a' to
// letter - 'a' + 1 spans them.
inline constexpr std::array<std::uint8_t, 27> kFirstLetter = [] {
  std::array<std::uint8_t, 27> first{};
  std::size_t k = 0;
  for (std::size_t letter = 0; letter <= 26; ++letter) {
    while (k < std::size(kTags) && static_cast<std::size_t>(kTags[k].name.front() - 'a') < letter) {
      ++k;
    }
    first[letter] = static_cast<std::uint8_t>(k);
  }
  return first;
}();
static_assert(std::size(kTags) < 256);

inline constexpr std::size_t kNoTag = std::size(kTags);

// The name's entry in kTags, or kNoTag.
constexpr std::size_t TagIndex(std::string_view name) {
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return kNoTag;
  const std::size_t letter = static_cast<std::size_t>(name.front() - 'a');
  for (std::size_t k = kFirstLetter[letter]; k < kFirstLetter[letter + 1]; ++k) {
    const std::string_view candidate = kTags[k].name;
    if (candidate.size() != name.size()) continue;
    // The names are short: byte by byte beats a call to memcmp.
    std::size_t same = 1;
    while (same < name.size() && candidate[same] == name[same]) ++same;
    if (same == name.size()) return k;
  }
  return kNoTag;
}

constexpr bool EveryTagFound() {
  for (std::size_t k = 0; k < std::size(kTags); ++k) {
    if (TagIndex(kTags[k].name) != k) return false;
  }
  return TagIndex("") == kNoTag && TagIndex("ab") == kNoTag && TagIndex("zz") == kNoTag &&
         TagIndex("Div") == kNoTag && TagIndex("xmpp") == kNoTag;
}
static_assert(EveryTagFound());

inline Tag TagOf(std::string_view name) {
  const std::size_t k = TagIndex(name);
  return k == kNoTag ? Tag::kOther : kTags[k].tag;
}

// Inline elements, and those browsers show as nothing in the body: text on
// either side may be one stretch (html/page.h).
inline constexpr std::string_view kInline[] = {
    "a",      "abbr",  "b",    "bdi",  "bdo",  "cite", "code", "data",   "dfn",   "em",
    "i",      "kbd",   "link", "mark", "q",    "s",    "samp", "script", "small", "span",
    "strong", "style", "sub",  "sup",  "time", "u",    "var",  "wbr"};

inline constexpr std::array<bool, std::size(kTags) + 1> kInlineTags = [] {
  std::array<bool, std::size(kTags) + 1> is_inline{};
  for (const std::string_view name : kInline) is_inline[TagIndex(name)] = true;
  return is_inline;
}();
static_assert(!kInlineTags[kNoTag], "every inline element is in kTags");

inline bool IsInline(std::string_view name) { return kInlineTags[TagIndex(name)]; }

inline bool IsSpecial(Tag tag) {
  switch (tag) {
    case Tag::kOther:
    case Tag::kOrdinary:
    case Tag::kA:
    case Tag::kFormatting:
    case Tag::kNobr:
      return false;
    default:
      return true;
  }
}

}  // namespace brezlin::pages::fast_reader
