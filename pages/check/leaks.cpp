#include "check/leaks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <experimental/simd>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "html/page.h"
#include "html/page_reader.h"
#include "site/file_tree.h"
#include "text/address.h"
#include "text/decode.h"
#include "text/encoding.h"
#include "utf8.h"

namespace brezlin::pages {
namespace {

// As many bytes as one vector register holds.
using Block = std::experimental::native_simd<unsigned char>;
constexpr std::size_t kBlockSize = Block::size();

// True when one of the kBlockSize bytes at the start of `bytes` is "@", "&",
// "%", "\\" or the "-" of Cloudflare's markers: one test for all five, as
// memchr does it for one.
bool MayHoldStart(std::string_view bytes) {
  const Block block(reinterpret_cast<const unsigned char*>(bytes.data()),
                    std::experimental::element_aligned);
  const auto is = [&block](char c) { return block == static_cast<unsigned char>(c); };
  return std::experimental::any_of(is('@') || is('&') || is('%') || is('\\') || is('-'));
}

// True where an "@" or an encoding of one may start: "@", "&#", "&commat;",
// "%40", "\x40", "\u0040", "\u{40}", "\100".
bool MayStartAt(std::string_view bytes, std::size_t at) {
  static constexpr auto kStarts = [] {
    std::array<bool, 256> starts{};
    for (const char c : std::string_view("@&%\\")) starts[static_cast<unsigned char>(c)] = true;
    return starts;
  }();
  if (!kStarts[static_cast<unsigned char>(bytes[at])]) [[likely]]
    return false;
  const std::string_view next = bytes.substr(at + 1, 2);
  switch (bytes[at]) {
    case '@':
      return true;
    case '&':
      return next.starts_with('#') || next.starts_with('c');
    case '%':
      return next == "40";
    case '\\':
      return next.starts_with('x') || next.starts_with('u') || next.starts_with('1');
    default:
      return false;
  }
}

// A byte that an address, or an encoding of one of its characters, may hold.
bool IsWindowByte(char c) { return IsAddressByte(c) || c == ';' || c == '\\'; }

// True when the "-" at `dash` is that of "data-cfemail=" or
// "email-protection#".
bool IsCfemailDash(std::string_view bytes, std::size_t dash) {
  return (dash >= 4 && bytes.substr(dash - 4).starts_with("data-cfemail=")) ||
         (dash >= 5 && bytes.substr(dash - 5).starts_with("email-protection#"));
}

struct Candidates {
  std::vector<ByteRange> windows;
  bool cfemail = false;  // a marker of Cloudflare's encoding is there
};

// FindCandidates()
//
// The stretches of `bytes` around every possible "@" that hold only bytes an
// address or its encodings may hold. Every address that a decoder of the
// bytes themselves finds lies whole in one of them, and decoding a window
// alone reads it as decoding the whole input does. In the same pass, whether
// Cloudflare's encoding may be there.
Candidates FindCandidates(std::string_view bytes) {
  Candidates found;
  std::vector<ByteRange>& windows = found.windows;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // A block at a time while none of its bytes can start anything.
    while (at + kBlockSize <= bytes.size() && !MayHoldStart(bytes.substr(at, kBlockSize))) {
      at += kBlockSize;
    }
    if (at >= bytes.size()) break;
    if (bytes[at] == '-') found.cfemail = found.cfemail || IsCfemailDash(bytes, at);
    if (!MayStartAt(bytes, at)) continue;
    // A line break after a backslash continues a script string, so it joins.
    const auto continues = [&](std::size_t i) {
      return bytes[i] == '\n' && i > 0 && bytes[i - 1] == '\\';
    };
    std::size_t begin = at;
    while (begin > 0 && (IsWindowByte(bytes[begin - 1]) || continues(begin - 1))) --begin;
    // Past further "@"s, so that windows never meet and a window ends where
    // every address through it ends.
    std::size_t end = at + 1;
    while (end < bytes.size() &&
           (IsWindowByte(bytes[end]) || bytes[end] == '@' || continues(end))) {
      ++end;
    }
    windows.push_back({begin, end});
    // The window may run through a marker ("x@data-cfemail=") that the loop
    // now steps over.
    for (std::size_t i = at + 1; i < end && !found.cfemail; ++i) {
      found.cfemail = bytes[i] == '-' && IsCfemailDash(bytes, i);
    }
    at = end - 1;
  }
  return found;
}

// True for a byte the parser reads as U+FFFD, which counts as a letter: a
// control character other than white space.
bool ParsedAsReplacement(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\f' && byte != '\r') ||
         byte == 0x7F;
}

// The byte of text right before `begin`, or npos at the start; nullopt next
// to a tag. Where a tag ends is never certain from its end alone (a ">" may
// stand in a quoted value, a comment may hold what looks like a tag), so a
// tag always may join: the page is then parsed, which is always right.
std::optional<std::size_t> TextBefore(std::string_view bytes, std::size_t begin) {
  if (begin == 0) return std::string_view::npos;
  if (bytes[begin - 1] == '>') return std::nullopt;
  return begin - 1;
}

// The byte of text at `end`, or npos at the end; nullopt at a tag.
std::optional<std::size_t> TextAfter(std::string_view bytes, std::size_t end) {
  if (end >= bytes.size()) return std::string_view::npos;
  if (bytes[end] == '<') return std::nullopt;
  return end;
}

// TagsMayJoin()
//
// Whether stripping the tags around `window`, whose text is `decoded` once
// references are decoded, could make an address of an "@" in it that reaches
// past the window: an "@" with a local part before it and a domain after it,
// where one of the two may lie across a tag. True when unsure: this only
// decides whether a page needs parsing.
bool TagsMayJoin(std::string_view bytes, ByteRange window, std::string_view decoded) {
  if (decoded.find('@') == std::string_view::npos) return false;
  const std::optional<std::size_t> before = TextBefore(bytes, window.begin);
  const std::optional<std::size_t> after = TextAfter(bytes, window.end);
  // Unclear tags may join anything; a ";" or "\\" may end a reference or an
  // escape, so it counts as going on.
  const bool goes_on_before =
      !before || (*before != std::string_view::npos &&
                  (IsWindowByte(bytes[*before]) || ParsedAsReplacement(bytes[*before])));
  bool goes_on_after = !after;
  bool domain_after = !after;
  if (after && *after != std::string_view::npos) {
    const std::string_view next = bytes.substr(*after, 32);
    const char first = next.starts_with('&') ? DecodeReferences(next).text.front() : next.front();
    goes_on_after = IsAddressByte(first) || ParsedAsReplacement(first);
    domain_after = IsDomainLabelByte(first) || ParsedAsReplacement(first);
  }
  if (!goes_on_before && !goes_on_after) return false;
  for (std::size_t at = decoded.find('@'); at != std::string_view::npos;
       at = decoded.find('@', at + 1)) {
    const bool local = at > 0 ? IsAddressByte(decoded[at - 1]) : goes_on_before;
    const bool domain = at + 1 < decoded.size() ? IsDomainLabelByte(decoded[at + 1]) : domain_after;
    if (local && domain) return true;
  }
  return false;
}

class Collector {
 public:
  explicit Collector(std::string_view bytes) : bytes_(bytes) {}

