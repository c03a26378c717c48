#include "protect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "address.h"
#include "decode.h"
#include "encoding.h"
#include "obfuscation.h"
#include "sink.h"
#include "utf8.h"

namespace brezlin::pages {
namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
         });
}

// The URL as a browser takes it from an attribute: without surrounding ASCII whitespace.
std::string_view TrimUrl(std::string_view url) {
  constexpr std::string_view kSpace = " \t\n\f\r";
  const std::size_t begin = url.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return url.substr(begin, url.find_last_not_of(kSpace) + 1 - begin);
}

std::string Decoy(std::string_view address) {
  StringSink sink(address.size() * 8);
  AppendDecoyText(address, sink);
  return std::move(sink).Take();
}

std::string ScrambledHref(std::string_view href) {
  StringSink sink(href.size() * 8 + 32);
  sink.Append(kHrefAttribute);
  sink.Append("=\"");
  AppendScrambled(href, sink);
  sink.Append('"');
  return std::move(sink).Take();
}

// Text for an attribute value in double quotes.
std::string EscapedAttribute(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

bool Contains(ByteRange outer, ByteRange inner) {
  return outer.begin <= inner.begin && inner.end <= outer.end;
}

bool Overlaps(ByteRange a, ByteRange b) { return a.begin < b.end && b.begin < a.end; }

// True when `range` cuts `element`: holds part of it but not all of it, nor lies within it.
bool Cuts(ByteRange range, ByteRange element) {
  return Overlaps(range, element) && !Contains(range, element) && !Contains(element, range);
}

// Elements sorted by where they start and by where they end: an element that
// a range cuts starts or ends inside it, so only those are looked at, and
// ranges that do not overlap each other look at each element once in all.
class CutElements {
 public:
  explicit CutElements(const std::vector<ByteRange>& elements)
      : by_begin_(elements), by_end_(elements) {
    std::sort(by_begin_.begin(), by_begin_.end(),
              [](const ByteRange& x, const ByteRange& y) { return x.begin < y.begin; });
    std::sort(by_end_.begin(), by_end_.end(),
              [](const ByteRange& x, const ByteRange& y) { return x.end < y.end; });
  }

  // True when `range` cuts one of the elements.
  [[nodiscard]] bool AnyCutBy(ByteRange range) const {
    auto starts = std::upper_bound(
        by_begin_.begin(), by_begin_.end(), range.begin,
        [](std::size_t offset, const ByteRange& element) { return offset < element.begin; });
    for (; starts != by_begin_.end() && starts->begin < range.end; ++starts) {
      if (Cuts(range, *starts)) return true;
    }
    auto ends = std::upper_bound(
        by_end_.begin(), by_end_.end(), range.begin,
        [](std::size_t offset, const ByteRange& element) { return offset < element.end; });
    for (; ends != by_end_.end() && ends->end < range.end; ++ends) {
      if (Cuts(range, *ends)) return true;
    }
    return false;
  }

 private:
  std::vector<ByteRange> by_begin_;
  std::vector<ByteRange> by_end_;
};

class Protector {
 public:
  Protector(std::string_view bytes, const ProtectOptions& options, ProtectResult& result)
      : bytes_(bytes),
        options_(options),
        result_(result),
        page_(ParsePage(bytes)),
        unbalanced_(page_.unbalanced) {}

  void Run() {
    if (!page_.refused.empty()) {
      result_.refused = page_.refused;
      return;
    }
    LeftAlone();
    Links();
    Text();
    std::sort(result_.findings.begin(), result_.findings.end(),
              [](const Finding& a, const Finding& b) { return a.offset < b.offset; });
    if (edits_.empty()) return;
    if (options_.style == PageStyle::kCsp) HeadScript();
    std::stable_sort(edits_.begin(), edits_.end(),
                     [](const Edit& a, const Edit& b) { return a.source.begin < b.source.begin; });
    Splice();
  }

 private:
  void Note(std::size_t offset, std::string address, std::string note) {
    result_.findings.push_back({offset, std::move(address), std::move(note)});
  }

  void NoteAddresses(const MappedText& text, const std::string& note) {
    if (!MayHoldAddress(text.text)) return;
    for (const AddressSpan span : FindAddresses(text.text)) {
      Note(text.SourceOffset(span.begin), text.text.substr(span.begin, span.end - span.begin),
           note);
    }
  }

  void LeftAlone() {
    for (const LeftAlonePlace& place : page_.left_alone) {
      const std::string note = "left alone in " + DescribePlace(place.kind, place.attribute);
      for (const MappedText& text : place.texts) {
        NoteAddresses(text, note);
        // A percent-encoded address in a URL is an address too.
        if (place.kind == LeftAloneKind::kAttribute && text.text.find('%') != std::string::npos) {
          const std::string decoded = DecodePercent(text.text).text;
          if (decoded == text.text || !MayHoldAddress(decoded)) continue;
          for (const AddressSpan span : FindAddresses(decoded)) {
            const std::string address = decoded.substr(span.begin, span.end - span.begin);
            if (text.text.find(address) == std::string::npos)
              Note(text.source.begin, address, note);
          }
        }
      }
    }
  }

  void Links() {
    for (const Link& link : page_.links) {
      const std::string_view href = TrimUrl(link.href.text);
      const std::size_t at = link.href_attribute.begin;
      if (!StartsWithIgnoringCase(href, "mailto:")) {
        NoteAddresses(link.href, "left alone in the href attribute");
        continue;
      }
      std::vector<std::string> addresses = MailtoAddresses(href);
      if (addresses.empty()) addresses.emplace_back(href);
      std::string note;
      if (link.left_alone) {
        const LeftAlonePlace& place = page_.left_alone[*link.left_alone];
        note = "left alone in " + DescribePlace(place.kind, place.attribute);
      } else if (options_.style == PageStyle::kStrong && link.tag == "a" && !link.after_end_tag) {
        // The inline script finds its link as the element right before it.
        note = "left alone: the link has no end tag for the script to follow";
      }
      for (std::string& address : addresses) Note(at, std::move(address), note);
      if (!note.empty()) continue;
      edits_.push_back({link.href_attribute, ScrambledHref(link.href.text)});
      if (options_.style == PageStyle::kStrong) {
        const std::size_t after = link.after_end_tag.value_or(link.start_tag_end);
        edits_.push_back({{after, after}, std::string(InlineDecoder())});
      }
    }
  }

  void Text() {
    std::string joined;
    std::vector<std::size_t> starts;  // where each run of the stretch starts in `joined`
    for (std::size_t first = 0; first < page_.runs.size();) {
      std::size_t last = first + 1;
      while (last < page_.runs.size() && page_.runs[last].stretch == page_.runs[first].stretch) {
        ++last;
      }
      joined.clear();
      starts.clear();
      for (std::size_t k = first; k < last; ++k) {
        starts.push_back(joined.size());
        joined += page_.runs[k].text.text;
      }
      if (MayHoldAddress(joined)) Stretch(first, joined, starts);
      first = last;
    }
  }

  void Stretch(std::size_t first, const std::string& joined,
               const std::vector<std::size_t>& starts) {
    for (const AddressSpan span : FindAddresses(joined)) {
      const std::string address = joined.substr(span.begin, span.end - span.begin);
      // The runs holding its first and its last byte.
      const auto run_of = [&](std::size_t offset) {
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) -
                                        starts.begin() - 1);
      };
      const std::size_t a = run_of(span.begin);
      const std::size_t z = run_of(span.end - 1);
      const TextRun& head = page_.runs[first + a];
      const TextRun& tail = page_.runs[first + z];
      const ByteRange source{head.text.SourceOffset(span.begin - starts[a]),
                             tail.text.SourceOffset(span.end - starts[z])};
      std::string note = Refusal(first + a, first + z, source);
      if (note.empty()) {
        edits_.push_back({source, Decoy(address)});
      } else if (auto piece = AtSignPiece(first, joined, starts, span)) {
        edits_.push_back(std::move(*piece));
        note.clear();
      }
      Note(source.begin, address, note);
    }
  }

  // For an address split across elements that do not nest: the decoy of the
  // part of it in the run that holds its "@", when that part has text on
  // both sides of the "@". The decoys around the "@" break the address in
  // every reading of the page, whatever stands in the other runs.
  std::optional<Edit> AtSignPiece(std::size_t first, const std::string& joined,
                                  const std::vector<std::size_t>& starts, AddressSpan span) const {
    const std::size_t at = joined.find('@', span.begin);
    const auto run = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) -
                                              starts.begin() - 1);
    const MappedText& text = page_.runs[first + run].text;
    const std::size_t begin = std::max(span.begin, starts[run]);
    const std::size_t end = std::min(span.end, starts[run] + text.text.size());
    if (!text.exact || begin == at || at + 1 == end) return std::nullopt;
    return Edit{{text.SourceOffset(begin - starts[run]), text.SourceOffset(end - starts[run])},
                Decoy(std::string_view(joined).substr(begin, end - begin))};
  }

  // Why the source `span` of an address in runs `a` to `z` cannot be replaced, if it cannot.
  std::string Refusal(std::size_t a, std::size_t z, ByteRange span) const {
    for (std::size_t k = a; k <= z; ++k) {
      if (!page_.runs[k].text.exact)
        return "left alone: its text could not be matched to the source";
    }
    if (a == z) return {};
    const char* kSplit = "left alone: split across elements that do not nest";
    if (page_.runs[a].parent != page_.runs[z].parent) return kSplit;
    if (unbalanced_.AnyCutBy(span)) return kSplit;
    // Links come in source order, their href attributes apart: the first that
    // ends after the span starts is the only one that may overlap it.
    const auto link = std::partition_point(
        page_.links.begin(), page_.links.end(),
        [&span](const Link& link) { return link.href_attribute.end <= span.begin; });
    if (link != page_.links.end() && Overlaps(span, link->href_attribute)) {
      return "left alone: split around a link";
    }
    return {};
  }

  void HeadScript() {
    const std::string tag =
        "<script src=\"" + EscapedAttribute(options_.script_url) + "\" defer></script>";
    if (bytes_.find(tag) != std::string_view::npos) return;
    std::size_t at = page_.head_insertion;
    // Never inside a replaced span.
    for (const Edit& edit : edits_) {
      if (edit.source.begin < at && at < edit.source.end) at = edit.source.begin;
    }
    edits_.push_back({{at, at}, tag});
  }

  void Splice() {
    std::size_t size = bytes_.size();
    std::size_t cursor = 0;
    for (const Edit& edit : edits_) {
      if (edit.source.begin < cursor) continue;  // overlaps one before it: cannot happen
      size += edit.text.size() - edit.source.size();
      cursor = edit.source.end;
      result_.edits.push_back(edit);
    }
    result_.output.reserve(size);
    cursor = 0;
    for (const Edit& edit : result_.edits) {
      result_.output.append(bytes_.substr(cursor, edit.source.begin - cursor));
      result_.output.append(edit.text);
      cursor = edit.source.end;
    }
    result_.output.append(bytes_.substr(cursor));
  }

  std::string_view bytes_;
  const ProtectOptions& options_;
  ProtectResult& result_;
  const Page page_;
  const CutElements unbalanced_;
  std::vector<Edit> edits_;
};

