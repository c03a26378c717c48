#include "leaks.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "address.h"
#include "decode.h"
#include "file_tree.h"
#include "utf8.h"

namespace brezlin::pages {
namespace {

struct ByteRange {
  std::size_t begin;
  std::size_t end;
};

// What the parser tells about a page.
struct PageReading {
  DecodedText text;                 // the tag-stripped text, references decoded
  std::vector<ByteRange> opt_outs;  // where nothing counts
};

PageReading ReadPage(std::string_view html) {
  (void)html;
  return {};
}

bool Contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

// Where a line ends at `text[at]`, the length of the line end; else 0.
std::size_t LineEndLength(std::string_view text, std::size_t at) {
  if (text[at] == '\n') return 1;
  if (text[at] != '\r') return 0;
  return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
}

// The position of `to`, counting on from `from` at `position`.
TextPosition Advance(std::string_view text, std::size_t from, TextPosition position,
                     std::size_t to) {
  to = std::min(to, text.size());
  while (from < to) {
    if (const std::size_t line_end = LineEndLength(text, from)) {
      from += line_end;
      position = {position.line + 1, 1};
    } else {
      from += DecodeUtf8(text.substr(from)).length;
      if (from <= to) ++position.column;
    }
  }
  return position;
}

class Collector {
 public:
  explicit Collector(std::string_view bytes) : bytes_(bytes) {}

  // Adds what FindAddresses() finds in `view`, whose bytes come from `source`
  // (the same offsets when null).
  void Search(std::string_view view, const std::vector<std::size_t>* source, Reader reader) {
    for (const AddressSpan span : FindAddresses(view)) {
      const std::size_t offset = source ? (*source)[span.begin] : span.begin;
      Add(offset, view.substr(span.begin, span.end - span.begin), reader);
    }
  }
  void Search(const DecodedText& view, Reader reader) { Search(view.text, &view.source, reader); }

  // Every reader that sees the raw bytes unchanged finds what raw finds.
  void SameAsRaw(Reader reader) {
    const std::size_t raw_count = found_.size();
    for (std::size_t i = 0; i < raw_count; ++i) {
      if (found_[i].found_by.Has(Reader::kRaw)) {
        Readers readers;
        readers.Add(reader);
        found_.push_back({found_[i].offset, {}, found_[i].address, readers});
      }
    }
  }

  [[nodiscard]] bool Empty() const { return found_.empty(); }

  // The findings merged per place and address, in order, outside `opt_outs`.
  std::vector<Leak> Take(const std::vector<ByteRange>& opt_outs) && {
    std::erase_if(found_, [&](const Leak& leak) {
      return std::any_of(opt_outs.begin(), opt_outs.end(), [&](const ByteRange& range) {
        return leak.offset >= range.begin && leak.offset < range.end;
      });
    });
    std::sort(found_.begin(), found_.end(), [](const Leak& a, const Leak& b) {
      return std::tie(a.offset, a.address) < std::tie(b.offset, b.address);
    });
    std::vector<Leak> merged;
    std::size_t counted = 0;
    TextPosition position{1, 1};
    for (Leak& leak : found_) {
      if (!merged.empty() && merged.back().offset == leak.offset &&
          merged.back().address == leak.address) {
        merged.back().found_by.Add(leak.found_by);
        continue;
      }
      position = Advance(bytes_, counted, position, leak.offset);
      counted = leak.offset;
      leak.position = position;
      merged.push_back(std::move(leak));
    }
    return merged;
  }

 private:
  void Add(std::size_t offset, std::string_view address, Reader reader) {
    Readers readers;
    readers.Add(reader);
    found_.push_back({offset, {}, std::string(address), readers});
  }

  std::string_view bytes_;
  std::vector<Leak> found_;
};

}  // namespace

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

TextPosition PositionAt(std::string_view text, std::size_t offset) {
  return Advance(text, 0, {1, 1}, offset);
}

std::vector<Leak> FindLeaks(std::string_view bytes, FileKind kind) {
  Collector found(bytes);
  // Each reader runs only where its input could hold an "@" once decoded;
  // where it would change nothing, it finds what the raw bytes hold.
  const bool has_at = Contains(bytes, "@");
  if (has_at) found.Search(bytes, nullptr, Reader::kRaw);

  const bool references_may_read = has_at || Contains(bytes, "&#") || Contains(bytes, "&commat;");
  if (!Contains(bytes, "&")) {
    found.SameAsRaw(Reader::kReferences);
  } else if (references_may_read) {
    found.Search(DecodeReferences(bytes), Reader::kReferences);
  }

  if (!Contains(bytes, "%")) {
    found.SameAsRaw(Reader::kPercent);
  } else if (has_at || Contains(bytes, "%40")) {
    found.Search(DecodePercent(bytes), Reader::kPercent);
  }

  if (!Contains(bytes, "\\")) {
    found.SameAsRaw(Reader::kScriptEscapes);
  } else if (has_at || Contains(bytes, "\\x40") || Contains(bytes, "\\u0040") ||
             Contains(bytes, "\\u{") || Contains(bytes, "\\100")) {
    found.Search(DecodeScriptEscapes(bytes), Reader::kScriptEscapes);
  }

  if (Contains(bytes, "data-cfemail=") || Contains(bytes, "email-protection#")) {
    found.Search(DecodeCfemail(bytes), Reader::kCfemail);
  }

  if (kind != FileKind::kHtml || (!references_may_read && found.Empty())) {
    return std::move(found).Take({});
  }
  const PageReading page = ReadPage(bytes);
  found.Search(page.text, Reader::kTagStripped);
  return std::move(found).Take(page.opt_outs);
}

}  // namespace brezlin::pages
