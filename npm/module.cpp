// What the npm package calls: plain C functions over bytes in the module's
// memory, so Node runs the very code brezlin-cli runs. A page is protected
// through the library's C interface (stream/brezlin_stream.h), as a server
// module would; check and snippet call the library itself. Results stay
// here until the next call of the same kind, for the script to copy out.
#include <emscripten/emscripten.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/leaks.h"
#include "obfuscation.h"
#include "protect/protect.h"
#include "protect/protected_style.h"
#include "reveal.h"
#include "snippet.h"
#include "stream/brezlin_stream.h"

namespace {

namespace pages = brezlin::pages;

// A finding of the page being protected, copied out of the callback: the
// stream's own strings live only during it.
struct Found {
  std::string address;
  std::string note;
  bool left_alone = false;
  std::uint32_t line = 0, column = 0, output_line = 0, output_column = 0;
};

struct Protecting {
  brezlin_stream* stream = nullptr;
  std::string output;
  std::vector<Found> found;
  std::string error;
};

Protecting protecting;

void Collect(void* context, const brezlin_finding* finding) {
  auto* into = static_cast<std::vector<Found>*>(context);
  into->push_back({finding->address, finding->note ? finding->note : "", finding->note != nullptr,
                   static_cast<std::uint32_t>(finding->line),
                   static_cast<std::uint32_t>(finding->column),
                   static_cast<std::uint32_t>(finding->output_line),
                   static_cast<std::uint32_t>(finding->output_column)});
}

pages::PageStyle PageStyleOf(int style) {
  return style == BREZLIN_STYLE_CSP          ? pages::PageStyle::kCsp
         : style == BREZLIN_STYLE_REVEAL     ? pages::PageStyle::kReveal
         : style == BREZLIN_STYLE_REVEAL_CSP ? pages::PageStyle::kRevealCsp
                                             : pages::PageStyle::kStrong;
}

pages::LeakReport checked;
std::string text;  // a snippet, or why a call was refused

}  // namespace