// Protects `text`, which is UTF-8 (a byte order mark is skipped).
void ProtectUtf8(std::string_view text, const ProtectOptions& options, ProtectResult& result) {
  if (MayHoldCandidate(text)) Protector(text, options, result).Run();
}

// `text` written with ASCII only, every other character as a reference,
// which any ASCII-compatible encoding reads back as that character.
std::string AsciiOnly(std::string_view text) {
  std::string ascii;
  ascii.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedCodePoint decoded = DecodeUtf8(text.substr(i));
    if (decoded.code_point < 0x80) {
      ascii += static_cast<char>(decoded.code_point);
    } else {
      char reference[16];
      std::snprintf(reference, sizeof reference, "&#x%X;",
                    static_cast<unsigned>(decoded.code_point));
      ascii += reference;
    }
    i += decoded.length;
  }
  return ascii;
}

std::string Spliced(std::string_view text, const std::vector<Edit>& edits) {
  std::string out;
  std::size_t cursor = 0;
  for (const Edit& edit : edits) {
    out.append(text.substr(cursor, edit.source.begin - cursor));
    out.append(edit.text);
    cursor = edit.source.end;
  }
  out.append(text.substr(cursor));
  return out;
}

// Protects a page in another encoding through its text decoded to UTF-8:
// edits are mapped back to the page's bytes and written in ASCII. Pages in
// encodings where ASCII bytes may be part of other characters only get
// their addresses listed.
void ProtectDecoded(std::string_view page, const SniffedEncoding& encoding,
                    const ProtectOptions& options, ProtectResult& result) {
  // Every candidate is ASCII, and ASCII in such text is the same byte in the page.
  const bool ascii_compatible = encoding.encoding.kind == EncodingKind::kAsciiCompatible;
  if (ascii_compatible && !MayHoldCandidate(page)) return;
  const std::string name(encoding.encoding.name);
  const std::optional<DecodedText> decoded = DecodePage(page, encoding);
  if (!decoded) {
    result.refused = "is in " + name + ", which this system's iconv cannot convert";
    return;
  }
  ProtectResult inner;
  ProtectUtf8(decoded->text, options, inner);
  if (!inner.refused.empty()) {
    result.refused = std::move(inner.refused);
    return;
  }
  const LineIndex lines(decoded->text);
  for (Finding& finding : inner.findings) {
    finding.position = lines.At(finding.offset);
    finding.offset = PageOffset(*decoded, finding.offset, page.size());
  }
  result.findings = std::move(inner.findings);
  const auto leave_all = [&](const std::string& note) {
    for (Finding& finding : result.findings) {
      if (finding.note.empty()) finding.note = note;
    }
  };
  if (!ascii_compatible) {
    leave_all("left alone: pages in " + name + " are not rewritten");
    return;
  }
  if (inner.edits.empty()) return;
  std::vector<Edit> in_text;  // the edits as the decoded text reads them
  for (const Edit& edit : inner.edits) {
    std::string ascii = AsciiOnly(edit.text);
    in_text.push_back({edit.source, ascii});
    result.edits.push_back({{PageOffset(*decoded, edit.source.begin, page.size()),
                             PageOffset(*decoded, edit.source.end, page.size())},
                            std::move(ascii)});
  }
  result.output = Spliced(page, result.edits);
  // The encoding must read the new page as the text we meant, character for
  // character; else it stays as it was.
  const std::optional<DecodedText> check = DecodePage(result.output, encoding);
  if (!check || check->text != Spliced(decoded->text, in_text)) {
    result.edits.clear();
    result.output.clear();
    leave_all("left alone: " + name + " would not read the change as written");
  }
}

}  // namespace

