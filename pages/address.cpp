#include "address.h"

#include <array>

namespace brezlin::pages {
namespace {

enum CharClass : unsigned char {
  kNone = 0,
  kLocal = 1,   // may stand in a local part
  kDomain = 2,  // may stand in a domain label
  kLetter = 4,  // may stand in a top-level domain
};

constexpr std::array<unsigned char, 256> kClasses = [] {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
    const bool digit = c >= '0' && c <= '9';
    if (letter) classes[c] = kLocal | kDomain | kLetter;
    if (digit) classes[c] = kLocal | kDomain;
  }
  for (const char c : std::string_view("!#$%&'*+/=?^_`{|}~.")) {
    classes[static_cast<unsigned char>(c)] |= kLocal;
  }
  classes['-'] = kLocal | kDomain;
  classes['.'] |= kDomain;
  return classes;
}();

bool Is(char c, CharClass wanted) {
  return (kClasses[static_cast<unsigned char>(c)] & wanted) != 0;
}

// Where the local part ending just before `at` begins, or `at` if none.
std::size_t LocalStart(std::string_view text, std::size_t floor, std::size_t at) {
  std::size_t start = at;
  while (start > floor && Is(text[start - 1], kLocal)) --start;
  // Before an address, a dot ends a sentence and an apostrophe or a backtick
  // opens a quoted string: 'anna@example.org' in a script is anna@example.org.
  while (start < at && (text[start] == '.' || text[start] == '\'' || text[start] == '`')) ++start;
  return start;
}

// Where the domain starting just after `at` ends, or `at + 1` if it is no domain.
std::size_t DomainEnd(std::string_view text, std::size_t at) {
  const std::size_t start = at + 1;
  std::size_t end = start;
  while (end < text.size() && Is(text[end], kDomain)) ++end;
  while (end > start && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
  const std::string_view domain = text.substr(start, end - start);
  const std::size_t last_dot = domain.rfind('.');
  if (domain.empty() || domain.front() == '.' || last_dot == std::string_view::npos ||
      domain.find("..") != std::string_view::npos) {
    return start;
  }
  const std::string_view top_level = domain.substr(last_dot + 1);
  if (top_level.size() < 2) return start;
  for (const char c : top_level) {
    if (!Is(c, kLetter)) return start;
  }
  return end;
}

}  // namespace

bool IsAddressByte(char c) { return Is(c, CharClass(kLocal | kDomain)); }

bool IsDomainLabelByte(char c) { return c != '.' && Is(c, kDomain); }

std::vector<AddressSpan> FindAddresses(std::string_view text) {
  std::vector<AddressSpan> found;
  std::size_t floor = 0;  // nothing before this may be taken again
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at < floor) continue;
    const std::size_t begin = LocalStart(text, floor, at);
    if (begin == at) continue;
    const std::size_t end = DomainEnd(text, at);
    if (end == at + 1) continue;
    found.push_back({begin, end});
    floor = end;
  }
  return found;
}

}  // namespace brezlin::pages
