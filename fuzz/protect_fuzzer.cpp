// Any bytes in: protect never crashes, every byte outside its edits comes
// through unchanged, its edits are in order and inside the input, and input
// without a candidate comes back as it was, with nothing found (but in
// encodings whose candidates need not be ASCII bytes, like UTF-16). On a
// page in another encoding than UTF-8, edits are ASCII.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encoding.h"
#include "html_page.h"
#include "protect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using brezlin::pages::PageStyle;
  brezlin::pages::ProtectOptions options;
  options.style = (data[0] & 1) != 0 ? PageStyle::kCsp : PageStyle::kStrong;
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
  return 0;
}