  // Adds what FindAddresses() finds in `view`, whose byte i comes from
  // `offset + source[i]` (from `offset + i` when `source` is null).
  void Search(std::string_view view, const std::vector<std::size_t>* source, std::size_t offset,
              Reader reader) {
    for (const AddressSpan span : FindAddresses(view)) {
      Add(offset + (source ? (*source)[span.begin] : span.begin),
          view.substr(span.begin, span.end - span.begin), reader);
    }
  }
  void Search(const DecodedText& view, std::size_t offset, Reader reader) {
    Search(view.text, &view.source, offset, reader);
  }

  // Runs the readers of the bytes themselves over `window` of the input.
  // Where a decoder would change nothing, it finds what raw finds. Returns
  // the window with references decoded, as a parser reads it.
  std::string SearchWindow(ByteRange window) {
    const std::string_view text = bytes_.substr(window.begin, window.size());
    const std::size_t raw_begin = found_.size();
    Search(text, nullptr, window.begin, Reader::kRaw);
    const std::size_t raw_end = found_.size();
    // The raw findings count for it too, as Take() would merge them.
    const auto same_as_raw = [&](Reader reader) {
      for (std::size_t i = raw_begin; i < raw_end; ++i) found_[i].found_by.Add(reader);
    };
    std::string parsed;
    if (text.find('&') != std::string_view::npos) {
      DecodedText decoded = DecodeReferences(text);
      Search(decoded, window.begin, Reader::kReferences);
      parsed = std::move(decoded.text);
    } else {
      same_as_raw(Reader::kReferences);
      parsed = text;
    }
    if (text.find('%') != std::string_view::npos) {
      Search(DecodePercent(text), window.begin, Reader::kPercent);
    } else {
      same_as_raw(Reader::kPercent);
    }
    if (text.find('\\') != std::string_view::npos) {
      Search(DecodeScriptEscapes(text), window.begin, Reader::kScriptEscapes);
    } else {
      same_as_raw(Reader::kScriptEscapes);
    }
    return parsed;
  }

