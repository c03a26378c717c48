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

}  // namespace brezlin::testing
