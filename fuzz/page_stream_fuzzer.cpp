// Any bytes as a page read from a stream in segments of a few bytes, the
// first byte choosing how many: check finds just what it finds in the whole
// page, at the same places, with the same readers, and protect writes the
// same bytes and lists the same findings (or leaves the page to the
// whole-page path). A page of the fuzzer's sizes always ends within the
// stream's window, so the stream's bytes are always the whole page's.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "check/leaks.h"
#include "protect/protect.h"
#include "stream/page_stream.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Same(const brezlin::pages::Leak& a, const brezlin::pages::Leak& b) {
  return std::tie(a.offset, a.position.line, a.position.column, a.address) ==
             std::tie(b.offset, b.position.line, b.position.column, b.address) &&
         a.found_by == b.found_by;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The fast reader where it is sure, the tree elsewhere, as streams read pages.
  setenv("BREZLIN_PAGE_READER", "auto", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  brezlin::pages::StreamOptions options;
  options.segment = 1 + data[0] % 64;
  options.longest = 1024;
  brezlin::pages::MemorySource source(bytes);
  std::vector<brezlin::pages::Leak> found;
  brezlin::pages::StreamCheck check =
      brezlin::pages::CheckStream(source, options, [&](std::vector<brezlin::pages::Leak>&& leaks) {
        found.insert(found.end(), leaks.begin(), leaks.end());
      });
  const brezlin::pages::LeakReport whole =
      brezlin::pages::FindLeaks(bytes, brezlin::pages::FileKind::kHtml);
  Check(!check.unreadable);
  if (check.whole_page) {
    Check(check.whole.refused == whole.refused);
    found = std::move(check.whole.leaks);
  } else {
    Check(whole.refused.empty());
  }
  Check(found.size() == whole.leaks.size());
  for (std::size_t i = 0; i < found.size(); ++i) Check(Same(found[i], whole.leaks[i]));

  brezlin::pages::ProtectOptions protect;
  protect.style =
      data[0] & 0x80 ? brezlin::pages::PageStyle::kCsp : brezlin::pages::PageStyle::kStrong;
  const brezlin::pages::ProtectResult protected_page = brezlin::pages::Protect(bytes, protect);
  std::string output;
  std::vector<brezlin::pages::Finding> findings;
  const brezlin::pages::StreamProtect streamed = brezlin::pages::ProtectStream(
      source, protect, options, [&](std::string_view piece) { output += piece; },
      [&](std::vector<brezlin::pages::Finding>&& some) {
        findings.insert(findings.end(), some.begin(), some.end());
      });
  Check(!streamed.unreadable);
  if (!protected_page.refused.empty()) {
    // Not a page protect reads as HTML: it streams on as it came.
    Check(output == bytes);
    return 0;
  }
  Check(output == protected_page.output);
  Check(streamed.changed == !protected_page.edits.empty());
  Check(streamed.links_page_files == protected_page.links_page_files);
  Check(findings.size() == protected_page.findings.size());
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const brezlin::pages::Finding& a = findings[i];
    const brezlin::pages::Finding& b = protected_page.findings[i];
    Check(std::tie(a.offset, a.address, a.note, a.position.line, a.position.column, a.output_offset,
                   a.output_position.line, a.output_position.column) ==
          std::tie(b.offset, b.address, b.note, b.position.line, b.position.column, b.output_offset,
                   b.output_position.line, b.output_position.column));
  }
  return 0;
}
