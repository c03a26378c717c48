// The pieces of the strong and csp styles, shared by single snippets and by
// the rewriting of whole pages: a keyed encoding that only our script reads,
// and visible text that a tag-stripping tool reads wrong.
#pragma once

#include <string_view>

#include "sink.h"

namespace brezlin {

// On an HTML a or area element: the script sets href to "mailto:" + the
// decoded value ("%", "#" and "?" percent-encoded, RFC 6068) and, on an a
// that holds only text, decoys and a style element, makes the decoded value
// its whole text.
inline constexpr std::string_view kAddressAttribute = "data-brezlin";
// On an HTML a or area element: the script sets href to the decoded value
// when that is a mailto: URL; the content stays.
inline constexpr std::string_view kHrefAttribute = "data-brezlin-href";
// The element that holds a decoy. A custom element's name (it has a hyphen),
// so the parser treats it as an ordinary inline element and no rule a page
// writes for span, [hidden] or inline styles reaches it; only our own
// stylesheet rule (PageStylesheet()) hides it.
inline constexpr std::string_view kDecoyElement = "brezlin-decoy";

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

// What stands in the page right before or after a piece of text written by
// AppendDecoyText(), when the piece is part of an address that runs on into
// other text nodes.
enum class Neighbour : unsigned char {
  kNone,    // nothing: the piece starts or ends the address
  kText,    // more text that a tag-stripping tool runs together with it
  kAtSign,  // text whose character next to the piece is "@", or one an address
            // could run on with: a decoy of breakers keeps the two apart
};
struct DecoyEdges {
  Neighbour before = Neighbour::kNone;
  Neighbour after = Neighbour::kNone;
};

// AppendDecoyText()
//
// Appends `text` as HTML text that a browser with our stylesheet shows,
// copies and reads aloud as `text`, cut into short pieces with decoys
// between them inside kDecoyElement elements. Stripping the tags, or
// dropping only what attributes and inline styles hide, reads the decoys
// too, and the decoys next to an "@" hold characters that no address may
// hold there:
//   AppendDecoyText("a@b.c") appends "a<brezlin-decoy>k,</brezlin-decoy>@<brezlin-decoy>;q..."
// With `edges`, an "@" at either end of `text`, or one in the neighbouring
// text, gets such a decoy between it and the neighbour too, so no address
// forms across the piece's edge. "&", "<", ">", controls and ill-formed
// UTF-8 are written as references (U+FFFD for the last). Deterministic,
// like AppendScrambled().
void AppendDecoyText(std::string_view text, Sink& sink, DecoyEdges edges = {});

// InlineDecoder()
//
// A script element that turns the link element right before it (one with
// either attribute above) into a working link, then removes itself. Like
// PageScript(), it writes nothing but a mailto: target and the link's own
// text, and calls the DOM only through methods taken from its prototypes.
[[nodiscard]] std::string_view InlineDecoder();

// InlineStylesheet()
//
// A style element holding PageStylesheet()'s rule, for a snippet or a page
// that may carry its own styles.
[[nodiscard]] std::string_view InlineStylesheet();

// PageScript()
//
// The static script for pages that allow no inline script. Included once,
// best in the head without defer, it restores the page as it is parsed: a
// MutationObserver sees each element once as it is inserted, and the parser
// delivers its records before it runs each of the page's own scripts, so
// those see the original text. Every HTML a or area element with either
// attribute above becomes a working mailto: link (anything else is dropped;
// base, form, SVG and MathML elements are never touched), and every decoy
// goes with its own text, joining the text on either side of it; a decoy
// that holds more (a script re-rendered it first) is unwrapped, its content
// kept. Included deferred, it does the same as the document becomes
// interactive, before the page's deferred scripts and DOMContentLoaded
// handlers. Content added later (client-side navigation) is restored as it
// arrives. Where protect put it in the body, just before the page's first
// change, it moves the stylesheet link or style element of ours just before
// it into the head and takes itself out, so that the body is the page's
// own. Each DOM method is taken from its prototype at start, so posted
// HTML that names an element "querySelectorAll" cannot stop it, and one
// element's failure never stops the rest. The same bytes every time, ending
// in a newline.
[[nodiscard]] std::string_view PageScript();

// SettleScript()
//
// What both page scripts run first (see PageScript()): our elements out of
// the body, into the head or gone.
[[nodiscard]] std::string_view SettleScript();

// PageInlineStylesheet()
//
// InlineStylesheet() as protect puts it in a page, before the first change:
// its rule on a line of its own, so that text which tools that strip tags
// read just before it does not run into it.
[[nodiscard]] std::string_view PageInlineStylesheet();

// InlinePageScript()
//
// PageScript() in a script element, for pages that allow inline scripts.
[[nodiscard]] std::string_view InlinePageScript();

// PageStylesheet()
//
// The static stylesheet that hides the decoys, for pages whose policy allows
// only their own styles (style-src 'self'): linked once from the head. The
// same bytes every time, ending in a newline.
[[nodiscard]] std::string_view PageStylesheet();

}  // namespace brezlin