  [[nodiscard]] bool Empty() const { return found_.empty(); }

  // The findings merged per place and address, in order, outside `opt_outs`.
  std::vector<Leak> Take(std::vector<ByteRange> opt_outs = {}) && {
    // Opt-outs by start, each reaching as far as the farthest one so far, so
    // that one search tells whether an offset is inside any of them.
    std::sort(opt_outs.begin(), opt_outs.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < opt_outs.size(); ++i) {
      opt_outs[i].end = std::max(opt_outs[i].end, opt_outs[i - 1].end);
    }
    std::erase_if(found_, [&opt_outs](const Leak& leak) {
      const auto after = std::upper_bound(
          opt_outs.begin(), opt_outs.end(), leak.offset,
          [](std::size_t offset, const ByteRange& range) { return offset < range.begin; });
      return after != opt_outs.begin() && leak.offset < (after - 1)->end;
    });
    std::sort(found_.begin(), found_.end(), [](const Leak& a, const Leak& b) {
      return std::tie(a.offset, a.address) < std::tie(b.offset, b.address);
    });
    std::vector<Leak> merged;
    std::optional<LineIndex> lines;
    for (Leak& leak : found_) {
      if (!merged.empty() && merged.back().offset == leak.offset &&
          merged.back().address == leak.address) {
        merged.back().found_by.Add(leak.found_by);
        continue;
      }
      if (!lines) lines.emplace(bytes_);
      leak.position = lines->At(leak.offset);
      merged.push_back(std::move(leak));
    }
    return merged;
  }

 private:
  static Readers ReadersOf(Reader reader) {
    Readers readers;
    readers.Add(reader);
    return readers;
  }
  void Add(std::size_t offset, std::string_view address, Reader reader) {
    found_.push_back({offset, {}, std::string(address), ReadersOf(reader)});
  }

  std::string_view bytes_;
  std::vector<Leak> found_;
};

}  // namespace

namespace {

// One piece of the tag-stripped text: a text of the page, or the line break
// that an opt-out leaves between two.
struct StrippedPiece {
  const MappedText* text;  // null for a line break
  std::size_t source;      // where a line break stands

