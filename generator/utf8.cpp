/*
 * Decodes and encodes UTF-8 one code point at a time. Ill-formed input gives the replacement
 * character, a cleared flag and a length of at least 1, so a caller that steps by the length
 * always moves forward. The validity check is such a loop, stopping at the first cleared flag.
 */
#include "utf8.h"

namespace brezlin {

DecodedCodePoint DecodeMultibyteUtf8(std::string_view text) noexcept {
  // Goes through unsigned char, as a plain char may be negative from 0x80 up. The text must not be
  // empty, since the lead byte is read unchecked.
  const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);

  // The allowed range of the second byte depends on the lead byte; it is what
  // shuts out overlong forms, surrogates and values past U+10FFFF.
  std::size_t continuation_count = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_count = 1;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation_count = 2;
    code_point = lead & 0x0Fu;
    // E0 9F BF would be an overlong U+07FF, and ED A0 80 below would be the surrogate U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation_count = 3;
    code_point = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }

  for (std::size_t i = 1; i <= continuation_count; ++i) {
    // The length covers only the bytes accepted so far, so decoding resumes at the offending one:
    // E2 82 41 gives length 2, then 'A'.
    if (i >= text.size() || byte(i) < low || byte(i) > high)
      return {kReplacementCharacter, i, false};
    // Each step adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (byte(i) & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  return {code_point, continuation_count + 1, true};
}

bool IsValidUtf8(std::string_view text) noexcept {
  while (!text.empty()) {
    const DecodedCodePoint decoded = DecodeUtf8(text);
    // Tests the flag, not the code point, because a properly encoded U+FFFD is valid input.
    if (!decoded.well_formed) return false;
    text.remove_prefix(decoded.length);
  }
  return true;
}

void AppendUtf8(char32_t code_point, std::string& out) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    code_point = kReplacementCharacter;
  }
  const auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    // U+00E9 becomes C3 A9.
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

}  // namespace brezlin
