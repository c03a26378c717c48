// The decodings harvesters apply to a file's bytes before they look for
// addresses. Each keeps, for every byte it writes, where in its input the
// sequence that gave the byte starts, so a finding in the decoded text points
// back into the original file.
//   DecodeReferences("a&#64;b").text == "a@b"
//   DecodePercent("a%40b").source == {0, 1, 4}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brezlin::pages {

// Text with the input offset of each of its bytes: `source[i]` is where the
// sequence that decoded to `text[i]` starts. Both have the same size.
struct DecodedText {
  std::string text;
  std::vector<std::size_t> source;

  void Append(char byte, std::size_t from) {
    text.push_back(byte);
    source.push_back(from);
  }
  // Appends `bytes`, which all come from the sequence at `from`.
  void Append(std::string_view bytes, std::size_t from);
};

// DecodeReferences()
//
// Decodes HTML character references anywhere in `text`, as a browser does in
// text: numeric ones with or without ";" (with the standard's fix-ups: 0,
// surrogates and values past U+10FFFF give U+FFFD, 0x80 to 0x9F are read as
// windows-1252), and every named reference of the HTML standard, including
// the old ones that need no ";". Anything else is copied:
//   DecodeReferences("a&commat;b&#x2E;c").text == "a@b.c", source {0, 1, 9, 10, 16}
[[nodiscard]] DecodedText DecodeReferences(std::string_view text);

// The same, appended to `out`, with `text` standing at `offset` in the input.
void AppendDecodedReferences(std::string_view text, std::size_t offset, DecodedText& out);

// DecodePercent()
//
// Decodes every "%" followed by two hex digits into that byte:
//   DecodePercent("a%40b").text == "a@b", source {0, 1, 4}
[[nodiscard]] DecodedText DecodePercent(std::string_view text);

// DecodeScriptEscapes()
//
// Decodes the escapes of script string literals: \xHH, \uHHHH (pairs of
// surrogates joined), \u{H...}, octal \0 to \377, the one-letter escapes
// (\n, \t, ...) and a backslash before any other character. A backslash that
// starts no complete escape is copied:
//   DecodeScriptEscapes("a\\x40b\\u002Ec").text == "a@b.c", source {0, 1, 5, 6, 12}
[[nodiscard]] DecodedText DecodeScriptEscapes(std::string_view text);

// DecodeCfemail()
//
// The addresses hidden by Cloudflare's e-mail protection: the hex after
// `data-cfemail=` (quoted or not) and after `/cdn-cgi/l/email-protection#`,
// whose first byte is a key XORed with every later byte. Each payload becomes
// a line of its own; its first character maps to where the payload (the key)
// starts, the others to their own hex pair:
//   DecodeCfemail("data-cfemail=\"4225\"").text == "g\n"
[[nodiscard]] DecodedText DecodeCfemail(std::string_view text);

}  // namespace brezlin::pages
