// Which style a page that protect wrote earlier is in, so that protecting it
// in another style is refused rather than reported as done.
//   if (const auto present = OtherStyle(page, options, PageStyle::kCsp)) say(*present);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protect/protect.h"

namespace brezlin::pages {

// The name a user gives the style on the command line: "strong", "reveal-csp".
[[nodiscard]] std::string_view StyleName(PageStyle style);

// OtherStyle()
//
// The name of the style `page` was protected in by an earlier run, when it
// is another than protecting it with `options` would give; nullopt when it
// holds nothing of ours or the same style. An earlier run is known by what
// it put in the head: the strong or reveal style's inline script (of any
// version, by its first line), or a script element that links
// `options.script_url` (csp or reveal-csp, and the strong or reveal style
// on a page whose own policy blocks inline scripts). Which of the two the
// linked file makes the page is `linked_style`'s to say, the style of the
// script that stands there (kCsp or kRevealCsp), when known.
//
// Undoing our edits cannot give back the page as it was written in every
// case (a mail link's target is kept only as its decoded value, text in
// another encoding is written with references), so a page in another style
// is not rewritten into the new one.
[[nodiscard]] std::optional<std::string> OtherStyle(std::string_view page,
                                                    const ProtectOptions& options,
                                                    std::optional<PageStyle> linked_style);

}  // namespace brezlin::pages