  [[nodiscard]] std::string_view Bytes() const {
    return text != nullptr ? std::string_view(text->text) : std::string_view("\n");
  }
  [[nodiscard]] std::size_t SourceOffset(std::size_t i) const {
    return text != nullptr ? text->SourceOffset(i) : source;
  }
};

// The pieces TagStrippedText() runs together, in order.
std::vector<StrippedPiece> StrippedPieces(const Page& page) {
  // Every text of the page in source order, as a regex that drops "<...>"
  // reads it; comments and attributes are for the other readers.
  std::vector<const MappedText*> texts;
  texts.reserve(page.runs.size());
  for (const TextRun& run : page.runs) texts.push_back(&run.text);
  for (const LeftAlonePlace& place : page.left_alone) {
    if (place.kind == LeftAloneKind::kComment || place.kind == LeftAloneKind::kAttribute) continue;
    for (const MappedText& text : place.texts) texts.push_back(&text);
  }
  std::stable_sort(texts.begin(), texts.end(), [](const MappedText* a, const MappedText* b) {
    return a->source.begin < b->source.begin;
  });
  // What an opt-out holds is not ours to read: it parts the text around it.
  std::vector<std::size_t> opt_outs;
  for (const ByteRange& opt_out : page.opt_outs) opt_outs.push_back(opt_out.begin);
  std::sort(opt_outs.begin(), opt_outs.end());
  std::vector<StrippedPiece> pieces;
  pieces.reserve(texts.size());
  bool written = false;
  std::size_t previous_end = 0;
  for (const MappedText* text : texts) {
    const auto next = std::lower_bound(opt_outs.begin(), opt_outs.end(), previous_end);
    if (written && next != opt_outs.end() && *next < text->source.begin) {
      pieces.push_back({nullptr, text->source.begin});
    }
    pieces.push_back({text, 0});
    written = written || !text->text.empty();
    previous_end = std::max(previous_end, text->source.end);
  }
  return pieces;
}

// A byte that may stand in an address or be its "@": a run of other bytes
// parts the text into pieces no address crosses.
bool JoinsAddress(char c) { return c == '@' || IsAddressByte(c); }

}  // namespace

DecodedText TagStrippedText(const Page& page) {
  DecodedText out;
  for (const StrippedPiece& piece : StrippedPieces(page)) {
    const std::string_view bytes = piece.Bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) out.Append(bytes[i], piece.SourceOffset(i));
  }
  return out;
}

FileKind FileKindOf(std::string_view file_name) {
  return HasExtension(file_name, {".html", ".htm"}) ? FileKind::kHtml : FileKind::kText;
}

bool IsCheckedFileName(std::string_view file_name) {
  return HasExtension(file_name,
                      {".html", ".htm", ".js", ".css", ".json", ".xml", ".txt", ".md", ".svg"});
}

std::string_view ReaderName(Reader reader) {
  constexpr std::string_view kNames[] = {"raw",          "references", "percent", "script-escapes",
                                         "tag-stripped", "cfemail"};
  return kNames[static_cast<std::size_t>(reader)];
}

namespace {

// Adds what the readers of the bytes themselves find in UTF-8 `bytes`;
// true when a page's parse could find more (tags may join an address, or
// the parser reads a byte near an "@" as a letter).
bool SearchBytes(std::string_view bytes, FileKind kind, Collector& found) {
  bool needs_parse = false;
  const Candidates candidates = FindCandidates(bytes);
  for (const ByteRange window : candidates.windows) {
    const std::string parsed = found.SearchWindow(window);
    // The parser reads ill-formed UTF-8 and controls as U+FFFD, a letter.
    needs_parse = needs_parse || (kind == FileKind::kHtml &&
                                  (TagsMayJoin(bytes, window, parsed) || !IsValidUtf8(parsed) ||
                                   std::any_of(parsed.begin(), parsed.end(), ParsedAsReplacement)));
  }
  if (candidates.cfemail) {
    found.Search(DecodeCfemail(bytes), 0, Reader::kCfemail);
  }
  return needs_parse;
}

// What FindAddresses() finds in TagStrippedText(page), given its texts in
// order, as the fast reader hands them on or as a page's lists hold them.
// An address lies in one run of bytes that JoinsAddress(), and
// FindAddresses() reads such a run alone as it reads it in the whole text:
// only the run at the end of the texts so far waits for the next text, and
// each run that holds an "@" becomes a window to search, so a page's text is
// never copied whole.
class StrippedSearch final : public PageTexts {
 public:
  void Text(MappedText&& text) override {
    kept_.push_back(std::make_unique<MappedText>(std::move(text)));
    Add(kept_.back()->text, 0, kept_.back().get());
    // Kept only while the run goes on.
    if (run_.empty()) kept_.pop_back();
  }
  // A text that outlives the search.
  void LastingText(const MappedText& text) { Add(text.text, 0, &text); }
  void VerbatimText(std::string_view text, std::size_t source) override {
    Add(text, source, nullptr);
  }
  // The line break TagStrippedText() puts after an opt-out.
  void OptOut() override { break_pending_ = true; }

