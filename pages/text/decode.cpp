#include "text/decode.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <utility>

#include "utf8.h"

namespace brezlin::pages {
namespace {

// The standard's whole table, generated, not gumbo's: references are decoded
// everywhere (attributes, scripts, files that are no pages), where no parser
// decodes them, and gumbo does not publish its table.
constexpr std::pair<std::string_view, std::string_view> kNamedReferences[] = {
#include "text/named_references.inc"
};
static_assert(std::is_sorted(std::begin(kNamedReferences), std::end(kNamedReferences)),
              "NamedReference() searches the table by halves");
static_assert(std::size(kNamedReferences) == 2231, "the standard names 2231 references");

// The longest name without its ";".
constexpr std::size_t kLongestName = [] {
  std::size_t longest = 0;
  for (const auto& [name, value] : kNamedReferences) longest = std::max(longest, name.size());
  return longest - 1;
}();

// What a numeric reference to 0x80 to 0x9F stands for (windows-1252).
constexpr std::array<char16_t, 32> kWindows1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Past this, a number cannot be a code point any more; stops overflow.
constexpr char32_t kTooLarge = 0x110000;

std::optional<std::string_view> NamedReference(std::string_view name) {
  const auto* end = std::end(kNamedReferences);
  const auto* found = std::lower_bound(
      std::begin(kNamedReferences), end, name,
      [](const auto& entry, std::string_view wanted) { return entry.first < wanted; });
  if (found == end || found->first != name) return std::nullopt;
  return found->second;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Number {
  char32_t value;
  std::size_t length;  // digits read; 0 when none
};

// The number in `base` (10, 16 or 8) at the start of `text`, at most `max_digits` long.
Number ReadNumber(std::string_view text, int base,
                  std::size_t max_digits = std::string_view::npos) {
  Number number{0, 0};
  while (number.length < text.size() && number.length < max_digits) {
    const int digit = HexValue(text[number.length]);
    if (digit < 0 || digit >= base) break;
    number.value = std::min<char32_t>(number.value * base + digit, kTooLarge);
    ++number.length;
  }
  return number;
}

char32_t NumericReferenceValue(char32_t value) {
  if (value == 0 || value >= kTooLarge || (value >= 0xD800 && value <= 0xDFFF)) {
    return kReplacementCharacter;
  }
  if (value >= 0x80 && value <= 0x9F) return kWindows1252[value - 0x80];
  return value;
}

void AppendCodePoint(char32_t code_point, std::size_t from, DecodedText& out) {
  AppendUtf8(code_point, out.text);
  out.source.resize(out.text.size(), from);
}

// Decodes the reference at `text[at]` == '&' into `out`; returns its length, or 0 if none.
std::size_t DecodeReferenceAt(std::string_view text, std::size_t at, std::size_t from,
                              DecodedText& out) {
  const std::string_view rest = text.substr(at + 1);
  if (rest.starts_with('#')) {
    const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
    const std::size_t digits_at = hex ? 2 : 1;
    const Number number = ReadNumber(rest.substr(digits_at), hex ? 16 : 10);
    if (number.length == 0) return 0;
    std::size_t length = 1 + digits_at + number.length;
    if (at + length < text.size() && text[at + length] == ';') ++length;
    AppendCodePoint(NumericReferenceValue(number.value), from, out);
    return length;
  }
  std::size_t name_length = 0;
  while (name_length < rest.size() && name_length <= kLongestName &&
         IsAlphanumeric(rest[name_length])) {
    ++name_length;
  }
  if (name_length == 0) return 0;
  if (name_length < rest.size() && rest[name_length] == ';') {
    if (const auto value = NamedReference(rest.substr(0, name_length + 1))) {
      out.Append(*value, from);
      return name_length + 2;
    }
  }
  // The old references that need no ";" match the longest name they can.
  for (std::size_t length = name_length; length > 0; --length) {
    if (const auto value = NamedReference(rest.substr(0, length))) {
      out.Append(*value, from);
      return length + 1;
    }
  }
  return 0;
}

// Decodes the script escape at `text[at]` == '\\' into `out`; returns its length, or 0 if none.
std::size_t DecodeEscapeAt(std::string_view text, std::size_t at, DecodedText& out) {
  const std::string_view rest = text.substr(at + 1);
  if (rest.empty()) return 0;
  const char kind = rest.front();
  if (kind == 'x') {
    const Number number = ReadNumber(rest.substr(1), 16, 2);
    if (number.length != 2) return 0;
    AppendCodePoint(number.value, at, out);
    return 4;
  }
  if (kind == 'u' && rest.size() > 1 && rest[1] == '{') {
    const Number number = ReadNumber(rest.substr(2), 16);
    const std::size_t close = 2 + number.length;
    if (number.length == 0 || close >= rest.size() || rest[close] != '}') return 0;
    AppendCodePoint(number.value, at, out);
    return close + 2;
  }
  if (kind == 'u') {
    const Number unit = ReadNumber(rest.substr(1), 16, 4);
    if (unit.length != 4) return 0;
    if (unit.value >= 0xD800 && unit.value <= 0xDBFF && rest.substr(5).starts_with("\\u")) {
      const Number low = ReadNumber(rest.substr(7), 16, 4);
      if (low.length == 4 && low.value >= 0xDC00 && low.value <= 0xDFFF) {
        AppendCodePoint(0x10000 + ((unit.value - 0xD800) << 10) + (low.value - 0xDC00), at, out);
        return 12;
      }
    }
    AppendCodePoint(unit.value, at, out);  // a lone surrogate becomes U+FFFD
    return 6;
  }
  if (kind >= '0' && kind <= '7') {
    // \0 to \377: three digits only while the value stays a byte.
    const Number number = ReadNumber(rest, 8, kind <= '3' ? 3 : 2);
    AppendCodePoint(number.value, at, out);
    return 1 + number.length;
  }
  constexpr std::string_view kLetters = "bfnrtv";
  constexpr std::string_view kControls = "\b\f\n\r\t\v";
  if (const std::size_t letter = kLetters.find(kind); letter != std::string_view::npos) {
    out.Append(kControls[letter], at);
    return 2;
  }
  if (kind == '\n') return 2;  // a continued line
  // Any other character stands for itself; only its first byte moves back to the backslash.
  out.Append(kind, at);
  return 2;
}

// The length of the run of hex digits at the start of `text`, even.
std::size_t HexRunLength(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && HexValue(text[length]) >= 0) ++length;
  return length & ~std::size_t{1};
}

// Decodes one Cloudflare payload of `length` hex digits at `text[at]` as a line of `out`.
void AppendCfemailPayload(std::string_view text, std::size_t at, std::size_t length,
                          DecodedText& out) {
  if (length < 4) return;
  const auto byte = [&](std::size_t i) {
    return static_cast<char>(HexValue(text[at + 2 * i]) * 16 + HexValue(text[at + 2 * i + 1]));
  };
  const char key = byte(0);
  for (std::size_t i = 1; i < length / 2; ++i) {
    out.Append(static_cast<char>(byte(i) ^ key), i == 1 ? at : at + 2 * i);
  }
  out.Append('\n', at + length);
}

}  // namespace

void DecodedText::Append(std::string_view bytes, std::size_t from) {
  text.append(bytes);
  source.resize(text.size(), from);
}

void AppendDecodedReferences(std::string_view text, std::size_t offset, DecodedText& out) {
  out.text.reserve(out.text.size() + text.size());
  out.source.reserve(out.source.size() + text.size());
  std::size_t copied = 0;  // text before this is in `out`
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at)) {
    for (std::size_t i = copied; i < at; ++i) out.Append(text[i], offset + i);
    const std::size_t length = DecodeReferenceAt(text, at, offset + at, out);
    if (length == 0) out.Append('&', offset + at);
    at += std::max<std::size_t>(length, 1);
    copied = at;
  }
  for (std::size_t i = copied; i < text.size(); ++i) out.Append(text[i], offset + i);
}

