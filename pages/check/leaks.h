// The harvester model: which addresses in a site's files a harvester could
// read, and which of its ways of reading find each one.
//   const LeakReport report = FindLeaks("<p>anna&#64;example.org</p>", FileKind::kHtml);
//   report.leaks[0].address == "anna@example.org"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "html/page.h"
#include "text/decode.h"

namespace brezlin::pages {

enum class FileKind {
  kHtml,  // all readers
  kText,  // scripts, styles, data: all readers but the tag-stripped text
};

// The kind of the file called `file_name` (.html and .htm are pages).
[[nodiscard]] FileKind FileKindOf(std::string_view file_name);

// True for the names of the files a site serves that `check` searches in
// folders: pages, scripts, styles and text data.
[[nodiscard]] bool IsCheckedFileName(std::string_view file_name);

// The ways a harvester reads a file. Names are stable: scripts rely on them.
enum class Reader : unsigned char {
  kRaw,            // "raw": the bytes as they are
  kReferences,     // "references": after decoding character references
  kPercent,        // "percent": after decoding %XX
  kScriptEscapes,  // "script-escapes": after decoding \x40, \u0040, \u{40}, \100
  kTagStripped,    // "tag-stripped": the text of the page's elements, hidden ones too
  kCfemail,        // "cfemail": Cloudflare's data-cfemail and email-protection# hex
};
inline constexpr Reader kReaders[] = {Reader::kRaw,         Reader::kReferences,
                                      Reader::kPercent,     Reader::kScriptEscapes,
                                      Reader::kTagStripped, Reader::kCfemail};

[[nodiscard]] std::string_view ReaderName(Reader reader);

// A set of readers.
class Readers {
 public:
  void Add(Reader reader) { bits_ |= Bit(reader); }
  void Add(Readers others) { bits_ |= others.bits_; }
  [[nodiscard]] bool Has(Reader reader) const { return (bits_ & Bit(reader)) != 0; }
  friend bool operator==(const Readers&, const Readers&) = default;

 private:
  static unsigned Bit(Reader reader) { return 1u << static_cast<unsigned>(reader); }
  unsigned bits_ = 0;
};

struct Leak {
  std::size_t offset;  // in the file, where the address's first character or its encoding starts
  LineIndex::Position position;
  std::string address;  // as decoded
  Readers found_by;
};

// TagStrippedText()
//
// The text of `page` as tools that strip tags read it: the text of every
// element in source order, run together across every tag as
// re.sub('<[^>]*>', '', page) does ("a<br>b", "a</p><p>b" read "ab"), hidden
// ones too, scripts, styles, titles, text areas, SVG text and the like
// included; comments and attributes are for the other readers, and what an
// opt-out holds parts the text around it with a line break.
//   TagStrippedText(ParsePage("<p>a<span hidden>b</span>&#64;c</p>")).text == "ab@c"
[[nodiscard]] DecodedText TagStrippedText(const Page& page);

struct LeakReport {
  std::vector<Leak> leaks;
  // Why a page could not be parsed ("nested too deep"), when it could not:
  // what only the parse finds (tag-stripped text) is then missing, and
  // opt-outs are not known, so `leaks` holds what is inside them too.
  std::string refused;
};

// FindLeaks()
//
// Every address that some reader finds in `bytes`, once per place and
// address, in order of offset, with all the readers that found it. In pages,
// nothing inside an element with `data-brezlin-skip` or between
// `<!-- brezlin:off -->` and `<!-- brezlin:on -->` counts. A page in another
// encoding than UTF-8 (SniffEncoding(), encoding.h) is read as its decoded
// text; offsets stay those of `bytes`, columns count its characters. Any
// bytes are taken; a page too deep to parse is read by the other readers only.
//   FindLeaks("<p>anna&#64;example.org</p>", FileKind::kHtml).leaks ==
//       {{3, {1, 4}, "anna@example.org", {references, tag-stripped}}}
[[nodiscard]] LeakReport FindLeaks(std::string_view bytes, FileKind kind);

// FindLeaks() of `text` taken as UTF-8, whatever encoding a page declares.
[[nodiscard]] LeakReport FindLeaksInText(std::string_view text, FileKind kind);

// FindLeaksInText() of an HTML page whose Refusal() (html/page_reader.h)
// the caller has found empty already.
[[nodiscard]] std::vector<Leak> FindLeaksInReadablePage(std::string_view text);

// The same for a page whose ParsePage(bytes) the caller has already.
[[nodiscard]] std::vector<Leak> FindLeaks(std::string_view bytes, const Page& page);

// Whether FindLeaksInText() of `text` as a page may find an address: false
// when no reader of its bytes finds one and no tag could join one, which
// its parse would then not find either; no parse is needed to tell.
[[nodiscard]] bool MayLeak(std::string_view text);

}  // namespace brezlin::pages