  // Once the page is read to its end.
  void SearchAll(Collector& found) {
    Close();
    for (const DecodedText& window : windows_) found.Search(window, 0, Reader::kTagStripped);
  }

 private:
  // Part of a text: its own bytes, or, for a mapped text, its bytes from
  // `from` on.
  struct Part {
    std::string_view text;
    std::size_t source;        // where a verbatim part starts
    const MappedText* mapped;  // null for a verbatim part
    std::size_t from;

    [[nodiscard]] std::size_t SourceOffset(std::size_t i) const {
      return mapped != nullptr ? mapped->SourceOffset(from + i) : source + i;
    }
  };

  void Add(std::string_view text, std::size_t source, const MappedText* mapped) {
    if (break_pending_) {
      if (written_) Close();
      break_pending_ = false;
    }
    if (text.empty()) return;
    written_ = true;
    const auto part = [&](std::size_t begin, std::size_t end) {
      return Part{text.substr(begin, end - begin), source + begin, mapped, begin};
    };
    std::size_t prefix = 0;
    while (prefix < text.size() && JoinsAddress(text[prefix])) ++prefix;
    Extend(part(0, prefix));
    if (prefix == text.size()) return;
    Close();
    std::size_t suffix = text.size();
    while (JoinsAddress(text[suffix - 1])) --suffix;
    // Runs that this text holds whole.
    for (std::size_t at = text.find('@', prefix); at < suffix; at = text.find('@', at)) {
      std::size_t begin = at;
      while (JoinsAddress(text[begin - 1])) --begin;
      std::size_t end = at + 1;
      while (JoinsAddress(text[end])) ++end;
      Extend(part(begin, end));
      Close();
      at = end;
    }
    Extend(part(suffix, text.size()));
  }

  void Extend(const Part& part) {
    if (part.text.empty()) return;
    at_ = at_ || part.text.find('@') != std::string_view::npos;
    run_.push_back(part);
  }

  // The run ends here.
  void Close() {
    if (at_) {
      DecodedText window;
      for (const Part& part : run_) {
        for (std::size_t i = 0; i < part.text.size(); ++i) {
          window.Append(part.text[i], part.SourceOffset(i));
        }
      }
      windows_.push_back(std::move(window));
    }
    at_ = false;
    run_.clear();
    // Every mapped text but the last one given ended inside the run.
    if (kept_.size() > 1) kept_.erase(kept_.begin(), kept_.end() - 1);
  }

