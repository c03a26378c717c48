// Small readers of markup that the aligner and the nesting estimate share:
// ASCII classes, and a start or end tag read as the tokenizer reads it,
// without building a token. Internal to pages/html.
//   const ScannedTag tag = ScanTag("<a href=x>", 1);
//   tag.end == 10 && tag.attributes == 1
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace brezlin::pages {

inline bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

inline std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) + 1 - begin);
}

inline bool IsHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

inline bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A start or end tag as the tokenizer reads it, from its name on.
struct ScannedTag {
  std::size_t name_end = 0;
  std::size_t end = std::string_view::npos;  // just after its ">"; npos when the input ends first
  std::size_t attributes = 0;
  bool self_closing = false;
};

// Reads the tag whose name starts at `name` (just after "<" or "</").
// What ends a run of a tag's bytes, per byte: a name ends at a space, "/"
// or ">", an attribute's name also at "=", an unquoted value at a space or
// ">". A table, since the estimate reads every tag of a page this way.
enum TagStop : unsigned char { kEndsName = 1, kEndsAttributeName = 2, kEndsValue = 4 };
inline constexpr std::array<unsigned char, 256> kTagStops = [] {
  std::array<unsigned char, 256> stops{};
  for (const char c : {' ', '\t', '\n', '\r', '\f', '>'}) {
    stops[static_cast<unsigned char>(c)] = kEndsName | kEndsAttributeName | kEndsValue;
  }
  stops['/'] = kEndsName | kEndsAttributeName;
  stops['='] = kEndsAttributeName;
  return stops;
}();

inline bool Stops(char c, TagStop stop) {
  return (kTagStops[static_cast<unsigned char>(c)] & stop) != 0;
}

inline ScannedTag ScanTag(std::string_view html, std::size_t name) {
  ScannedTag tag;
  const std::size_t size = html.size();
  std::size_t i = name;
  while (i < size && !Stops(html[i], kEndsName)) ++i;
  tag.name_end = i;
  while (i < size && html[i] != '>') {
    const char c = html[i];
    tag.self_closing = c == '/';
    if (IsHtmlSpace(c) || c == '/') {
      ++i;
      continue;
    }
    // An attribute: its name (which may start with "="), then maybe a value.
    ++tag.attributes;
    ++i;
    while (i < size && !Stops(html[i], kEndsAttributeName)) ++i;
    std::size_t j = i;
    while (j < size && IsHtmlSpace(html[j])) ++j;
    if (j == size || html[j] != '=') {
      i = j;
      continue;
    }
    ++j;
    while (j < size && IsHtmlSpace(html[j])) ++j;
    if (j < size && (html[j] == '"' || html[j] == '\'')) {
      const std::size_t close = html.find(html[j], j + 1);
      if (close == std::string_view::npos) return tag;
      i = close + 1;
    } else {
      while (j < size && !Stops(html[j], kEndsValue)) ++j;
      i = j;
    }
  }
  if (i < size) tag.end = i + 1;
  return tag;
}

// Where the tag at html[at] == '<' ends, if a tag starts there in text
// that may hold markup: "<" and a letter, or "</" and a letter.
inline std::optional<std::size_t> TagAt(std::string_view html, std::size_t at) {
  std::size_t name = at + 1;
  if (name < html.size() && html[name] == '/') ++name;
  if (name >= html.size() || !IsAsciiLetter(html[name])) return std::nullopt;
  const ScannedTag tag = ScanTag(html, name);
  if (tag.end == std::string_view::npos) return std::nullopt;
  return tag.end;
}

}  // namespace brezlin::pages
