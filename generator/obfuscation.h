// The pieces of the strong and csp styles, shared by single snippets and by
// the rewriting of whole pages: a keyed encoding that only our script reads,
// and visible text that a tag-stripping tool reads wrong.
#pragma once

#include <string_view>

#include "sink.h"

namespace brezlin {

// On a link: the script sets href to "mailto:" + the decoded value and makes
// the decoded value the link's whole text.
inline constexpr std::string_view kAddressAttribute = "data-brezlin";
// On a link: the script sets href to the decoded value; the content stays.
inline constexpr std::string_view kHrefAttribute = "data-brezlin-href";

// AppendScrambled()
//
// Appends `value` (UTF-8; ill-formed bytes become U+FFFD) as a seed and one
// number per UTF-16 code unit, each XORed with its own step of a generator
// started from the seed, in base 36 and joined by '-':
//   AppendScrambled("a@b.c") appends something like "1x9kq0c-3k1d-1a7v-..."
// Only [0-9a-z-] is written, so it is safe in any attribute value. Since every
// position has its own key, none of the generic decodings (references,
// percent, script escapes, base64, hex, a repeated key byte, reversal) reads
// the value. The seed comes from the value, so the bytes are reproducible.
void AppendScrambled(std::string_view value, Sink& sink);

// AppendDecoyText()
//
// Appends `text` as HTML text that a browser shows, copies and reads aloud as
// `text`, cut into short pieces with decoys between them inside elements with
// the `hidden` attribute. Stripping the tags reads the decoys too, and the
// decoys next to an "@" hold characters that no address may hold there:
//   AppendDecoyText("a@b.c") appends "a<span hidden>k,</span>@<span hidden>;q</span>b..."
// "&", "<", ">", controls and ill-formed UTF-8 are written as references
// (U+FFFD for the last). Deterministic, like AppendScrambled().
void AppendDecoyText(std::string_view text, Sink& sink);

// InlineDecoder()
//
// A script element that turns the link element right before it (one with
// either attribute above) into a working link, then removes itself.
[[nodiscard]] std::string_view InlineDecoder();

// PageScript()
//
// The static script for pages that allow no inline script: included once,
// it turns every link with either attribute above into a working link. The
// same bytes every time, ending in a newline.
[[nodiscard]] std::string_view PageScript();

}  // namespace brezlin
