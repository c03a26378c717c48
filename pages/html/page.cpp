// ParsePage(): the fast reader where it is sure, gumbo's tree where not.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include "html/page.h"
#include "html/page_reader.h"
#include "html/tag_scan.h"
#include "utf8.h"

namespace brezlin::pages {

// Gives kAuto when BREZLIN_PAGE_READER is unset or holds anything but exactly "fast" or "tree";
// the comparison minds case, so "Fast" gives kAuto too.
PageReader ChosenPageReader() {
  const char* chosen = std::getenv("BREZLIN_PAGE_READER");
  const std::string_view name = chosen == nullptr ? "" : chosen;
  if (name == "fast") return PageReader::kFast;
  if (name == "tree") return PageReader::kTree;
  return PageReader::kAuto;
}

Page ParsePageWhole(std::string_view bytes) {
  // The environment is read once, at the first call; changing the variable later in the process
  // has no effect.
  static const PageReader reader = ChosenPageReader();
  if (reader == PageReader::kTree) return ParsePageWithTree(bytes);
  if (auto page = ParsePageFast(bytes, nullptr)) return std::move(*page);
  // The fast reader gave no page. Under kFast the tree must not step in, so the caller gets an
  // UnsurePage; under kAuto gumbo's tree reads the same bytes.
  return reader == PageReader::kFast ? UnsurePage(bytes) : ParsePageWithTree(bytes);
}

// Refused parts are blanked at their own length before parsing, so offsets in the resulting page
// hold for the original bytes as well. ListSetAside() then puts the original text of those parts
// back into the list of places left alone.
Page ParsePage(std::string_view bytes) {
  const std::size_t skipped = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  PageRefusals refusals = FindRefusals(bytes.substr(skipped));
  if (refusals.parts.empty()) return ParsePageWhole(bytes);
  for (UnreadPart& part : refusals.parts) {
    // FindRefusals() saw the bytes after the byte order mark, while SetAside() and ListSetAside()
    // index the whole input: with a mark, a part at 10 to 20 becomes 13 to 23.
    part.source.begin += skipped;
    part.source.end += skipped;
  }
  const std::string set_aside = SetAside(bytes, refusals.parts);
  Page page = ParsePageWhole(set_aside);
  // A page that was itself refused is returned as it is, without the parts merged in.
  if (page.refused.empty()) ListSetAside(bytes, refusals.parts, page);
  return page;
}

// Returns a copy of exactly the same length; every write replaces bytes in place, and offsets
// taken from the copy would be wrong if one did not.
std::string SetAside(std::string_view bytes, const std::vector<UnreadPart>& parts) {
  std::string out(bytes);
  for (const UnreadPart& part : parts) {
    const std::size_t begin = part.source.begin;
    const std::size_t size = part.source.size();
    if (part.attributes_only) {
      // "<name" stays, and the tag's end as the tokenizer reads it.
      const ScannedTag tag = ScanTag(bytes, begin + 1);
      // "/>" takes two bytes, ">" one. For "<a href=x>" at 0, the name ends at 2, the size is 10
      // and the tail 1, so bytes 2 to 8 turn to spaces and the ">" at 9 stays.
      const std::size_t tail = tag.self_closing ? 2 : 1;
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(tag.name_end),
                out.begin() + static_cast<std::ptrdiff_t>(begin + size - tail), ' ');
      continue;
    }
    // A comment as long, its line breaks where they were.
    for (std::size_t k = begin; k < begin + size; ++k) {
      if (out[k] != '\n' && out[k] != '\r') out[k] = ' ';
    }
    // The markers take 7 of the part's bytes: a part of 12 keeps 5 between them.
    out.replace(begin, 4, "<!--");
    out.replace(begin + size - 3, 3, "-->");
  }
  return out;
}

// Merges two lists by where their sources begin, so both parts and page.left_alone must already be
// in document order.
void ListSetAside(std::string_view bytes, const std::vector<UnreadPart>& parts, Page& page) {
  std::vector<LeftAlonePlace> places;
  for (const UnreadPart& part : parts) {
    LeftAlonePlace place{LeftAloneKind::kRepaired, part.why, part.source, {}};
    MappedText text;
    text.text = std::string(bytes.substr(part.source.begin, part.source.size()));
    text.source = part.source;
    text.anchors.push_back({0, part.source.begin});
    place.texts.push_back(std::move(text));
    places.push_back(std::move(place));
  }
  // The comment each region was read as gives way to it; the rest stay in
  // document order, and links name their place by its new index.
  std::vector<LeftAlonePlace> merged;
  // Old index in page.left_alone to new index in merged.
  std::vector<std::size_t> index(page.left_alone.size());
  std::size_t next = 0;
  for (std::size_t k = 0; k < page.left_alone.size(); ++k) {
    LeftAlonePlace& place = page.left_alone[k];
    while (next < places.size() && places[next].source.begin < place.source.begin) {
      merged.push_back(std::move(places[next++]));
    }
    // Taken after the earlier regions went in and before this place does, so it is the slot of
    // this place or of the region replacing it. With places at 5 and 40 and a region at 20, the
    // indexes become 0 and 2.
    index[k] = merged.size();
    // Only a comment with exactly the region's range gives way. Parts with only their attributes
    // blanked leave no such comment and are inserted beside the other places.
    if (next < places.size() && place.kind == LeftAloneKind::kComment &&
        places[next].source == place.source) {
      merged.push_back(std::move(places[next++]));
    } else {
      merged.push_back(std::move(place));
    }
  }
  while (next < places.size()) merged.push_back(std::move(places[next++]));
  for (Link& link : page.links) {
    if (link.left_alone) link.left_alone = index[*link.left_alone];
  }
  page.left_alone = std::move(merged);
}