  std::vector<Part> run_;
  bool at_ = false;  // the run holds an "@"
  std::vector<std::unique_ptr<MappedText>> kept_;
  std::vector<DecodedText> windows_;
  bool written_ = false;
  bool break_pending_ = false;
};

// Adds what FindAddresses() finds in TagStrippedText(page).
void SearchTagStripped(const Page& page, Collector& found) {
  StrippedSearch search;
  for (const StrippedPiece& piece : StrippedPieces(page)) {
    if (piece.text == nullptr) {
      search.OptOut();  // its line break
    } else {
      search.LastingText(*piece.text);
    }
  }
  search.SearchAll(found);
}
// FindLeaks() of UTF-8 bytes, with the page's parse when the caller has it
// already, or knowing that it is not too deep to parse.
LeakReport FindLeaksInUtf8(std::string_view bytes, FileKind kind, const Page* parsed,
                           bool nesting_checked = false) {
  Collector found(bytes);
  const bool needs_parse = SearchBytes(bytes, kind, found);
  // The parse only labels what was found, finds what tags split and drops
  // what was opted out; most pages need none of that.
  if (kind != FileKind::kHtml || (!needs_parse && found.Empty())) {
    return {std::move(found).Take(), {}};
  }
  if (parsed != nullptr) {
    SearchTagStripped(*parsed, found);
    return {std::move(found).Take(parsed->opt_outs), {}};
  }
  // ParsePage(), with the texts read as the fast reader meets them.
  static const PageReader reader = ChosenPageReader();
  if (reader != PageReader::kTree) {
    StrippedSearch search;
    if (const std::optional<Page> page = ParsePageFast(bytes, nullptr, &search, nesting_checked)) {
      if (!page->refused.empty()) return {std::move(found).Take(), page->refused};
      search.SearchAll(found);
      return {std::move(found).Take(page->opt_outs), {}};
    }
  }
  const Page page = reader == PageReader::kFast ? UnsurePage(bytes) : ParsePageWithTree(bytes);
  if (!page.refused.empty()) return {std::move(found).Take(), page.refused};
  SearchTagStripped(page, found);
  return {std::move(found).Take(page.opt_outs), {}};
}

// Two places of the decoded text can start in one character of the page (a
// reference that decodes to a character the page held as several code
// units): one finding a place and address, with every reader that found it.
void MergeSamePlace(std::vector<Leak>& leaks) {
  std::stable_sort(leaks.begin(), leaks.end(), [](const Leak& a, const Leak& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.address < b.address;
  });
  std::vector<Leak> merged;
  for (Leak& leak : leaks) {
    if (!merged.empty() && merged.back().offset == leak.offset &&
        merged.back().address == leak.address) {
      merged.back().found_by.Add(leak.found_by);
    } else {
      merged.push_back(std::move(leak));
    }
  }
  leaks = std::move(merged);
}

}  // namespace

LeakReport FindLeaks(std::string_view bytes, FileKind kind) {
  // Harvesters read a page in another encoding as its text, like browsers.
  if (kind == FileKind::kHtml) {
    if (const SniffedEncoding encoding = SniffEncoding(bytes);
        encoding.encoding.kind != EncodingKind::kUtf8) {
      if (const std::optional<DecodedText> decoded = DecodePage(bytes, encoding)) {
        LeakReport report = FindLeaksInUtf8(decoded->text, kind, nullptr);
        for (Leak& leak : report.leaks)
          leak.offset = PageOffset(*decoded, leak.offset, bytes.size());
        MergeSamePlace(report.leaks);
        return report;
      }
    }
  }
  return FindLeaksInUtf8(bytes, kind, nullptr);
}

LeakReport FindLeaksInText(std::string_view text, FileKind kind) {
  return FindLeaksInUtf8(text, kind, nullptr);
}

std::vector<Leak> FindLeaksInReadablePage(std::string_view text) {
  return FindLeaksInUtf8(text, FileKind::kHtml, nullptr, true).leaks;
}

std::vector<Leak> FindLeaks(std::string_view bytes, const Page& page) {
  return FindLeaksInUtf8(bytes, FileKind::kHtml, &page).leaks;
}

bool MayLeak(std::string_view text) {
  Collector found(text);
  return SearchBytes(text, FileKind::kHtml, found) || !found.Empty();
}

}  // namespace brezlin::pages