extern "C" {

// Starts protecting a page; the URLs, charset and policy are
// NUL-terminated or NULL, as brezlin_options takes them. 0 when the options
// are wrong: brezlin_npm_text() says why.
EMSCRIPTEN_KEEPALIVE int brezlin_npm_protect_start(int style, const char* script_url,
                                                   const char* stylesheet_url, const char* charset,
                                                   const char* policy) {
  if (protecting.stream != nullptr) brezlin_stream_free(protecting.stream);
  protecting.found.clear();
  brezlin_options options{};
  options.style = static_cast<brezlin_style>(style);
  options.script_url = script_url;
  options.stylesheet_url = stylesheet_url;
  options.charset = charset;
  options.content_security_policy = policy;
  options.found = Collect;
  options.context = &protecting.found;
  const char* error = nullptr;
  protecting.stream = brezlin_stream_new(&options, &error);
  text = error ? error : "";
  return protecting.stream != nullptr;
}

// Feeds the whole page and finishes; the protected page is in
// *data/*size until the next start. 0 on a failure of the stream.
EMSCRIPTEN_KEEPALIVE int brezlin_npm_protect_page(const char* page, std::size_t size,
                                                  const char** data, std::size_t* data_size) {
  // What each call gives is the stream's only until the next: joined here.
  protecting.output.clear();
  brezlin_bytes ready{};
  if (brezlin_stream_feed(protecting.stream, page, size, &ready) != BREZLIN_OK) return 0;
  protecting.output.append(ready.data, ready.size);
  if (brezlin_stream_finish(protecting.stream, &ready) != BREZLIN_OK) return 0;
  protecting.output.append(ready.data, ready.size);
  *data = protecting.output.data();
  *data_size = protecting.output.size();
  return 1;
}

// Bit 0: changed; bit 1: links the csp files; bit 2: passed on as it came
// (brezlin_npm_protect_reason() says why).
EMSCRIPTEN_KEEPALIVE int brezlin_npm_protect_state() {
  const brezlin_stream* stream = protecting.stream;
  return (brezlin_stream_changed(stream) ? 1 : 0) | (brezlin_stream_links_files(stream) ? 2 : 0) |
         (brezlin_stream_passed(stream) ? 4 : 0);
}

EMSCRIPTEN_KEEPALIVE const char* brezlin_npm_protect_reason() {
  const char* reason = brezlin_stream_reason(protecting.stream);
  return reason ? reason : "";
}

EMSCRIPTEN_KEEPALIVE std::size_t brezlin_npm_found_count() { return protecting.found.size(); }

// Finding i: its address and note (NUL-terminated), whether it was left
// alone, and where it is in the page and in the output.
EMSCRIPTEN_KEEPALIVE const char* brezlin_npm_found_address(std::size_t i) {
  return protecting.found.at(i).address.c_str();
}
EMSCRIPTEN_KEEPALIVE const char* brezlin_npm_found_note(std::size_t i) {
  return protecting.found.at(i).note.c_str();
}
// Five numbers at `into`: left alone (0 or 1), line, column, output line, output column.
EMSCRIPTEN_KEEPALIVE void brezlin_npm_found_place(std::size_t i, std::uint32_t* into) {
  const Found& found = protecting.found.at(i);
  into[0] = found.left_alone;
  into[1] = found.line;
  into[2] = found.column;
  into[3] = found.output_line;
  into[4] = found.output_column;
}

// As brezlin-cli protects a page it read from a file: the library's
// whole-page protect, without the stream's first pass. The same findings
// and state as above; the page in *data/*size until the next call. 0 when
// the options are wrong (brezlin_npm_text() says why).
EMSCRIPTEN_KEEPALIVE int brezlin_npm_protect_file(int style, const char* script_url,
                                                  const char* stylesheet_url, const char* page,
                                                  std::size_t size, const char** data,
                                                  std::size_t* data_size) {
  static std::string output;
  static int state = 0;
  static std::string reason;
  pages::ProtectOptions options;
  options.style = PageStyleOf(style);
  options.script_url = script_url;
  options.stylesheet_url = stylesheet_url;
  if (const auto problem = pages::ScriptUrlProblem(options.script_url)
                               ? pages::ScriptUrlProblem(options.script_url)
                               : pages::ScriptUrlProblem(options.stylesheet_url)) {
    text = *problem;
    return 0;
  }
  if (protecting.stream != nullptr) brezlin_stream_free(protecting.stream);
  protecting.stream = nullptr;
  protecting.found.clear();
  pages::ProtectResult result = pages::Protect({page, size}, options);
  if (!result.refused.empty()) {
    output.assign(page, size);
    text = result.refused;
    state = 4;
  } else {
    for (const pages::Finding& finding : result.findings) {
      protecting.found.push_back({finding.address, finding.note, !finding.note.empty(),
                                  static_cast<std::uint32_t>(finding.position.line),
                                  static_cast<std::uint32_t>(finding.position.column),
                                  static_cast<std::uint32_t>(finding.output_position.line),
                                  static_cast<std::uint32_t>(finding.output_position.column)});
    }
    output = std::move(result.output);
    state = (result.edits.empty() ? 0 : 1) | (result.links_page_files ? 2 : 0);
  }
  *data = output.data();
  *data_size = output.size();
  return state + 8;
}

// Whether `page` was protected by an earlier run in another style than
// `style` with these URLs gives (pages::OtherStyle()): 1 with that style's
// name in brezlin_npm_text(), else 0. `linked_style` is the style of the
// script of ours the page would link (a BREZLIN_STYLE_*), or -1 for none.
EMSCRIPTEN_KEEPALIVE int brezlin_npm_other_style(int style, const char* script_url,
                                                 const char* stylesheet_url, const char* page,
                                                 std::size_t size, int linked_style) {
  pages::ProtectOptions options;
  options.style = PageStyleOf(style);
  options.script_url = script_url;
  options.stylesheet_url = stylesheet_url;
  const auto present = pages::OtherStyle(
      {page, size}, options,
      linked_style < 0 ? std::nullopt : std::optional<pages::PageStyle>(PageStyleOf(linked_style)));
  text = present ? *present : "";
  return present.has_value();
}

// As `brezlin-cli check` reads a file of the kind given (1: a page, 0: a
// script, style or data file): the number of addresses found.
EMSCRIPTEN_KEEPALIVE std::size_t brezlin_npm_check(const char* bytes, std::size_t size, int page) {
  checked = pages::FindLeaks({bytes, size}, page ? pages::FileKind::kHtml : pages::FileKind::kText);
  return checked.leaks.size();
}

// Leak i: line, column and the readers that found it (bit r for kReaders[r]).
EMSCRIPTEN_KEEPALIVE void brezlin_npm_leak_place(std::size_t i, std::uint32_t* into) {
  const pages::Leak& leak = checked.leaks.at(i);
  into[0] = static_cast<std::uint32_t>(leak.position.line);
  into[1] = static_cast<std::uint32_t>(leak.position.column);
  std::uint32_t readers = 0;
  for (std::size_t r = 0; r < std::size(pages::kReaders); ++r) {
    if (leak.found_by.Has(pages::kReaders[r])) readers |= 1u << r;
  }
  into[2] = readers;
}
EMSCRIPTEN_KEEPALIVE const char* brezlin_npm_leak_address(std::size_t i) {
  return checked.leaks.at(i).address.c_str();
}
// Why the page was read only in part (see pages::LeakReport), or "".
EMSCRIPTEN_KEEPALIVE const char* brezlin_npm_check_refused() { return checked.refused.c_str(); }

// The readers' names, in the order of the bits above; NULL past the last.
EMSCRIPTEN_KEEPALIVE const char* brezlin_npm_reader_name(std::size_t r) {
  static std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const pages::Reader reader : pages::kReaders) all.emplace_back(pages::ReaderName(reader));
    return all;
  }();
  return r < names.size() ? names[r].c_str() : nullptr;
}

