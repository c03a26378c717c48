// Which encoding a page is in, decided as browsers decide it when the server
// names none, and the page's text decoded to UTF-8 with glibc's iconv, each
// byte of the text mapped back to the bytes of the page it came from.
//   const SniffedEncoding sniffed = SniffEncoding(bytes);   // "<meta charset=latin2>..."
//   const std::optional<DecodedText> text = DecodePage(bytes, sniffed);
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "text/decode.h"

namespace brezlin::pages {

enum class EncodingKind {
  kUtf8,
  // Every ASCII byte always stands for that ASCII character, whatever comes
  // before it: text written in ASCII can be spliced in anywhere between two
  // characters. windows-125x, ISO-8859-x, KOI8-R/U, EUC-JP, EUC-KR, ...
  kAsciiCompatible,
  // An ASCII byte may be part of another character (Shift_JIS, GBK, Big5,
  // ISO-2022-JP, UTF-16), or the page is not read at all (replacement).
  kOther,
};

// An encoding by the name browsers give it.
struct Encoding {
  std::string_view name;  // "UTF-8", "windows-1250", "Shift_JIS", "replacement", ...
  EncodingKind kind = EncodingKind::kUtf8;

  friend bool operator==(const Encoding& a, const Encoding& b) { return a.name == b.name; }
};

inline constexpr Encoding kUtf8Encoding{"UTF-8", EncodingKind::kUtf8};

// EncodingForLabel()
//
// The encoding that `label` names in a page or a header, ignoring ASCII case
// and surrounding white space, or nullopt for a label browsers do not know:
//   EncodingForLabel(" Latin1 ")->name == "windows-1252"
//   EncodingForLabel("utf-16")->name == "UTF-16LE"
[[nodiscard]] std::optional<Encoding> EncodingForLabel(std::string_view label);

struct SniffedEncoding {
  Encoding encoding = kUtf8Encoding;
  // The length of the byte order mark the page starts with (0, 2 or 3): it
  // belongs to no character of the text.
  std::size_t bom_size = 0;
  // True when a <meta> named the encoding.
  bool declared = false;
};

// SniffEncoding()
//
// The encoding of a page served without a charset: a byte order mark first;
// else the first <meta charset> or <meta http-equiv="Content-Type"
// content="...charset=..."> that names a known encoding within the first
// 1024 bytes, skipping comments and the attributes of other tags (a meta
// that names UTF-16 means UTF-8, x-user-defined means windows-1252); else
// UTF-8. Reads at most 1024 bytes.
//   SniffEncoding("<meta charset=latin2><p>").encoding.name == "ISO-8859-2"
//   SniffEncoding("\xEF\xBB\xBF<meta charset=latin1>").encoding.name == "UTF-8"
[[nodiscard]] SniffedEncoding SniffEncoding(std::string_view bytes);

// ServedEncoding()
//
// The encoding of a page served with `charset` in its Content-Type (empty
// for none): a byte order mark first, then the charset when browsers know
// it, else SniffEncoding().
//   ServedEncoding("<meta charset=utf-8>", "windows-1250").encoding.name == "windows-1250"
[[nodiscard]] SniffedEncoding ServedEncoding(std::string_view bytes, std::string_view charset);

// DecodePage()
//
// The text of `bytes` after its byte order mark, in UTF-8; `source[i]` is
// where in `bytes` the character that gave text[i] starts. Bytes that do not
// decode become U+FFFD each. For the replacement encoding, which browsers
// show as nothing, the bytes as they are. Nullopt when iconv cannot convert
// from the encoding (its conversion modules are missing).
[[nodiscard]] std::optional<DecodedText> DecodePage(std::string_view bytes,
                                                    const SniffedEncoding& encoding);

// The offset in the page of offset `offset` of decoded text (0 to its size).
[[nodiscard]] std::size_t PageOffset(const DecodedText& decoded, std::size_t offset,
                                     std::size_t page_size);

}  // namespace brezlin::pages
