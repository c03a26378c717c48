#include "text/address.h"

#include <array>
#include <utility>

#include "utf8.h"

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

// Letters and digits; bytes of other scripts count as letters.
bool IsLetterOrDigit(char c) { return Is(c, kDomain) && c != '-' && c != '.'; }

// Letters and digits of other scripts stand in international addresses;
// spaces, punctuation and symbols do not: a no-break space, quotation marks,
// a byte order mark or an ellipsis next to an address is not part of it.
bool IsAddressCodePoint(char32_t c) {
  constexpr std::pair<char32_t, char32_t> kNotInAddresses[] = {
      {0x80, 0xBF},     {0xD7, 0xD7},     {0xF7, 0xF7},     {0x2000, 0x2BFF},
      {0x3000, 0x303F}, {0xFE00, 0xFE6F}, {0xFEFF, 0xFEFF}, {0xFF00, 0xFF0F},
      {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0xFFF0, 0xFFFF},
  };
  for (const auto& [first, last] : kNotInAddresses) {
    if (c >= first && c <= last) return false;
  }
  return c >= 0x80;
}

// The length of the non-ASCII character that ends just before `end` (not
// before `floor`), if it may stand in an address; else 0.
std::size_t AddressCharacterBefore(std::string_view text, std::size_t floor, std::size_t end) {
  std::size_t lead = end;
  while (lead > floor && end - lead < 4) {
    --lead;
    if ((static_cast<unsigned char>(text[lead]) & 0xC0) != 0x80) break;
  }
  const std::string_view bytes = text.substr(lead, end - lead);
  if (bytes.empty()) return 0;
  const DecodedCodePoint decoded = DecodeUtf8(bytes);
  return decoded.well_formed && decoded.length == bytes.size() &&
                 IsAddressCodePoint(decoded.code_point)
             ? bytes.size()
             : 0;
}

// The length of the non-ASCII character that starts at `begin`, if it may
// stand in an address; else 0.
std::size_t AddressCharacterAt(std::string_view text, std::size_t begin) {
  const DecodedCodePoint decoded = DecodeUtf8(text.substr(begin));
  return decoded.well_formed && IsAddressCodePoint(decoded.code_point) ? decoded.length : 0;
}

// Where the local part ending just before `at` begins, or `at` if none.
std::size_t LocalStart(std::string_view text, std::size_t floor, std::size_t at) {
  std::size_t start = at;
  while (start > floor) {
    if (static_cast<unsigned char>(text[start - 1]) < 0x80) {
      if (!Is(text[start - 1], kLocal)) break;
      --start;
    } else if (const std::size_t length = AddressCharacterBefore(text, floor, start)) {
      start -= length;
    } else {
      break;
    }
  }
  // Each rule below can bare a start another one reads otherwise ("'//",
  // ".//"), so they apply until none moves it: an address then reads the
  // same alone as in its run.
  for (std::size_t before = at + 1; before != start;) {
    before = start;
    // An apostrophe or a backtick after anything but a letter or a digit
    // opens a quoted string: b='anna@example.org' in a script holds
    // anna@example.org, while o'brien@example.org is an address of its own.
    for (std::size_t quote = at; quote > start; --quote) {
      const char c = text[quote - 1];
      if ((c == '\'' || c == '`') && (quote - 1 == start || !IsLetterOrDigit(text[quote - 2]))) {
        start = quote;
        break;
      }
    }
    // A run that opens with "//" is a URL's authority, path and query (what
    // follows "http:", or a scheme-relative URL): only what follows its last
    // "/", and then its last "?", "&" or "=", can be a local part, as in
    // http://host/list/user@example.org or http://host/?to=user@example.org.
    // The scheme is not looked at, because check searches windows of address
    // bytes that end before the ":", and every reader must read a run alike.
    if (at - start >= 2 && text.substr(start, 2) == "//") {
      start = text.rfind('/', at - 1) + 1;
      const std::size_t query = text.substr(start, at - start).find_last_of("?&=");
      if (query != std::string_view::npos) start += query + 1;
    }
    // Before an address, a dot ends a sentence.
    while (start < at && text[start] == '.') ++start;
  }
  return start;
}

// Where the domain starting just after `at` ends, or `at + 1` if it is no domain.
std::size_t DomainEnd(std::string_view text, std::size_t at) {
  const std::size_t start = at + 1;
  std::size_t end = start;
  while (end < text.size()) {
    if (static_cast<unsigned char>(text[end]) < 0x80) {
      if (!Is(text[end], kDomain)) break;
      ++end;
    } else if (const std::size_t length = AddressCharacterAt(text, end)) {
      end += length;
    } else {
      break;
    }
  }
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
