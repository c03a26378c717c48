// The reveal style: an address that a page shows only after a person asks for
// it. With scripts on, each address stands as a button labelled in the page's
// language; only a trusted click or key press on it decodes the address and
// turns the button into the mail link. With scripts off it reads as the
// strong style does (obfuscation.h's decoys and stylesheet).
#pragma once

#include <string_view>

#include "obfuscation.h"
#include "sink.h"

namespace brezlin {

// The element that holds one address until the script replaces its content
// with the button; a custom element, so it is inline and no page rule reaches it.
inline constexpr std::string_view kRevealElement = "brezlin-reveal";
// On kRevealElement: AppendScrambled() of the address.
inline constexpr std::string_view kRevealAttribute = "data-brezlin-reveal";
// On kRevealElement, optional: the button's label instead of the one in the
// page's language.
inline constexpr std::string_view kRevealLabelAttribute = "data-brezlin-label";

// WriteRevealMarkup()
//
// Writes, for `address`,
//   <brezlin-reveal data-brezlin-reveal="SCRAMBLED">DECOY TEXT</brezlin-reveal>
// with data-brezlin-label="LABEL" (escaped) before the closing ">" when
// `label` is not empty. RevealScript() gives it its button. `edges` are the
// decoy text's (AppendDecoyText()), for an address in running text.
void WriteRevealMarkup(std::string_view address, std::string_view label, Sink& sink,
                       DecoyEdges edges = {});

// WriteRevealSnippet()
//
// The reveal snippet: with `inline_pieces`, InlineRevealStylesheet(), the
// markup and a script element that sets up that one element, needing nothing
// else on the page; without, the markup alone, for pages that include
// RevealScript() and RevealStylesheet() from their own origin.
void WriteRevealSnippet(std::string_view address, std::string_view label, bool inline_pieces,
                        Sink& sink);

// RevealScript()
//
// The static script for pages whose policy allows only their own scripts.
// Included once (deferred, or anywhere before the page has been parsed), it
// gives every kRevealElement its button, and turns every link protect wrote
// (data-brezlin-href, obfuscation.h) into a button-like link, also for
// content added later. The same bytes every time, ASCII only, ending in a
// newline.
[[nodiscard]] std::string_view RevealScript();

// InlineRevealScript()
//
// RevealScript() in a script element, for pages that allow inline scripts.
[[nodiscard]] std::string_view InlineRevealScript();

// RevealStylesheet()
//
// PageStylesheet()'s rule and a focus ring for the buttons, for pages whose
// policy allows only their own styles. Ends in a newline.
[[nodiscard]] std::string_view RevealStylesheet();

// InlineRevealStylesheet()
//
// RevealStylesheet() in a style element.
[[nodiscard]] std::string_view InlineRevealStylesheet();
// The same as protect puts it in a page (see PageInlineStylesheet()).
[[nodiscard]] std::string_view PageInlineRevealStylesheet();

}  // namespace brezlin
