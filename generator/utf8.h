// UTF-8 decoding that never reads past its input and turns ill-formed bytes
// into U+FFFD the way browsers do, so what we write agrees with what they show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brezlin {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;  // bytes consumed, at least 1
  bool well_formed;
};

// DecodeUtf8()
//
// Decodes the code point at the start of a non-empty `text`. An ill-formed
// sequence yields U+FFFD and consumes its maximal well-formed prefix (at
// least one byte), as the WHATWG Encoding standard does:
//   DecodeUtf8("\xC5\x82x") == {U'ł', 2, true}
//   DecodeUtf8("\xE2\x82") == {U'\uFFFD', 2, false}
[[nodiscard]] DecodedCodePoint DecodeMultibyteUtf8(std::string_view text) noexcept;
[[nodiscard]] inline DecodedCodePoint DecodeUtf8(std::string_view text) noexcept {
  // Inline for ASCII, which is nearly every address.
  const auto lead = static_cast<unsigned char>(text.front());
  if (lead < 0x80) [[likely]]
    return {lead, 1, true};
  return DecodeMultibyteUtf8(text);
}

// IsValidUtf8()
//
// True when `text` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
[[nodiscard]] bool IsValidUtf8(std::string_view text) noexcept;

// AppendUtf8()
//
// Appends `code_point` to `out` as UTF-8; a surrogate or a value past
// U+10FFFF is appended as U+FFFD:
//   AppendUtf8(U'@', out) appends "@"; AppendUtf8(0x142, out) appends "\xC5\x82"
void AppendUtf8(char32_t code_point, std::string& out);

}  // namespace brezlin
