// What the page's script may call: plain C functions over bytes, so the page
// runs the very code that brezlin-cli runs. Text goes in as (pointer, size)
// pairs of UTF-8 the script wrote into the module's memory; results stay in
// `fields` until the next call, for the script to copy out.
#include <emscripten/emscripten.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "obfuscation.h"
#include "snippet.h"
#ifdef BREZLIN_WEB_PAGES
#include "check/leaks.h"
#include "html/page.h"
#include "protect/protect.h"
#endif

namespace {

std::vector<std::string> fields;

void SetFields(std::vector<std::string> results) { fields = std::move(results); }

enum Status : int { kDone = 0, kRefused = 1, kUnknownStyle = 2 };

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* brezlin_field(std::size_t i) { return fields.at(i).data(); }
EMSCRIPTEN_KEEPALIVE std::size_t brezlin_field_size(std::size_t i) { return fields.at(i).size(); }

// Field 0: the snippet of the style called `style` ("classic", "strong",
// "csp", "reveal", ...) for `address`. An empty address is refused, as the window does.
EMSCRIPTEN_KEEPALIVE int brezlin_snippet(const char* address, std::size_t address_size,
                                         const char* style, std::size_t style_size) {
  SetFields({""});
  const auto named = brezlin::SnippetStyleNamed({style, style_size});
  if (!named) return kUnknownStyle;
  if (address_size == 0) return kRefused;
  SetFields({brezlin::GenerateSnippet({address, address_size}, *named)});
  return kDone;
}

// Field 0: the script that csp snippets need, to be saved as brezlin.js.
EMSCRIPTEN_KEEPALIVE void brezlin_page_script() { SetFields({std::string(brezlin::PageScript())}); }

// Field 0: the stylesheet that csp snippets need beside their script, to be
// saved as brezlin.css.
EMSCRIPTEN_KEEPALIVE void brezlin_page_stylesheet() {
  SetFields({std::string(brezlin::PageStylesheet())});
}

#ifdef BREZLIN_WEB_PAGES

// As `brezlin-cli protect -` does for one page. Field 0: the protected page;
// field 1: "line:column<TAB>address<TAB>why" for each address left alone,
// one a line, the why in English for the page to translate; field 2: why
// the page was left as it is, or refused.
EMSCRIPTEN_KEEPALIVE int brezlin_protect(const char* page, std::size_t page_size, const char* style,
                                         std::size_t style_size) {
  SetFields({"", "", ""});
  namespace pages = brezlin::pages;
  pages::ProtectOptions options;
  const std::string_view name(style, style_size);
  if (name == "strong") {
    options.style = pages::PageStyle::kStrong;
  } else if (name == "csp") {
    options.style = pages::PageStyle::kCsp;
  } else if (name == "reveal") {
    options.style = pages::PageStyle::kReveal;
  } else {
    return kUnknownStyle;
  }
  const std::string_view bytes(page, page_size);
  pages::ProtectResult result = pages::Protect(bytes, options);
  if (!result.refused.empty()) {
    SetFields({"", "", result.refused});
    return kRefused;
  }
  std::string notes;
  for (const pages::Finding& finding : result.findings) {
    if (finding.note.empty()) continue;
    notes += std::to_string(finding.position.line) + ":" + std::to_string(finding.position.column) +
             "\t" + finding.address + "\t" + finding.note + "\n";
  }
  SetFields({std::move(result.output), std::move(notes), ""});
  return kDone;
}

// As `brezlin-cli check` does for one file called `file_name`. Field 0:
// "line:column<TAB>address<TAB>reader, reader, ..." for each finding, one a
// line.
EMSCRIPTEN_KEEPALIVE void brezlin_check(const char* bytes, std::size_t size, const char* file_name,
                                        std::size_t file_name_size) {
  namespace pages = brezlin::pages;
  std::string lines;
  for (const pages::Leak& leak :
       pages::FindLeaks({bytes, size}, pages::FileKindOf({file_name, file_name_size})).leaks) {
    lines += std::to_string(leak.position.line) + ":" + std::to_string(leak.position.column) +
             "\t" + leak.address + "\t";
    const char* separator = "";
    for (const pages::Reader reader : pages::kReaders) {
      if (!leak.found_by.Has(reader)) continue;
      lines += separator;
      lines += pages::ReaderName(reader);
      separator = ", ";
    }
    lines += "\n";
  }
  SetFields({std::move(lines)});
}

#endif  // BREZLIN_WEB_PAGES

}  // extern "C"
