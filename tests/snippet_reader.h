// Reads a snippet back the way a browser would, without sharing any code with
// the generator: it evaluates the script's variables and the argument of its
// document.write(), then decodes the character references of the written link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brezlin::testing {

struct Link {
  std::string href;  // the attribute value after reference decoding
  std::string text;  // the link text after reference decoding

  friend bool operator==(const Link&, const Link&) = default;
};

// nullopt when the snippet strays from the expected seven-line form in any way
// a browser would notice (an escape in a script string, a stray quote, ...),
// or when the link text holds anything but character references.
[[nodiscard]] std::optional<Link> ReadSnippet(std::string_view snippet);

// UTF-8 of a code point, for building expected values.
[[nodiscard]] std::string Utf8(char32_t code_point);

// The mailto: URL that mails `address` as written (RFC 6068): "%", "#" and
// "?" percent-encoded, everything else as it is.
[[nodiscard]] std::string MailtoTarget(std::string_view address);

}  // namespace brezlin::testing

namespace brezlin::testing {

// What a strong or csp snippet gives, read without sharing code with the generator.
struct ObfuscatedLink {
  std::string href;                 // what the decoder sets, from the data alone
  std::string text;                 // the link text the decoder sets
  std::string visible_text;         // the text with scripts off and the stylesheet: decoys dropped
  std::string stripped_text;        // what a tool that strips tags and decodes references reads
  bool has_inline_decoder = false;  // a strong snippet's script follows the link
  bool has_inline_stylesheet = false;  // a strong snippet's style element starts the link text
};

// nullopt when `snippet` is not `<a data-brezlin="DATA">TEXT</a>` (plus, for
// the strong style, one script element), when DATA is not seed and units in
// base 62, or when TEXT holds anything but text, references and
// `<brezlin-decoy>` elements of text (after, for the strong style, the one
// style element that hides them).
[[nodiscard]] std::optional<ObfuscatedLink> ReadObfuscatedSnippet(std::string_view snippet);

// Undoes the keyed encoding of a data attribute; nullopt when malformed.
[[nodiscard]] std::optional<std::string> Unscramble(std::string_view data);

}  // namespace brezlin::testing