// The attribute argument counts for two kinds only: kAttribute puts it into a phrase, kRepaired
// returns it alone unless it is empty.
std::string DescribePlace(LeftAloneKind kind, std::string_view attribute) {
  switch (kind) {
    case LeftAloneKind::kScript:
      return "<script>";
    case LeftAloneKind::kStyle:
      return "<style>";
    case LeftAloneKind::kTitle:
      return "<title>";
    case LeftAloneKind::kTextarea:
      return "<textarea>";
    case LeftAloneKind::kTemplate:
      return "<template>";
    case LeftAloneKind::kRawText:
      return "an element whose text is not markup";
    case LeftAloneKind::kComment:
      return "a comment";
    case LeftAloneKind::kAttribute:
      return "the " + std::string(attribute) + " attribute";
    case LeftAloneKind::kOption:
      return "a form option";
    case LeftAloneKind::kForeign:
      return "SVG or MathML";
    case LeftAloneKind::kNoscript:
      return "<noscript>";
    case LeftAloneKind::kRepaired:
      if (!attribute.empty()) return std::string(attribute);
      return "structure the browser repairs";
  }
  // Reached only by a value outside the cases above; with no default there, compilers can warn
  // when a new kind is not handled.
  return "a place left alone";
}

LineIndex::LineIndex(std::string_view bytes) : bytes_(bytes) {
  // The first line starts at 0 even in empty input, so At() always finds a start at or before its
  // offset.
  line_starts_.push_back(0);
  if (bytes.find('\r') == std::string_view::npos) {
    // Most files end lines with LF alone: memchr finds them.
    for (std::size_t i = bytes.find('\n'); i != std::string_view::npos;
         i = bytes.find('\n', i + 1)) {
      line_starts_.push_back(i + 1);
    }
    return;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // CRLF counts once, at its LF; a CR alone counts itself. "a\r\nb\rc" has lines starting at 0,
    // 3 and 5.
    if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'))) {
      line_starts_.push_back(i + 1);
    }
  }
}

// Line and column both count from 1, columns in decoded characters rather than bytes. Though
// const, it updates the remembered position, so threads sharing one LineIndex need a lock.
LineIndex::Position LineIndex::At(std::size_t offset) const {
  offset = std::min(offset, bytes_.size());
  const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  std::size_t start = *(after - 1);
  // Editors do not count a byte order mark.
  if (start == 0 && bytes_.starts_with("\xEF\xBB\xBF") && offset >= 3) start = 3;
  std::size_t column = 1;
  std::size_t i = start;
  // Further along the line than last time: count on from there.
  if (counted_to_ > start && counted_to_ <= offset) {
    i = counted_to_;
    column = counted_column_;
  }
  while (i < offset) {
    i += DecodeUtf8(bytes_.substr(i)).length;
    ++column;
  }
  // Keeps i, not offset: if the offset falls inside a character, i is past it, and the next count
  // still resumes at a character boundary.
  counted_to_ = i;
  counted_column_ = column;
  return {static_cast<std::size_t>(after - line_starts_.begin()), column};
}

// Errs towards true: it looks for spellings that could yield a candidate and decodes nothing.
// False means that none of them occurs.
bool MayHoldCandidate(std::string_view bytes) {
  // One memchr-paced pass for each byte that can start a candidate, rarest
  // first: most pages a server sends hold none, and each is read whole.
  constexpr std::size_t npos = std::string_view::npos;
  if (bytes.find('@') != npos) return true;
  for (std::size_t at = bytes.find('&'); at != npos; at = bytes.find('&', at + 1)) {
    // Any numeric reference is enough, whatever it stands for. At the end of the bytes, substr
    // gives an empty view, which matches neither.
    if (bytes.substr(at + 1, 1) == "#" || bytes.substr(at + 1, 7) == "commat;") return true;
  }
  for (std::size_t at = bytes.find('%'); at != npos; at = bytes.find('%', at + 1)) {
    if (bytes.substr(at + 1, 2) == "40") return true;
  }
  for (const char m : {'M', 'm'}) {
    for (std::size_t at = bytes.find(m); at != npos; at = bytes.find(m, at + 1)) {
      if (StartsWithMailto(bytes.substr(at))) return true;
    }
  }
  return false;
}

namespace {

// Past the tabs, newlines and character references at `at`.
std::size_t SkipDroppedInUrl(std::string_view bytes, std::size_t at) {
  constexpr std::string_view kReferenceName =
      "#0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  while (at < bytes.size()) {
    if (bytes[at] == '\t' || bytes[at] == '\n' || bytes[at] == '\r') {
      ++at;
      continue;
    }
    if (bytes[at] != '&') break;
    const std::size_t end = std::min(bytes.find_first_not_of(kReferenceName, at + 1), bytes.size());
    // An "&" with no name after it is ordinary text and stops the skipping.
    if (end == at + 1) break;
    // The closing semicolon is optional. In "ma&Tab;\nilto" the skip from "&" passes the reference
    // and then the newline, and ends at the "i".
    at = end + (bytes.substr(end, 1) == ";");
  }
  return at;
}

}  // namespace

// Checks the six letters only, in either case, and not the colon after them.
bool StartsWithMailto(std::string_view bytes) {
  std::size_t at = 0;
  for (const char letter : std::string_view("mailto")) {
    // Nothing is skipped before the "m", so a match has to begin at the first byte;
    // MayHoldCandidate() calls this at each "m" or "M".
    if (letter != 'm') at = SkipDroppedInUrl(bytes, at);
    // ORing in 0x20 lowers an ASCII capital and maps nothing else onto a small letter.
    if (at >= bytes.size() || (bytes[at] | 0x20) != letter) return false;
    ++at;
  }
  return true;
}

}  // namespace brezlin::pages