DecodedText DecodeReferences(std::string_view text) {
  DecodedText out;
  AppendDecodedReferences(text, 0, out);
  return out;
}

DecodedText DecodePercent(std::string_view text) {
  DecodedText out;
  out.text.reserve(text.size());
  out.source.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexRunLength(text.substr(i + 1, 2)) == 2) {
      out.Append(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])), i);
      i += 2;
    } else {
      out.Append(text[i], i);
    }
  }
  return out;
}

DecodedText DecodeScriptEscapes(std::string_view text) {
  DecodedText out;
  out.text.reserve(text.size());
  out.source.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t length = text[i] == '\\' ? DecodeEscapeAt(text, i, out) : 0;
    if (length == 0) {
      out.Append(text[i], i);
    } else {
      i += length - 1;
    }
  }
  return out;
}

DecodedText DecodeCfemail(std::string_view text) {
  constexpr std::string_view kMarkers[] = {"data-cfemail=", "/cdn-cgi/l/email-protection#"};
  DecodedText out;
  for (const std::string_view marker : kMarkers) {
    for (std::size_t at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + 1)) {
      std::size_t payload = at + marker.size();
      if (payload < text.size() && (text[payload] == '"' || text[payload] == '\'')) ++payload;
      const std::size_t length = HexRunLength(text.substr(std::min(payload, text.size())));
      AppendCfemailPayload(text, payload, length, out);
    }
  }
  return out;
}

}  // namespace brezlin::pages