// The snippet for `address` in the style named (as `brezlin-cli snippet
// --style`), with the reveal button's label when one is given, in
// brezlin_npm_text(); 0 for a style unknown.
EMSCRIPTEN_KEEPALIVE int brezlin_npm_snippet(const char* address, std::size_t address_size,
                                             const char* style, const char* label,
                                             std::size_t label_size) {
  const auto named = brezlin::SnippetStyleNamed(style);
  if (!named) return 0;
  brezlin::StringSink sink(address_size * 16);
  brezlin::WriteSnippet({address, address_size}, *named, {label, label_size}, sink);
  text = std::move(sink).Take();
  return 1;
}

// Why `url` cannot be a script's or stylesheet's URL, in brezlin_npm_text(); 0 when it can.
EMSCRIPTEN_KEEPALIVE int brezlin_npm_url_problem(const char* url) {
  const auto problem = pages::ScriptUrlProblem(url);
  text = problem ? *problem : "";
  return problem.has_value();
}

EMSCRIPTEN_KEEPALIVE const char* brezlin_npm_text() { return text.data(); }
EMSCRIPTEN_KEEPALIVE std::size_t brezlin_npm_text_size() { return text.size(); }

// The csp styles' files: which 0 script, 1 stylesheet; reveal for the
// reveal-csp style's. Pointer and size at `into`.
EMSCRIPTEN_KEEPALIVE void brezlin_npm_page_file(int which, int reveal, std::uint32_t* into) {
  const brezlin_bytes bytes = which == 0 ? brezlin_script(reveal) : brezlin_stylesheet(reveal);
  into[0] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(bytes.data));
  into[1] = static_cast<std::uint32_t>(bytes.size);
}

}  // extern "C"
