#include "snippet.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "utf8.h"

namespace brezlin {
namespace {

constexpr std::string_view kHead =
    "<p><script language=\"JavaScript\"><!--\r\n"
    "var malpa='@';\r\n"
    "var kropa='.';\r\n"
    "var m1='mai';\r\n"
    "var m2='lto:';\r\n"
    "document.write('<a href=\"";
constexpr std::string_view kTargetStart = "'+m1+m2+'";
constexpr std::string_view kAtPiece = "'+malpa+'";
constexpr std::string_view kDotPiece = "'+kropa+'";
constexpr std::string_view kTargetEnd = "\">";
constexpr std::string_view kTail =
    "</a>');\r\n"
    "// --></script></p>";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// "&#N;" for any code point (seven digits at most) fits in ten bytes.
struct Reference {
  std::array<char, 16> bytes{};
  std::size_t size = 0;

  [[nodiscard]] std::string_view view() const { return {bytes.data(), size}; }
};

Reference MakeReference(char32_t code_point) {
  Reference reference;
  reference.bytes[0] = '&';
  reference.bytes[1] = '#';
  const auto [end, error] =
      std::to_chars(reference.bytes.data() + 2, reference.bytes.data() + reference.bytes.size() - 1,
                    static_cast<std::uint32_t>(code_point));
  static_cast<void>(error);  // cannot overflow: the buffer holds any code point
  *end = ';';
  reference.size = static_cast<std::size_t>(end + 1 - reference.bytes.data());
  return reference;
}

// Addresses are nearly all ASCII, so their references are looked up, not formatted.
const std::array<Reference, 128> kAsciiReferences = [] {
  std::array<Reference, 128> table;
  for (char32_t c = 0; c < table.size(); ++c) table[c] = MakeReference(c);
  return table;
}();

// Characters that, raw in the target, would end the script string (' \ and
// line terminators), the href attribute (") or the script element (<), or be
// read as a reference (&). As references the browser decodes them back.
constexpr bool NeedsReferenceInTarget(char32_t c) {
  return c == '\'' || c == '"' || c == '\\' || c == '<' || c == '&' || c < 0x20 || c == 0x7F ||
         c == 0x2028 || c == 0x2029;
}

// The same walk both measures the snippet and writes it, so the two cannot
// disagree about a single byte.
template <typename TargetSink, typename TextSink>
void EmitLink(std::string_view address, TargetSink& target, TextSink& text) {
  while (!address.empty()) {
    const DecodedCodePoint decoded = DecodeUtf8(address);
    const char32_t c = decoded.code_point;
    text.AppendReference(c);
    if (c == '@') {
      target.Append(kAtPiece);
    } else if (c == '.') {
      target.Append(kDotPiece);
    } else if (NeedsReferenceInTarget(c)) {
      target.AppendReference(c);
    } else if (decoded.well_formed) {
      target.Append(address.substr(0, decoded.length));
    } else {
      target.Append(kReplacementUtf8);
    }
    address.remove_prefix(decoded.length);
  }
}

struct Counter {
  std::size_t size = 0;

  void Append(std::string_view piece) { size += piece.size(); }
  void AppendReference(char32_t c) {
    size += c < kAsciiReferences.size() ? kAsciiReferences[c].size : MakeReference(c).size;
  }
};

// Writes exactly the bytes it is given.
struct Writer {
  char* cursor;

  void Append(std::string_view piece) {
    if (piece.size() == 1) {
      *cursor++ = piece.front();
      return;
    }
    std::memcpy(cursor, piece.data(), piece.size());
    cursor += piece.size();
  }
  void AppendReference(char32_t c) {
    Append(c < kAsciiReferences.size() ? kAsciiReferences[c].view() : MakeReference(c).view());
  }
};

// For the link text alone, whose region is followed by the tail, written
// after it: an ASCII reference is copied as a whole fixed-size table row,
// and what lands past its end is overwritten by the next write.
struct TextWriter {
  char* cursor;

  void AppendReference(char32_t c) {
    if (c < kAsciiReferences.size()) {
      static_assert(sizeof(Reference::bytes) <= kTail.size());
      std::memcpy(cursor, kAsciiReferences[c].bytes.data(), sizeof(Reference::bytes));
      cursor += kAsciiReferences[c].size;
    } else {
      Writer exact{cursor};
      exact.AppendReference(c);
      cursor = exact.cursor;
    }
  }
  void Append(std::string_view piece) {
    Writer exact{cursor};
    exact.Append(piece);
    cursor = exact.cursor;
  }
};

}  // namespace

std::string GenerateSnippet(std::string_view address) {
  Counter target_size{kTargetStart.size()};
  Counter text_size;
  EmitLink(address, target_size, text_size);

  const std::size_t text_offset = kHead.size() + target_size.size + kTargetEnd.size();
  std::string snippet(text_offset + text_size.size + kTail.size(), '\0');
  Writer target{snippet.data()};
  target.Append(kHead);
  target.Append(kTargetStart);
  TextWriter text{snippet.data() + text_offset};
  EmitLink(address, target, text);
  target.Append(kTargetEnd);
  text.Append(kTail);
  return snippet;
}

}  // namespace brezlin