ProtectResult Protect(std::string_view page, const ProtectOptions& options) {
  ProtectResult result;
  const SniffedEncoding encoding = SniffEncoding(page);
  const bool units = encoding.encoding.name.starts_with("UTF-16");
  if (page.find('\0') != std::string_view::npos && !units) {
    result.refused = "holds a NUL byte: not an HTML page";
  } else if (encoding.encoding.kind == EncodingKind::kUtf8) {
    ProtectUtf8(page, options, result);
    if (!result.findings.empty()) {
      const LineIndex lines(page);
      for (Finding& finding : result.findings) finding.position = lines.At(finding.offset);
    }
  } else {
    ProtectDecoded(page, encoding, options, result);
  }
  if (result.edits.empty()) result.output = std::string(page);
  return result;
}

std::optional<std::string> ScriptUrlProblem(std::string_view url) {
  if (url.empty()) return "the script URL is empty";
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      return "the script URL may not hold spaces or control characters";
    }
  }
  return std::nullopt;
}

std::vector<std::string> MailtoAddresses(std::string_view url) {
  url = TrimUrl(url);
  if (!StartsWithIgnoringCase(url, "mailto:")) return {};
  url.remove_prefix(7);
  url = url.substr(0, url.find('?'));
  std::vector<std::string> addresses;
  const std::string decoded = DecodePercent(url).text;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view one = TrimUrl(rest.substr(0, comma));
    if (!one.empty()) addresses.emplace_back(one);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return addresses;
}

}  // namespace brezlin::pages
