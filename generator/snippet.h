// Turns an e-mail address into an HTML snippet that shows a mail link in a
// browser, while the page source never holds the address whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sink.h"

namespace brezlin {

enum class SnippetStyle {
  // A paragraph whose inline script document.write()s the link; its text is
  // the address as character references. The original format.
  kClassic,
  // An inline link put together by an inline script from data that no
  // generic decoder reads; without scripts it shows the address as text
  // among hidden decoys.
  kStrong,
  // The strong link without its script and style, for pages that allow only
  // scripts and styles of their own origin: PageScript() and
  // PageStylesheet() (obfuscation.h), included once, do their work.
  kCsp,
  // A button that turns into the strong link only on a person's click or key
  // press, set up by an inline script; reveal.h.
  kReveal,
  // The reveal markup alone, for pages that include RevealScript() and
  // RevealStylesheet() from their own origin.
  kRevealCsp,
};

// The style called `name` on the command line ("classic", "strong", "csp",
// "reveal", "reveal-csp").
[[nodiscard]] std::optional<SnippetStyle> SnippetStyleNamed(std::string_view name);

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
// references, which the browser decodes back; "%", "#" and "?", which would
// end or change the address part of the URL, stand as %25, %23 and %3F
// (RFC 6068). Ill-formed UTF-8 becomes U+FFFD.
// Cannot fail; holds nothing between calls.
[[nodiscard]] std::string GenerateSnippet(std::string_view address);

// The snippet of `style` for `address` as a string. For kClassic, the bytes
// above. For kCsp, one line:
//   <a data-brezlin="SCRAMBLED">DECOY TEXT</a>
// which needs PageScript() and PageStylesheet() on the page; for kStrong,
//   <a data-brezlin="SCRAMBLED">INLINE STYLESHEET DECOY TEXT</a>INLINE DECODER
// which needs nothing else; see obfuscation.h. For kRevealCsp and kReveal,
// WriteRevealSnippet() (reveal.h). The same address always gives the same bytes.
[[nodiscard]] std::string GenerateSnippet(std::string_view address, SnippetStyle style);

// WriteSnippet()
//
// Writes the same bytes as GenerateSnippet() into `sink` as they are made,
// so no output of any size is held whole.
void WriteSnippet(std::string_view address, SnippetStyle style, Sink& sink);

// The same with the reveal styles' button labelled `label` (escaped as an
// attribute value) rather than in the page's language; other styles ignore it.
void WriteSnippet(std::string_view address, SnippetStyle style, std::string_view label, Sink& sink);

}  // namespace brezlin
