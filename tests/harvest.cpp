/*
 * Collects the addresses that a page gives away under several readings of its bytes and returns
 * them as one set, so an address seen twice counts once. Harvest() searches the raw page, then the
 * page with character references decoded, then that result with percent-encoding decoded as well,
 * and last the decoded text without its tags. What the two decoders can't read stays in their
 * output as it was.
 */
#include "harvest.h"

#include <cctype>
#include <cstdlib>

#include "address.h"

namespace brezlin::pages {
namespace {

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string ReferencesDecoded(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&commat;", '@'}, {"&period;", '.'}, {"&amp;", '&'}, {"&lt;", '<'},
      {"&gt;", '>'},     {"&quot;", '"'},   {"&num;", '#'}};
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    if (text.substr(i + 1, 1) == "#") {
      // The "#" at i + 1 means that i + 2 is at most the end of text, where substr() gives an
      // empty view and doesn't throw.
      const bool hex = text.substr(i + 2, 1) == "x" || text.substr(i + 2, 1) == "X";
      const std::size_t digits = i + (hex ? 3 : 2);
      char* end = nullptr;
      const std::string rest(text.substr(digits, 12));
      const unsigned long value = std::strtoul(rest.c_str(), &end, hex ? 16 : 10);
      const std::size_t length = static_cast<std::size_t>(end - rest.c_str());
      if (length > 0 && value < 0x110000) {
        AppendUtf8(static_cast<char32_t>(value), out);
        // Leaves i on the reference's last character, as the loop adds one. For "&#64;" at 0,
        // digits is 2 and length 2, so i becomes 3, then 4 for the semicolon.
        i = digits + length - 1;
        if (text.substr(i + 1, 1) == ";") ++i;
        continue;
      }
    }
    bool named = false;
    for (const auto& [name, c] : kNamed) {
      if (text.substr(i, name.size()) == name) {
        out += c;
        i += name.size() - 1;
        named = true;
        break;
      }
    }
    if (!named) out += '&';
  }
  return out;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out +=
          static_cast<char>(std::strtoul(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string TagsStripped(std::string_view page) {
  std::string out;
  bool in_tag = false;
  for (const char c : page) {
    if (c == '<') in_tag = true;
    if (!in_tag) out += c;
    // Cleared after the character is judged, so the closing ">" is dropped with its tag.
    if (c == '>') in_tag = false;
  }
  return out;
}

void Collect(std::string_view text, std::set<std::string>& found) {
  for (const AddressSpan span : FindAddresses(text)) {
    found.emplace(text.substr(span.begin, span.end - span.begin));
  }
}

}  // namespace

std::set<std::string> Harvest(std::string_view page) {
  std::set<std::string> found;
  Collect(page, found);
  const std::string decoded = ReferencesDecoded(page);
  Collect(decoded, found);
  // Works on the decoded source, so "&#37;40" becomes "%40" and then "@".
  Collect(PercentDecoded(decoded), found);
  // Tags go first: a decoded "&lt;" would otherwise start a tag and swallow text.
  Collect(ReferencesDecoded(TagsStripped(page)), found);
  return found;
}

}  // namespace brezlin::pages
