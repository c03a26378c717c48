// Any bytes in: the prescan reads no further than 1024 bytes, and decoding
// in any encoding gives well-formed UTF-8 whose every byte maps, in order,
// to the start of its character in the input. In an ASCII-compatible
// encoding, ASCII in the text is that byte of the input, and ASCII put in
// between two characters (not after one that did not decode) leaves the
// rest of the text as it was: what protect relies on to splice such pages.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/encoding.h"
#include "utf8.h"

namespace {

using brezlin::pages::DecodedText;
using brezlin::pages::EncodingKind;
using brezlin::pages::SniffedEncoding;

void Check(bool condition) {
  if (!condition) std::abort();
}

// One label for each decoder.
constexpr std::string_view kLabels[] = {
    "utf-8",       "ibm866",       "iso-8859-2", "iso-8859-8-i", "koi8-u",         "macintosh",
    "tis-620",     "windows-1250", "latin1",     "windows-1258", "x-mac-cyrillic", "gbk",
    "gb18030",     "big5",         "euc-jp",     "iso-2022-jp",  "shift_jis",      "euc-kr",
    "iso-2022-kr", "utf-16be",     "utf-16le",
};

void CheckDecoded(std::string_view bytes, const SniffedEncoding& encoding, std::size_t insert_at) {
  const auto decoded = brezlin::pages::DecodePage(bytes, encoding);
  Check(decoded.has_value());
  const DecodedText& text = *decoded;
  Check(text.source.size() == text.text.size());
  const bool replacement = encoding.encoding.name == "replacement";
  Check(replacement || brezlin::IsValidUtf8(text.text));
  for (std::size_t i = 0; i < text.source.size(); ++i) {
    Check(text.source[i] >= encoding.bom_size && text.source[i] < bytes.size());
    Check(i == 0 || text.source[i - 1] <= text.source[i]);
    // Continuation bytes belong to the character before them.
    if ((static_cast<unsigned char>(text.text[i]) & 0xC0) == 0x80 && !replacement) {
      Check(text.source[i] == text.source[i - 1]);
    }
  }
  if (encoding.encoding.kind != EncodingKind::kAsciiCompatible) return;
  for (std::size_t i = 0; i < text.text.size(); ++i) {
    if (static_cast<unsigned char>(text.text[i]) < 0x80)
      Check(bytes[text.source[i]] == text.text[i]);
  }
  // A character boundary of the text, not after U+FFFD.
  std::size_t at = text.text.empty() ? 0 : insert_at % (text.text.size() + 1);
  while (at < text.text.size() && (static_cast<unsigned char>(text.text[at]) & 0xC0) == 0x80) ++at;
  if (at >= 3 && std::string_view(text.text).substr(at - 3, 3) == brezlin::kReplacementUtf8) return;
  const std::size_t source = brezlin::pages::PageOffset(text, at, bytes.size());
  const std::string spliced =
      std::string(bytes.substr(0, source)) + "<b>" + std::string(bytes.substr(source));
  const auto again = brezlin::pages::DecodePage(spliced, encoding);
  Check(again.has_value());
  Check(again->text == text.text.substr(0, at) + "<b>" + text.text.substr(at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view label = kLabels[data[0] % std::size(kLabels)];
  const std::size_t insert_at = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  const SniffedEncoding sniffed = brezlin::pages::SniffEncoding(bytes);
  const SniffedEncoding prefix = brezlin::pages::SniffEncoding(bytes.substr(0, 1024));
  Check(sniffed.encoding == prefix.encoding && sniffed.bom_size == prefix.bom_size);
  Check(sniffed.bom_size <= bytes.size());
  if (sniffed.encoding.kind != EncodingKind::kUtf8) CheckDecoded(bytes, sniffed, insert_at);

  const auto encoding = brezlin::pages::EncodingForLabel(label);
  Check(encoding.has_value());
  CheckDecoded(bytes, {*encoding, 0}, insert_at);
  return 0;
}
