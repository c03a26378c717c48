#include "snippet.h"

#include "obfuscation.h"
#include "references.h"
#include "reveal.h"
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
// Characters that, raw in the target, would end the script string (' \ and
// line terminators), the href attribute (") or the script element (<), or be
// read as a reference (&). As references the browser decodes them back.
constexpr bool NeedsReferenceInTarget(char32_t c) {
  return c == '\'' || c == '"' || c == '\\' || c == '<' || c == '&' || c < 0x20 || c == 0x7F ||
         c == 0x2028 || c == 0x2029;
}

// Characters that end or change the address part of a mailto: URL
// (RFC 6068): percent-encoded, so the target mails the address as written.
constexpr bool NeedsPercentInTarget(char32_t c) { return c == '%' || c == '#' || c == '?'; }

char* PutBytes(std::string_view bytes, char* out) {
  for (const char byte : bytes) *out++ = byte;
  return out;
}

// A character gives at most one reference row in the text, and at most a
// piece (9), a reference row (16) or a replacement character (3) in the target.
constexpr std::size_t kMostPerByte = kReferenceRoom;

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
      } else if (NeedsPercentInTarget(byte)) {
        constexpr std::string_view kHex = "0123456789ABCDEF";
        *out++ = '%';
        *out++ = kHex[byte >> 4];
        *out++ = kHex[byte & 0xF];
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
  // A strong snippet brings the rule that hides its decoys; the decoder's
  // new text replaces it along with them.
  if (with_script) sink.Append(InlineStylesheet());
  AppendDecoyText(address, sink);
  sink.Append("</a>");
  if (with_script) sink.Append(InlineDecoder());
}

}  // namespace

std::optional<SnippetStyle> SnippetStyleNamed(std::string_view name) {
  if (name == "classic") return SnippetStyle::kClassic;
  if (name == "strong") return SnippetStyle::kStrong;
  if (name == "csp") return SnippetStyle::kCsp;
  if (name == "reveal") return SnippetStyle::kReveal;
  if (name == "reveal-csp") return SnippetStyle::kRevealCsp;
  return std::nullopt;
}

void WriteSnippet(std::string_view address, SnippetStyle style, Sink& sink) {
  WriteSnippet(address, style, {}, sink);
}

void WriteSnippet(std::string_view address, SnippetStyle style, std::string_view label,
                  Sink& sink) {
  switch (style) {
    case SnippetStyle::kClassic:
      WriteClassic(address, sink);
      return;
    case SnippetStyle::kStrong:
    case SnippetStyle::kCsp:
      WriteLink(address, style == SnippetStyle::kStrong, sink);
      return;
    case SnippetStyle::kReveal:
    case SnippetStyle::kRevealCsp:
      WriteRevealSnippet(address, label, style == SnippetStyle::kReveal, sink);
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
