#include "snippet.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "obfuscation.h"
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
// "&#N;" for any code point (seven digits at most) fits in ten bytes.
struct Reference {
  std::array<char, 16> bytes{};
  std::size_t size = 0;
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

// Writes the reference as a whole fixed-size row and keeps only its length:
// what lands past it is overwritten next. `out` has room for the whole row.
char* PutReference(char32_t c, char* out) {
  const Reference reference = c < kAsciiReferences.size() ? kAsciiReferences[c] : MakeReference(c);
  std::memcpy(out, reference.bytes.data(), sizeof reference.bytes);
  return out + reference.size;
}

char* PutBytes(std::string_view bytes, char* out) {
  for (const char byte : bytes) *out++ = byte;
  return out;
}

// A character gives at most one reference row in the text, and at most a
// piece (9), a reference row (16) or a replacement character (3) in the target.
constexpr std::size_t kMostPerByte = sizeof(Reference::bytes);

void AppendTarget(std::string_view address, Sink& sink) {
  AppendInChunks<kMostPerByte>(address, sink, [](std::string_view rest, char*& out) {
    const auto byte = static_cast<unsigned char>(rest.front());
    if (byte < 0x80) {
      if (byte == '@') {
        out = PutBytes(kAtPiece, out);
      } else if (byte == '.') {
        out = PutBytes(kDotPiece, out);
      } else if (NeedsReferenceInTarget(byte)) {
        out = PutReference(byte, out);
      } else {
        *out++ = static_cast<char>(byte);
      }
      return std::size_t{1};
    }
    const DecodedCodePoint decoded = DecodeUtf8(rest);
    if (NeedsReferenceInTarget(decoded.code_point)) {
      out = PutReference(decoded.code_point, out);
    } else {
      out = PutBytes(decoded.well_formed ? rest.substr(0, decoded.length) : kReplacementUtf8, out);
    }
    return decoded.length;
  });
}

void AppendText(std::string_view address, Sink& sink) {
  AppendInChunks<kMostPerByte>(address, sink, [](std::string_view rest, char*& out) {
    const auto byte = static_cast<unsigned char>(rest.front());
    if (byte < 0x80) {
      out = PutReference(byte, out);
      return std::size_t{1};
    }
    const DecodedCodePoint decoded = DecodeUtf8(rest);
    out = PutReference(decoded.code_point, out);
    return decoded.length;
  });
}

void WriteClassic(std::string_view address, Sink& sink) {
  sink.Append(kHead);
  sink.Append(kTargetStart);
  AppendTarget(address, sink);
  sink.Append(kTargetEnd);
  AppendText(address, sink);
  sink.Append(kTail);
}

void WriteLink(std::string_view address, bool with_script, Sink& sink) {
  sink.Append("<a ");
  sink.Append(kAddressAttribute);
  sink.Append("=\"");
  AppendScrambled(address, sink);
  sink.Append("\">");
  AppendDecoyText(address, sink);
  sink.Append("</a>");
  if (with_script) sink.Append(InlineDecoder());
}

}  // namespace

std::optional<SnippetStyle> SnippetStyleNamed(std::string_view name) {
  if (name == "classic") return SnippetStyle::kClassic;
  if (name == "strong") return SnippetStyle::kStrong;
  if (name == "csp") return SnippetStyle::kCsp;
  return std::nullopt;
}

void WriteSnippet(std::string_view address, SnippetStyle style, Sink& sink) {
  switch (style) {
    case SnippetStyle::kClassic:
      WriteClassic(address, sink);
      return;
    case SnippetStyle::kStrong:
    case SnippetStyle::kCsp:
      WriteLink(address, style == SnippetStyle::kStrong, sink);
      return;
  }
}

std::string GenerateSnippet(std::string_view address, SnippetStyle style) {
  // Measured by the code that writes it, then written once: the window and
  // tests want a string, and this costs about a copy. The slack is the room
  // a writer may ask for beyond what it writes.
  CountingSink counter;
  WriteSnippet(address, style, counter);
  StringSink writer(counter.Count() + Sink::kMostRoom);
  WriteSnippet(address, style, writer);
  return std::move(writer).Take();
}

std::string GenerateSnippet(std::string_view address) {
  return GenerateSnippet(address, SnippetStyle::kClassic);
}

}  // namespace brezlin
