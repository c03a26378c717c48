#include "leaks.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "address.h"
#include "decode.h"
#include "file_tree.h"
#include "html_page.h"

namespace brezlin::pages {
namespace {

// The page's text as tools that strip tags read it: the text of elements run
// together, hidden ones too, a line break between stretches of inline text.
// What a rewrite leaves alone but such tools still show (a title, a
// textarea, SVG text, ...) comes after it, each text on a line of its own;
// scripts, styles, comments and attributes are for the other readers.
DecodedText TagStrippedText(const Page& page) {
  DecodedText out;
  const auto append = [&out](const MappedText& text) {
    for (std::size_t i = 0; i < text.text.size(); ++i) {
      out.Append(text.text[i], text.SourceOffset(i));
    }
  };
  const auto end_line = [&out](std::size_t from) { out.Append('\n', from); };
  for (std::size_t i = 0; i < page.runs.size(); ++i) {
    const TextRun& run = page.runs[i];
    if (i > 0 && page.runs[i - 1].stretch != run.stretch) end_line(run.text.source.begin);
    append(run.text);
  }
  for (const LeftAlonePlace& place : page.left_alone) {
    switch (place.kind) {
      case LeftAloneKind::kScript:
      case LeftAloneKind::kStyle:
      case LeftAloneKind::kComment:
      case LeftAloneKind::kAttribute:
        break;
      default:
        for (const MappedText& text : place.texts) {
          end_line(text.source.begin);
          append(text);
        }
    }
  }
  return out;
}

bool Contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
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
  std::vector<Leak> Take(const std::vector<ByteRange>& opt_outs = {}) && {
    std::erase_if(found_, [&](const Leak& leak) {
      return std::any_of(opt_outs.begin(), opt_outs.end(), [&](const ByteRange& range) {
        return leak.offset >= range.begin && leak.offset < range.end;
      });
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
    return std::move(found).Take();
  }
  const Page page = ParsePage(bytes);
  found.Search(TagStrippedText(page), Reader::kTagStripped);
  return std::move(found).Take(page.opt_outs);
}

}  // namespace brezlin::pages
