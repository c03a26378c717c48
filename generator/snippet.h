// Turns an e-mail address into an HTML snippet whose script writes a mail
// link at view time, so that the page source never holds the address whole.
#pragma once

#include <string>
#include <string_view>

namespace brezlin {

// GenerateSnippet()
//
// Returns seven lines joined by CR LF (none after the last): a paragraph with
// a script that declares `malpa` ("@"), `kropa` ("."), `m1` and `m2` (which
// join to "mailto:") and then document.write()s the link. The link target is
// a script expression in which "@" and every "." are those variables; its
// text is one decimal character reference per code point of `address`.
//
//   GenerateSnippet("a@b.c") line 6:
//   document.write('<a href="'+m1+m2+'a'+malpa+'b'+kropa+'c">&#97;&#64;&#98;&#46;&#99;</a>');
//
// `address` is UTF-8 and taken as it is: not trimmed, validated or changed
// in case. Characters that would end the script string, the attribute or the
// script element (' " \ < &, controls, U+2028, U+2029) stand in the target as
// references, which the browser decodes back. Ill-formed UTF-8 becomes U+FFFD.
// Cannot fail; holds nothing between calls.
[[nodiscard]] std::string GenerateSnippet(std::string_view address);

}  // namespace brezlin
