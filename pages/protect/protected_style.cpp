#include "protect/protected_style.h"

#include "html/page.h"
#include "obfuscation.h"
#include "protect/page_policy.h"
#include "reveal.h"

namespace brezlin::pages {
namespace {

// An inline script of ours up to the end of its first line, which names
// what it does and stays the same across versions.
bool HoldsInlineScript(std::string_view page, std::string_view script) {
  return page.find(script.substr(0, script.find('\n') + 1)) != std::string_view::npos;
}

// The script element HeadElements() in protect.cpp writes for the files.
std::string LinkedScript(std::string_view url) {
  std::string element = "<script src=\"";
  for (const char c : url) {
    switch (c) {
      case '&':
        element += "&amp;";
        break;
      case '"':
        element += "&quot;";
        break;
      case '<':
        element += "&lt;";
        break;
      case '>':
        element += "&gt;";
        break;
      default:
        element += c;
    }
  }
  return element + "\"></script>";
}

bool LinksFiles(PageStyle style) {
  return style == PageStyle::kCsp || style == PageStyle::kRevealCsp;
}

}  // namespace

std::string_view StyleName(PageStyle style) {
  switch (style) {
    case PageStyle::kStrong:
      return "strong";
    case PageStyle::kCsp:
      return "csp";
    case PageStyle::kReveal:
      return "reveal";
    case PageStyle::kRevealCsp:
      return "reveal-csp";
  }
  return {};
}

std::optional<std::string> OtherStyle(std::string_view page, const ProtectOptions& options,
                                      std::optional<PageStyle> linked_style) {
  const PageStyle wanted = options.style;
  for (const auto& [script, style] : {std::pair{InlinePageScript(), PageStyle::kStrong},
                                      std::pair{InlineRevealScript(), PageStyle::kReveal}}) {
    if (style != wanted && HoldsInlineScript(page, script)) return std::string(StyleName(style));
  }
  if (page.find(LinkedScript(options.script_url)) == std::string_view::npos) return std::nullopt;
  // The page links the files: what the wanted style writes there too, where
  // it is csp's, or where the page's own policy blocks inline scripts.
  PageStyle wanted_here = wanted;
  if (!LinksFiles(wanted)) {
    if (PagePolicy(ParsePage(page).content_security_policies).AllowsInline()) {
      return linked_style ? std::string(StyleName(*linked_style)) : "csp or reveal-csp";
    }
    wanted_here = wanted == PageStyle::kReveal ? PageStyle::kRevealCsp : PageStyle::kCsp;
  }
  if (linked_style && *linked_style != wanted_here) return std::string(StyleName(*linked_style));
  return std::nullopt;
}

}  // namespace brezlin::pages
