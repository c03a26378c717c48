// Any bytes in: every style's snippet is valid UTF-8 and reads back, in a
// browser's terms, as a link to "mailto:" + address that shows the address;
// the strong style also with scripts off, while its tag-stripped text holds
// no address. glibc's iconv, not our decoder, judges which inputs are
// well-formed.
#include <iconv.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "snippet.h"
#include "snippet_reader.h"
#include "text/address.h"
#include "utf8.h"

namespace {

bool IconvAcceptsUtf8(std::string_view text) {
  static const iconv_t converter = iconv_open("UTF-32LE", "UTF-8");
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  std::string input(text);
  std::string output(text.size() * 4 + 4, '\0');
  char* in = input.data();
  char* out = output.data();
  std::size_t in_left = input.size();
  std::size_t out_left = output.size();
  return iconv(converter, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1) &&
         in_left == 0;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  const std::string snippet = brezlin::GenerateSnippet(address);
  Check(brezlin::IsValidUtf8(snippet));

  const auto link = brezlin::testing::ReadSnippet(snippet);
  Check(link.has_value());
  Check(link->href == brezlin::testing::MailtoTarget(link->text));

  const bool well_formed = IconvAcceptsUtf8(address);
  Check(brezlin::IsValidUtf8(address) == well_formed);
  // A browser shows U+0000 as U+FFFD, so only addresses without it come back to the byte.
  if (well_formed && address.find('\0') == std::string_view::npos) Check(link->text == address);

  const std::string strong = brezlin::GenerateSnippet(address, brezlin::SnippetStyle::kStrong);
  Check(brezlin::IsValidUtf8(strong));
  const auto read = brezlin::testing::ReadObfuscatedSnippet(strong);
  Check(read.has_value() && read->has_inline_decoder);
  Check(read->href == brezlin::testing::MailtoTarget(read->text));
  if (well_formed) Check(read->text == address);
  if (address.find('\0') == std::string_view::npos) Check(read->visible_text == read->text);
  Check(brezlin::pages::FindAddresses(read->stripped_text).empty());
  return 0;
}
