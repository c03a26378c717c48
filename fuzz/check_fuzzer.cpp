// Any bytes in, as a page and as a script: the leak finder does not crash,
// every finding starts inside the input, is an address there, and comes once
// per place and address in order.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "address.h"
#include "leaks.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto kind : {brezlin::pages::FileKind::kHtml, brezlin::pages::FileKind::kText}) {
    const auto leaks = brezlin::pages::FindLeaks(bytes, kind);
    for (std::size_t i = 0; i < leaks.size(); ++i) {
      const auto& leak = leaks[i];
      Check(leak.offset < size);
      Check(leak.position.line >= 1 && leak.position.column >= 1);
      const auto spans = brezlin::pages::FindAddresses(leak.address);
      Check(spans.size() == 1 && spans[0].begin == 0 && spans[0].end == leak.address.size());
      if (i > 0) {
        Check(std::tie(leaks[i - 1].offset, leaks[i - 1].address) <
              std::tie(leak.offset, leak.address));
      }
    }
  }
  return 0;
}
