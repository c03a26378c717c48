/*
 * Turns text into JSON string content, one byte at a time through a shared escaper. The
 * whole-string path adds quotes and checks UTF-8; the streaming sink does neither.
 */
#include "json.h"

#include "utf8.h"

namespace brezlin::cli {
namespace {

void AppendHexEscape(unsigned code_unit, Sink& sink) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  sink.Append("\\u");
  // High digit first, always four: 0x1f gives 001f.
  for (int shift = 12; shift >= 0; shift -= 4) sink.Append(kHexDigits[(code_unit >> shift) & 0xF]);
}

// Escapes one byte of well-formed text.
void AppendEscaped(char c, Sink& sink) {
  switch (c) {
    case '"':
      sink.Append("\\\"");
      break;
    case '\\':
      sink.Append("\\\\");
      break;
    case '\n':
      sink.Append("\\n");
      break;
    case '\r':
      sink.Append("\\r");
      break;
    case '\t':
      sink.Append("\\t");
      break;
    default:
      // Without the cast, a signed char from 0x80 up would be negative and pass for a control.
      if (static_cast<unsigned char>(c) < 0x20) {
        AppendHexEscape(static_cast<unsigned char>(c), sink);
      } else {
        sink.Append(c);
      }
  }
}

}  // namespace

void AppendJsonString(std::string_view text, Sink& sink) {
  sink.Append('"');
  while (!text.empty()) {
    const DecodedCodePoint decoded = DecodeUtf8(text);
    if (decoded.well_formed) {
      for (const char c : text.substr(0, decoded.length)) AppendEscaped(c, sink);
    } else {
      for (const char c : text.substr(0, decoded.length)) {
        // The byte stays in the low eight bits: 0xff gives dcff.
        AppendHexEscape(0xDC00 | static_cast<unsigned char>(c), sink);
      }
    }
    text.remove_prefix(decoded.length);
  }
  sink.Append('"');
}

void JsonStringSink::Finish() {
  for (const char c : Buffered()) AppendEscaped(c, target_);
  Rewind();
}

void JsonStringSink::Overflow(std::string_view piece) {
  // Buffered text came earlier, so it must reach the target before `piece`, which skips the
  // buffer.
  Finish();
  for (const char c : piece) AppendEscaped(c, target_);
}

}  // namespace brezlin::cli
