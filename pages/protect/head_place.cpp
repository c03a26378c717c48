#include "protect/head_place.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "html/tag_scan.h"
#include "html/tokenizer.h"

namespace brezlin::pages {
namespace {

// What the start of a page holds up to a place, as a browser that runs
// scripts builds it.
struct HeadWalk {
  // The <meta> that ends at the declaration's end is an element of the
  // document, not text of a title, script or noscript, nor template content.
  bool declaration_is_element = false;
  // The tokenizer could not tell before reaching the declaration.
  bool unsure_before_declaration = false;
  // The first <base> with an href, where it starts, and that href.
  std::optional<std::size_t> base;
  std::string base_href;
  // Where each script of the page starts.
  std::vector<std::size_t> scripts;
};

bool IsRcdata(std::string_view name) { return name == "title" || name == "textarea"; }

// Raw text as browsers that run scripts read it: noscript too.
bool IsRawtext(std::string_view name) {
  return name == "style" || name == "xmp" || name == "iframe" || name == "noembed" ||
         name == "noframes" || name == "noscript" || name == "plaintext";
}

HeadWalk Walk(std::string_view bytes, std::size_t begin, std::size_t until,
              std::size_t declaration_end) {
  HeadWalk walk;
  HtmlTokenizer tokenizer(bytes, begin);
  std::size_t templates = 0;  // template content is no part of the document
  std::size_t foreign = 0;    // SVG and MathML, whose text is not raw
  HtmlToken token;
  bool read = false;
  std::size_t reached = begin;
  while ((read = tokenizer.Next(token)) && token.kind != HtmlTokenKind::kEnd &&
         token.source.begin < until) {
    reached = token.source.end;
    const bool svg_or_math = token.name == "svg" || token.name == "math";
    if (token.kind == HtmlTokenKind::kEndTag) {
      if (token.name == "template" && templates > 0 && foreign == 0) --templates;
      if (svg_or_math && foreign > 0) --foreign;
      continue;
    }
    if (token.kind != HtmlTokenKind::kStartTag) continue;
    if (token.name == "script" && templates == 0) walk.scripts.push_back(token.source.begin);
    if (foreign > 0) {
      if (svg_or_math && !token.self_closing) ++foreign;
      continue;
    }
    if (svg_or_math && !token.self_closing) ++foreign;
    if (templates == 0 && token.name == "meta" && token.source.end == declaration_end) {
      walk.declaration_is_element = true;
    }
    if (templates == 0 && token.name == "base" && !walk.base) {
      const auto href = std::find_if(token.attributes.begin(), token.attributes.end(),
                                     [](const HtmlAttribute& a) { return a.name == "href"; });
      if (href != token.attributes.end()) {
        walk.base = token.source.begin;
        walk.base_href = href->text;
      }
    }
    if (token.name == "template") ++templates;
    if (token.name == "script") {
      tokenizer.Read(TextModel::kScriptData, token.name);
    } else if (IsRcdata(token.name)) {
      tokenizer.Read(TextModel::kRcdata, token.name);
    } else if (IsRawtext(token.name)) {
      tokenizer.Read(TextModel::kRawtext, token.name);
    }
  }
  // Shapes our tokenizer leaves to gumbo are rare, and meta elements that
  // name an encoding inside text rarer still: the declaration stands.
  walk.unsure_before_declaration = !read && reached < declaration_end;
  return walk;
}

bool HasScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAsciiLetter(url[0])) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Whether `url` leads to the same file with `base` as the page's base URL as
// without it.
bool ResolvesAlike(std::string_view url, std::string_view base) {
  url = Trim(url);
  base = Trim(base);
  if (url.empty() || base.empty() || HasScheme(url)) return true;
  // A base of the page's own origin leaves a path from the root as it is.
  const bool same_origin = !HasScheme(base) && !base.starts_with("//");
  return same_origin && url.starts_with('/') && !url.starts_with("//");
}

}  // namespace

HeadPlace PlaceHeadElements(std::string_view bytes, const HeadRequest& request) {
  const std::size_t begin = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const std::size_t wanted = std::max(request.head_insertion, request.declaration_end);
  const HeadWalk walk = Walk(bytes, begin, wanted, request.declaration_end);
  const bool declared = request.declaration_end > begin &&
                        (walk.declaration_is_element || walk.unsure_before_declaration);
  HeadPlace place{declared ? wanted : request.head_insertion, {}};
  std::size_t floor = declared ? request.declaration_end : begin;
  // The page's scripts ahead of our elements see what the parser has read:
  // nothing of ours unless changed text comes before one of them. Ahead of
  // that script, then, even before the declaration: Protect() leaves the page
  // alone if that moves it.
  for (const std::size_t script : walk.scripts) {
    if (request.first_edit < script && script < place.at) {
      place.at = request.head_insertion;
      floor = begin;
      break;
    }
  }
  const bool links = !request.script_url.empty() || !request.stylesheet_url.empty();
  if (links && walk.base && *walk.base < place.at) {
    if (*walk.base >= floor) {
      // Ahead of it, the files resolve against the page's own URL.
      place.at = *walk.base;
    } else if (!ResolvesAlike(request.script_url, walk.base_href) ||
               !ResolvesAlike(request.stylesheet_url, walk.base_href)) {
      place.refused =
          "its <base href> comes before its encoding declaration, and would send browsers "
          "elsewhere for the files protect links";
    }
  }
  return place;
}

}  // namespace brezlin::pages
