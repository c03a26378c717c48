// Where a page read from a stream may be cut into segments, and the place
// where each segment starts, for page_stream.cpp and live_protect.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "html/page.h"

namespace brezlin::pages {

inline bool IsCutSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Whether a segment may end before bytes[at]: after white space that no
// reader of the bytes joins to what follows (a backslash before a line
// break continues a script string; CR LF is one line break; a byte order
// mark would start the next segment's line index), so no address and no
// window of candidate bytes crosses it.
inline bool MayCutAt(std::string_view bytes, std::size_t at) {
  if (at < 2 || at >= bytes.size() || !IsCutSpace(bytes[at - 1])) return false;
  if (bytes[at - 1] == '\n' && bytes[at - 2] == '\\') return false;
  return bytes[at] != '\r' && !bytes.substr(at).starts_with("\xEF\xBB\xBF");
}

// The first place at or after `from` where a segment may end, best where
// white space stands before a tag (text between tags); npos when none.
inline std::size_t FindCut(std::string_view bytes, std::size_t from, bool before_tag) {
  if (before_tag) {
    for (std::size_t at = bytes.find('<', from); at != std::string_view::npos;
         at = bytes.find('<', at + 1)) {
      if (MayCutAt(bytes, at)) return at;
    }
    return std::string_view::npos;
  }
  for (std::size_t at = std::max<std::size_t>(from, 2); at < bytes.size(); ++at) {
    if (MayCutAt(bytes, at)) return at;
  }
  return std::string_view::npos;
}

// Line and column of where a segment starts, so that a segment's own
// positions become the page's.
struct Place {
  std::size_t line = 1;
  std::size_t column = 1;

  [[nodiscard]] LineIndex::Position Of(const LineIndex::Position& in_segment) const {
    if (in_segment.line == 1) return {line, column + in_segment.column - 1};
    return {line + in_segment.line - 1, in_segment.column};
  }
  // Moves past `segment`.
  void Past(std::string_view segment) {
    const LineIndex::Position end = Of(LineIndex(segment).At(segment.size()));
    line = end.line;
    column = end.column;
  }
};

// The segment size BREZLIN_STREAM_SEGMENT sets (bytes, for tests' many cuts), if it does.
inline std::optional<std::size_t> ChosenSegment() {
  const char* chosen = std::getenv("BREZLIN_STREAM_SEGMENT");
  if (chosen == nullptr) return std::nullopt;
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(chosen, &end, 10);
  if (end == chosen || *end != '\0' || bytes == 0) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

// The last place in `bytes` where a segment may end, best before markup
// (a tag, a comment), where a text node ends: a cut there leaves every text
// node whole; npos when none.
inline std::size_t FindLastCut(std::string_view bytes, bool before_tag) {
  if (before_tag) {
    for (std::size_t at = bytes.rfind('<'); at != std::string_view::npos && at > 0;
         at = bytes.rfind('<', at - 1)) {
      const char next = at + 1 < bytes.size() ? bytes[at + 1] : ' ';
      const bool markup = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                          next == '/' || next == '!' || next == '?';
      if (markup && MayCutAt(bytes, at)) return at;
    }
    return std::string_view::npos;
  }
  for (std::size_t at = bytes.size(); at-- > 2;) {
    if (MayCutAt(bytes, at)) return at;
  }
  return std::string_view::npos;
}

}  // namespace brezlin::pages
