// Any bytes in: protect never crashes, every byte outside its edits comes
// through unchanged, its edits are in order and inside the input, and input
// without a candidate comes back as it was, with nothing found (but in
// encodings whose candidates need not be ASCII bytes, like UTF-16). On a
// page in another encoding than UTF-8, edits are ASCII. What it
// changed reads as the input's text once our decoys are left out, every
// address a harvester reads in it was listed, and a second run changes
// nothing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check/leaks.h"
#include "html/page.h"
#include "protect/protect.h"
#include "text/encoding.h"

namespace {

// The page's text, stretch by stretch, our decoys left out: what a browser
// shows once the page script has removed them.
std::vector<std::string> TextWithoutDecoys(std::string_view html) {
  std::vector<std::string> stretches;
  const brezlin::pages::Page page = brezlin::pages::ParsePage(html);
  std::size_t stretch = 0;
  for (const brezlin::pages::TextRun& run : page.runs) {
    if (run.decoy) continue;
    if (stretches.empty() || run.stretch != stretch) stretches.emplace_back();
    stretch = run.stretch;
    stretches.back() += run.text.text;
  }
  return stretches;
}

// The output as the page script leaves it in the body: without the style or
// link and the script protect put just before the first change.
std::string WithoutOurElements(std::string_view page, const brezlin::pages::ProtectResult& result) {
  std::string out;
  std::size_t cursor = 0;
  for (const brezlin::pages::Edit& edit : result.edits) {
    out.append(page.substr(cursor, edit.source.begin - cursor));
    const bool ours = edit.source.size() == 0 &&
                      (edit.text.starts_with("<style>") || edit.text.starts_with("<link ") ||
                       edit.text.starts_with("<script"));
    if (!ours) out.append(edit.text);
    cursor = edit.source.end;
  }
  out.append(page.substr(cursor));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using brezlin::pages::PageStyle;
  brezlin::pages::ProtectOptions options;
  constexpr PageStyle kStyles[] = {PageStyle::kStrong, PageStyle::kCsp, PageStyle::kReveal,
                                   PageStyle::kRevealCsp};
  options.style = kStyles[data[0] & 3];
  const std::string_view page(reinterpret_cast<const char*>(data) + 1, size - 1);
  const brezlin::pages::ProtectResult result = brezlin::pages::Protect(page, options);

  std::string spliced;
  std::size_t cursor = 0;
  for (const brezlin::pages::Edit& edit : result.edits) {
    if (edit.source.begin < cursor || edit.source.end < edit.source.begin ||
        edit.source.end > page.size()) {
      std::abort();
    }
    spliced.append(page.substr(cursor, edit.source.begin - cursor));
    spliced.append(edit.text);
    cursor = edit.source.end;
  }
  spliced.append(page.substr(cursor));
  if (spliced != result.output) std::abort();
  for (const brezlin::pages::Finding& finding : result.findings) {
    if (finding.offset > page.size()) std::abort();
  }
  const brezlin::pages::EncodingKind kind = brezlin::pages::SniffEncoding(page).encoding.kind;
  if (!brezlin::pages::MayHoldCandidate(page) &&
      (result.output != page || !result.edits.empty() ||
       (kind != brezlin::pages::EncodingKind::kOther && !result.findings.empty()))) {
    std::abort();
  }
  if (kind != brezlin::pages::EncodingKind::kUtf8) {
    for (const brezlin::pages::Edit& edit : result.edits) {
      for (const char c : edit.text) {
        if (static_cast<unsigned char>(c) >= 0x80) std::abort();
      }
    }
  }
  if (!result.edits.empty()) {
    // Pages in other encodings are parsed here as UTF-8, which reads their
    // other bytes and our references to them differently.
    if (kind == brezlin::pages::EncodingKind::kUtf8 &&
        TextWithoutDecoys(WithoutOurElements(page, result)) != TextWithoutDecoys(page)) {
      std::abort();
    }
    // Whatever a harvester reads in the output was listed at its place in
    // the output (or at the start of the place that holds it: on its line,
    // or a long attribute that holds it), or is the end of something
    // listed: none of it is made of our decoys.
    for (const brezlin::pages::Leak& leak :
         brezlin::pages::FindLeaks(result.output, brezlin::pages::FileKind::kHtml).leaks) {
      if (std::none_of(result.findings.begin(), result.findings.end(),
                       [&](const brezlin::pages::Finding& finding) {
                         return std::string_view(finding.address).ends_with(leak.address) ||
                                (!finding.note.empty() && finding.output_offset <= leak.offset &&
                                 (finding.output_position.line == leak.position.line ||
                                  finding.address.find(leak.address) != std::string::npos));
                       })) {
        std::abort();
      }
    }
    // A second run changes nothing.
    if (!brezlin::pages::Protect(result.output, options).edits.empty()) std::abort();
  }
  return 0;
}
