#include "protect/protect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <span>
#include <utility>

#include "check/leaks.h"
#include "html/page_reader.h"
#include "html/tag_scan.h"
#include "obfuscation.h"
#include "protect/page_policy.h"
#include "reveal.h"
#include "sink.h"
#include "text/address.h"
#include "text/decode.h"
#include "text/encoding.h"
#include "utf8.h"

namespace brezlin::pages {
namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
         });
}

// Whether a mailto: URL may stand in `text`: "mailto" as StartsWithMailto()
// reads it, or a numeric character reference, which could spell one of its
// letters.
bool MayHoldMailto(std::string_view text) {
  constexpr std::string_view kDigits = "0123456789abcdefABCDEFxX";
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if ((c == 'm' || c == 'M') && StartsWithMailto(text.substr(at))) return true;
    if (c != '&' || !text.substr(at + 1).starts_with('#')) continue;
    const std::size_t end = std::min(text.find_first_not_of(kDigits, at + 2), text.size());
    const std::string decoded = DecodeReferences(text.substr(at, end + 1 - at)).text;
    if (!decoded.empty() &&
        std::string_view("mailtoMAILTO").find(decoded[0]) != std::string_view::npos)
      return true;
  }
  return false;
}

// `url` as the URL parser reads it from an attribute: without the C0 controls
// and spaces around it, and without any tab or newline.
std::string ParsedUrl(std::string_view url) {
  const auto surrounding = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  const auto begin = std::find_if_not(url.begin(), url.end(), surrounding);
  const auto end = std::find_if_not(url.rbegin(), std::make_reverse_iterator(begin), surrounding);
  std::string parsed;
  std::copy_if(begin, end.base(), std::back_inserter(parsed),
               [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
  return parsed;
}

bool IsMailto(std::string_view url) { return StartsWithIgnoringCase(ParsedUrl(url), "mailto:"); }

std::string_view TrimAsciiWhitespace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\f\r";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) + 1 - begin);
}

std::string Decoy(std::string_view address, DecoyEdges edges) {
  StringSink sink(address.size() * 8 + 64);
  AppendDecoyText(address, sink, edges);
  return std::move(sink).Take();
}

std::string RevealMarkup(std::string_view address, DecoyEdges edges) {
  StringSink sink(address.size() * 14 + 96);
  WriteRevealMarkup(address, {}, sink, edges);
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

// Offsets through a list of edits (in order, never overlapping) applied to
// a text, both ways, each by a search rather than a walk along the list: a
// page may have an edit for every address.
class EditShifts {
 public:
  explicit EditShifts(const std::vector<Edit>& edits) : edits_(edits) {
    shifts_.reserve(edits.size() + 1);
    shifts_.push_back(0);
    for (const Edit& edit : edits) {
      // Where the edit ends its reach (see Through()) and starts in the output.
      ends_.push_back(edit.source.size() == 0 ? edit.source.begin : edit.source.end);
      outputs_.push_back(Shifted(edit.source.begin, shifts_.back()));
      shifts_.push_back(shifts_.back() + static_cast<std::ptrdiff_t>(edit.text.size()) -
                        static_cast<std::ptrdiff_t>(edit.source.size()));
    }
  }

  // Where byte `offset` of the text stands once the edits are applied; an
  // offset inside a replaced range goes to where the edit starts, and the
  // byte where an insertion stands comes after what it inserts.
  [[nodiscard]] std::size_t Through(std::size_t offset) const {
    const auto k = static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), offset) -
                                            ends_.begin());
    if (k < edits_.size() && offset > edits_[k].source.begin) offset = edits_[k].source.begin;
    return Shifted(offset, shifts_[k]);
  }

  // Where byte `offset` of the edited text came from: the start of the edit
  // that wrote it, or the same byte of the text.
  [[nodiscard]] std::size_t Back(std::size_t offset) const {
    const auto k = static_cast<std::size_t>(
        std::upper_bound(outputs_.begin(), outputs_.end(), offset) - outputs_.begin());
    if (k > 0 && offset < outputs_[k - 1] + edits_[k - 1].text.size()) {
      return edits_[k - 1].source.begin;
    }
    return Shifted(offset, -shifts_[k]);
  }

 private:
  static std::size_t Shifted(std::size_t offset, std::ptrdiff_t shift) {
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset) + shift);
  }

  const std::vector<Edit>& edits_;
  std::vector<std::size_t> ends_;
  std::vector<std::size_t> outputs_;
  std::vector<std::ptrdiff_t> shifts_;  // shifts_[k]: what the edits before k add
};

// Why a whole page, after its byte order mark, is not parsed at all, as
// ParsePage() decides it: the parts it sets aside do not count.
std::string PageRefusal(std::string_view page) {
  return FindRefusals(page.substr(page.starts_with("\xEF\xBB\xBF") ? 3 : 0)).refused;
}

class Protector {
 public:
  Protector(std::string_view bytes, const ProtectOptions& options, ProtectResult& result)
      : bytes_(bytes), options_(options), result_(result), page_(ParsePage(bytes)) {}
  // One segment of a page read in pieces, with what the whole page decided.
  Protector(std::string_view bytes, const ProtectOptions& options, ProtectResult& result, Page page,
            const SegmentPlan& plan)
      : bytes_(bytes), options_(options), result_(result), page_(std::move(page)), plan_(&plan) {}

  // Refusal() of result.output, once Run() made edits to a whole page.
  const std::string& OutputRefusal() const { return output_refusal_; }

  void Run() {
    if (page_.refused == kTooManyAttributes || page_.refused == kMisreadForeignName) {
      // Not parsed: what the other readers find is listed, the page stays.
      for (const Leak& leak : FindLeaks(bytes_, FileKind::kHtml).leaks) {
        Note(leak.offset, leak.address, "left alone: " + page_.refused);
      }
      return;
    }
    if (!page_.refused.empty()) {
      result_.refused = page_.refused;
      return;
    }
    LeftAlone();
    Links();
    Text();
    if (!edits_.empty() && !ChooseHead()) {
      edits_.clear();
      for (Finding& finding : result_.findings) {
        if (finding.note.empty()) {
          finding.note = "left alone: the page's Content-Security-Policy blocks " +
                         std::string(options_.style == PageStyle::kCsp
                                         ? "the script and stylesheet it would link"
                                         : "both inline scripts and styles and the files it "
                                           "would link instead");
        }
      }
    }
    if (!edits_.empty()) {
      HeadElements();
      // An insertion goes before a replacement that starts where it stands.
      std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
        return a.source.begin != b.source.begin ? a.source.begin < b.source.begin
                                                : a.source.end < b.source.end;
      });
      Splice();
    }
    // Protect() asks it of the output; asked here, the re-check need not.
    if (!result_.edits.empty() && plan_ == nullptr) {
      output_refusal_ = PageRefusal(result_.output);
    }
    ListWhatHarvestersRead();
    std::stable_sort(result_.findings.begin(), result_.findings.end(),
                     [](const Finding& a, const Finding& b) { return a.offset < b.offset; });
  }

 private:
  // Lists `address`, whose source starts at `offset` and ends at `end`.
  void Note(std::size_t offset, std::string address, std::string note,
            std::optional<std::size_t> end = std::nullopt) {
    ranges_.push_back({offset, std::max(end.value_or(offset + 1), offset + 1)});
    result_.findings.push_back({offset, std::move(address), std::move(note)});
  }

  void NoteAddresses(const MappedText& text, const std::string& note) {
    if (!MayHoldAddress(text.text)) return;
    for (const AddressSpan span : FindAddresses(text.text)) {
      Note(text.SourceOffset(span.begin), text.text.substr(span.begin, span.end - span.begin), note,
           text.SourceOffset(span.end));
    }
  }

  void LeftAlone() {
    for (const LeftAlonePlace& place : page_.left_alone) {
      // A part set aside (UnreadPart) is listed as check reads its bytes.
      if (place.kind == LeftAloneKind::kRepaired && !place.attribute.empty()) {
        const std::string_view part = bytes_.substr(place.source.begin, place.source.size());
        for (const Leak& leak : FindLeaksInText(part, FileKind::kText).leaks) {
          Note(place.source.begin + leak.offset, leak.address, "left alone: " + place.attribute,
               place.source.begin + leak.offset + 1);
        }
        continue;
      }
      const std::string note = place.kind == LeftAloneKind::kRepaired
                                   ? "left alone: " + DescribePlace(place.kind, place.attribute)
                                   : "left alone in " + DescribePlace(place.kind, place.attribute);
      for (const MappedText& text : place.texts) {
        NoteAddresses(text, note);
        // A percent-encoded address in a URL is an address too.
        if (place.kind == LeftAloneKind::kAttribute && text.text.find('%') != std::string::npos) {
          const std::string decoded = DecodePercent(text.text).text;
          if (decoded == text.text || !MayHoldAddress(decoded)) continue;
          for (const AddressSpan span : FindAddresses(decoded)) {
            const std::string address = decoded.substr(span.begin, span.end - span.begin);
            if (text.text.find(address) == std::string::npos)
              Note(text.source.begin, address, note, text.source.end);
          }
        }
      }
    }
  }

  // True when the link's start tag may write href again after the one it has.
  bool HasSecondHref(const Link& link) const {
    if (link.start_tag_end <= link.href_attribute.end) return false;
    const std::string_view rest =
        bytes_.substr(link.href_attribute.end, link.start_tag_end - link.href_attribute.end);
    for (std::size_t at = 0; at + 4 <= rest.size(); ++at) {
      if (StartsWithIgnoringCase(rest.substr(at), "href")) return true;
    }
    return false;
  }

  // Whether `place` is a style or script element that protect put in the
  // page, which the page script takes out: text on either side of it reads
  // as one, as it did before it was there.
  static bool IsOurs(const LeftAlonePlace& place) {
    if (place.texts.empty()) return false;
    const std::string_view text = Trim(place.texts.front().text);
    if (place.kind == LeftAloneKind::kStyle)
      return text.starts_with(PageStylesheet().substr(0, 14));
    if (place.kind != LeftAloneKind::kScript) return false;
    for (const std::string_view script : {PageScript(), RevealScript()}) {
      if (text.starts_with(script.substr(0, script.find('\n')))) return true;
    }
    return false;
  }

  void Links() {
    for (const Link& link : page_.links) {
      const std::string href = ParsedUrl(link.href.text);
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
      } else if (HasSecondHref(link)) {
        // The parser ignores a repeated attribute; without the first, the second would count.
        note = "left alone: its start tag has a second href";
      }
      for (std::string& address : addresses) {
        Note(at, std::move(address), note, link.href_attribute.end);
      }
      if (!note.empty()) continue;
      edits_.push_back({link.href_attribute, ScrambledHref(link.href.text)});
    }
  }

  // Addresses in text. A tool that strips tags runs together text that only
  // tags part ("jan@example<br>.com"), so the text is searched in segments:
  // runs in source order with nothing but tags between them. In a segment,
  // each address found in its text, in the text of each of its stretches
  // (as browsers join it) and in each single text node (one address may end
  // where the next begins, "<b>bob@example.com</b>anna@example.org").
  void Text() {
    // Text a rewrite cannot change, and opt-outs, stand between segments.
    std::vector<std::size_t> apart;
    for (const LeftAlonePlace& place : page_.left_alone) {
      if (place.kind == LeftAloneKind::kComment || place.kind == LeftAloneKind::kAttribute ||
          IsOurs(place)) {
        continue;
      }
      for (const MappedText& text : place.texts) apart.push_back(text.source.begin);
    }
    for (const ByteRange& opt_out : page_.opt_outs) apart.push_back(opt_out.begin);
    std::sort(apart.begin(), apart.end());
    const auto joins = [&](const TextRun& before, const TextRun& after) {
      if (after.text.source.begin < before.text.source.end) return false;
      const auto next = std::lower_bound(apart.begin(), apart.end(), before.text.source.end);
      return next == apart.end() || *next >= after.text.source.begin;
    };
    Stretch segment;
    for (std::size_t first = 0; first < page_.runs.size();) {
      std::size_t last = first + 1;
      while (last < page_.runs.size() && joins(page_.runs[last - 1], page_.runs[last])) ++last;
      segment.joined.clear();
      segment.runs.clear();
      segment.starts.clear();
      segment.decoys.clear();
      segment.stretches.clear();
      for (std::size_t k = first; k < last; ++k) {
        const TextRun& run = page_.runs[k];
        if (k == first || run.stretch != page_.runs[k - 1].stretch) {
          segment.stretches.push_back(segment.joined.size());
        }
        if (run.decoy) {
          segment.decoys.push_back(segment.joined.size());
          continue;
        }
        segment.runs.push_back(k);
        segment.starts.push_back(segment.joined.size());
        segment.joined += run.text.text;
      }
      if (MayHoldAddress(segment.joined)) ProtectStretch(segment);
      first = last;
    }
  }

  struct Stretch {
    std::string joined;                  // the text of its runs, decoys left out
    std::vector<std::size_t> runs;       // the page's runs that make it up
    std::vector<std::size_t> starts;     // where each of them starts in `joined`
    std::vector<std::size_t> decoys;     // where a decoy of ours stands in `joined`
    std::vector<std::size_t> stretches;  // where each stretch starts in `joined`
  };

  void ProtectStretch(const Stretch& segment) {
    std::vector<AddressSpan> spans;
    // Each stretch on its own, then the segment: an address found only
    // across stretches is protected in each piece; one that overlaps an
    // address of a stretch needs no more than that one's breakers.
    for (std::size_t i = 0; i < segment.stretches.size(); ++i) {
      const std::size_t begin = segment.stretches[i];
      const std::size_t end =
          i + 1 < segment.stretches.size() ? segment.stretches[i + 1] : segment.joined.size();
      const std::string_view text = std::string_view(segment.joined).substr(begin, end - begin);
      if (!MayHoldAddress(text)) continue;
      for (const AddressSpan span : FindAddresses(text)) {
        spans.push_back({begin + span.begin, begin + span.end});
      }
    }
    if (segment.runs.size() > 1) {
      for (std::size_t i = 0; i < segment.runs.size(); ++i) {
        const std::string& text = page_.runs[segment.runs[i]].text.text;
        if (!MayHoldAddress(text)) continue;
        for (const AddressSpan span : FindAddresses(text)) {
          spans.push_back({segment.starts[i] + span.begin, segment.starts[i] + span.end});
        }
      }
    }
    const auto by_begin = [](AddressSpan a, AddressSpan b) {
      return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    };
    std::sort(spans.begin(), spans.end(), by_begin);
    if (segment.stretches.size() > 1) {
      // The farthest end among the first i + 1 spans, to tell overlaps by search.
      std::vector<std::size_t> farthest(spans.size());
      for (std::size_t i = 0; i < spans.size(); ++i) {
        farthest[i] = std::max(spans[i].end, i > 0 ? farthest[i - 1] : 0);
      }
      const std::size_t within = spans.size();
      for (const AddressSpan span : FindAddresses(segment.joined)) {
        const auto before = std::lower_bound(
            spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(within), span.end,
            [](AddressSpan other, std::size_t end) { return other.begin < end; });
        const auto count = static_cast<std::size_t>(before - spans.begin());
        if (count == 0 || farthest[count - 1] <= span.begin) spans.push_back(span);
      }
      std::sort(spans.begin(), spans.end(), by_begin);
    }
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
    // Overlapping addresses are protected as one.
    for (std::size_t i = 0; i < spans.size();) {
      AddressSpan group = spans[i];
      std::size_t j = i + 1;
      while (j < spans.size() && spans[j].begin < group.end)
        group.end = std::max(group.end, spans[j++].end);
      ProtectGroup(segment, group, std::span(spans).subspan(i, j - i));
      i = j;
    }
  }

  // The index in stretch.runs of the run that holds byte `offset` of the joined text.
  static std::size_t RunAt(const Stretch& stretch, std::size_t offset) {
    return static_cast<std::size_t>(
        std::upper_bound(stretch.starts.begin(), stretch.starts.end(), offset) -
        stretch.starts.begin() - 1);
  }

  void ProtectGroup(const Stretch& stretch, AddressSpan group, std::span<const AddressSpan> spans) {
    // A decoy of ours in it or at its edge: protected on an earlier run.
    const auto decoy = std::lower_bound(stretch.decoys.begin(), stretch.decoys.end(), group.begin);
    if (decoy != stretch.decoys.end() && *decoy <= group.end) return;

    const std::size_t a = RunAt(stretch, group.begin);
    const std::size_t z = RunAt(stretch, group.end - 1);
    std::string note;
    for (std::size_t i = a; i <= z && note.empty(); ++i) {
      const TextRun& run = page_.runs[stretch.runs[i]];
      if (!run.text.exact) note = "left alone: its text could not be matched to the source";
      if (run.moved) note = "left alone: the parser moves its text out of the table it stands in";
    }
    for (const AddressSpan span : spans) {
      const std::size_t i = RunAt(stretch, span.begin);
      const std::size_t last = RunAt(stretch, span.end - 1);
      const MappedText& text = page_.runs[stretch.runs[i]].text;
      Note(text.SourceOffset(span.begin - stretch.starts[i]),
           stretch.joined.substr(span.begin, span.end - span.begin), note,
           page_.runs[stretch.runs[last]].text.SourceOffset(span.end - stretch.starts[last]));
    }
    if (!note.empty()) return;

    // Each text node's piece of it on its own: elements inside an address stay.
    const std::string_view joined = stretch.joined;
    const auto neighbour = [&](std::size_t at, bool inside) {
      if (at >= joined.size()) return Neighbour::kNone;
      if (joined[at] == '@') return Neighbour::kAtSign;
      if (inside) return Neighbour::kText;
      // Text outside that an address could run on into ("x@y.org?z@w.org"
      // left alone): breakers keep the decoys from joining it.
      return IsAddressByte(joined[at]) ? Neighbour::kAtSign : Neighbour::kNone;
    };
    for (std::size_t i = a; i <= z; ++i) {
      const MappedText& text = page_.runs[stretch.runs[i]].text;
      const std::size_t start = stretch.starts[i];
      const std::size_t begin = std::max(group.begin, start);
      const std::size_t end = std::min(group.end, start + text.text.size());
      if (begin >= end) continue;
      DecoyEdges edges;
      edges.before = begin == 0 ? Neighbour::kNone : neighbour(begin - 1, begin > group.begin);
      edges.after = neighbour(end, end < group.end);
      std::string decoy = a == z && Reveals() && !InMailLink(text.source.begin)
                              ? RevealMarkup(joined.substr(begin, end - begin), edges)
                              : Decoy(joined.substr(begin, end - begin), edges);
      // A piece too short for a decoy is left as it was.
      if (decoy.find(kDecoyElement) == std::string::npos) continue;
      const std::size_t from = text.SourceOffset(begin - start);
      // After a "<" of the page's text ("<&#98;@..."), a letter written as
      // itself would open a tag: it goes as a reference.
      const unsigned char first = decoy.empty() ? 0 : static_cast<unsigned char>(decoy[0]);
      if (from > 0 && bytes_[from - 1] == '<' &&
          ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '!' ||
           first == '/' || first == '?')) {
        decoy.replace(0, 1, "&#" + std::to_string(first) + ";");
      }
      edits_.push_back({{from, text.SourceOffset(end - start)}, std::move(decoy)});
    }
  }

  [[nodiscard]] bool Reveals() const {
    return options_.style == PageStyle::kReveal || options_.style == PageStyle::kRevealCsp;
  }

  // True when `offset` is inside a mail link this run protects: that link
  // itself becomes the reveal control, so its text gets no control of its own.
  bool InMailLink(std::size_t offset) {
    if (mail_links_.empty() && !page_.links.empty()) {
      for (const Link& link : page_.links) {
        if (link.after_end_tag && IsMailto(link.href.text)) {
          mail_links_.push_back({link.start_tag_end, *link.after_end_tag});
        }
      }
      mail_links_.push_back({bytes_.size() + 1, bytes_.size() + 1});  // computed once
      // In the tree's order, which text moved out of a table can make other than the source's.
      std::sort(mail_links_.begin(), mail_links_.end(),
                [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
    }
    const auto after =
        std::upper_bound(mail_links_.begin(), mail_links_.end(), offset,
                         [](std::size_t at, const ByteRange& range) { return at < range.begin; });
    return after != mail_links_.begin() && offset < std::prev(after)->end;
  }

  // Whether a line break at `at` follows the start tag of a pre, listing or
  // textarea, whose first line break the parser drops.
  bool AfterDroppedLineBreakTag(std::size_t at) const {
    if (at == 0 || bytes_[at - 1] != '>' || at >= bytes_.size() ||
        (bytes_[at] != '\n' && !bytes_.substr(at).starts_with("\r\n"))) {
      return false;
    }
    const std::size_t open = bytes_.rfind('<', at - 1);
    if (open == std::string_view::npos) return false;
    std::size_t end = open + 1;
    while (end < at && IsAsciiLetter(bytes_[end])) ++end;
    const std::string_view name = bytes_.substr(open + 1, end - open - 1);
    for (const std::string_view dropping : {"pre", "listing", "textarea"}) {
      if (name.size() == dropping.size() &&
          std::equal(name.begin(), name.end(), dropping.begin(),
                     [](char a, char b) { return (a | 0x20) == b; })) {
        return true;
      }
    }
    return false;
  }

  // Whether the page holds `element` before `at` already (one protected
  // before, then given a new address ahead of the old ones).
  bool PageHolds(std::string_view element, std::size_t at) const {
    return (plan_ != nullptr && plan_->page_holds(element)) ||
           bytes_.substr(0, at).find(element) != std::string_view::npos;
  }

  // Whether the page gets inline elements or links our files, as its style
  // asks and its own policy allows; false when the policy allows neither.
  bool ChooseHead() {
    std::vector<std::string> policies = page_.content_security_policies;
    policies.insert(policies.end(), options_.header_policies.begin(),
                    options_.header_policies.end());
    const PagePolicy policy(policies);
    const bool files_allowed = policy.AllowsFiles(options_.script_url, options_.stylesheet_url);
    files_ = options_.style == PageStyle::kCsp || options_.style == PageStyle::kRevealCsp;
    if (!files_ && !policy.AllowsInline()) {
      // The inline elements would be blocked; the same script as files may not.
      files_ = true;
    }
    result_.links_page_files = files_ && files_allowed;
    return !files_ || files_allowed;
  }

  // What a changed page needs: the rule that hides the decoys and the script
  // that restores the page, each once, just before the page's first change.
  // Nothing before that waits for them, so that a page can stream, and the
  // script restores what follows as the parser adds it. A change inside a
  // start tag (a link's href) has them before that tag.
  void HeadElements() {
    if (plan_ != nullptr && !plan_->add_head) return;
    std::size_t at = std::string_view::npos;
    for (const Edit& edit : edits_) at = std::min(at, edit.source.begin);
    for (const Link& link : page_.links) {
      if (link.start_tag_begin < at && at < link.start_tag_end) {
        at = link.start_tag_begin;
        break;
      }
    }
    // At the start of the text it is in, so that the text stays one node
    // once our elements are gone; after the line break a <pre> drops.
    for (const TextRun& run : page_.runs) {
      if (run.text.source.begin < at && at < run.text.source.end) {
        at = run.text.source.begin;
        if (AfterDroppedLineBreakTag(at)) at += bytes_.substr(at).starts_with("\r\n") ? 2 : 1;
        break;
      }
    }
    std::string elements;
    if (!files_) {
      const bool reveal = Reveals();
      for (const std::string_view element :
           {reveal ? PageInlineRevealStylesheet() : PageInlineStylesheet(),
            reveal ? InlineRevealScript() : InlinePageScript()}) {
        if (!PageHolds(element, at)) elements += element;
      }
    } else {
      const auto linked = FileElements(options_, page_.base_href.value_or(""));
      if (!linked) {
        // The files would be looked for elsewhere: no change is any use.
        edits_.clear();
        result_.links_page_files = false;
        for (Finding& finding : result_.findings) {
          if (finding.note.empty()) {
            finding.note =
                "left alone: its <base href> sends browsers elsewhere for the files protect "
                "links (--script-url and --stylesheet-url can name them)";
          }
        }
        return;
      }
      for (const std::string& element : *linked) {
        if (!PageHolds(element, at)) elements += element;
      }
    }
    if (elements.empty()) return;
    // Never between the CR and LF of a line break: the parser reads the pair
    // as one LF, and each alone as another (text moved out of a table may
    // start at its LF, as gumbo has it).
    if (at > 0 && at < bytes_.size() && bytes_[at - 1] == '\r' && bytes_[at] == '\n') --at;
    // Never inside a replaced span.
    for (const Edit& edit : edits_) {
      if (edit.source.begin < at && at < edit.source.end) at = edit.source.begin;
    }
    edits_.push_back({{at, at}, std::move(elements)});
  }

  // Every address that check's harvester model reads in the output and that
  // no left-alone finding covers, listed: a place no reading of the page
  // above covers (text the parser drops, an unterminated attribute, escapes
  // in text, ...) is still reported. What check reads is matched to what was
  // listed by its place, not its spelling ("mailto:?to=a@b.org" was encoded,
  // though check reads "a@b.org" in the page as written). A page without
  // edits is its own output, and its parse serves.
  void ListWhatHarvestersRead() {
    const bool changed = !result_.edits.empty();
    const std::vector<Leak> leaks = [&] {
      if (!changed) return FindLeaks(bytes_, page_);
      if (plan_ != nullptr) return plan_->read_output(result_.output);
      if (output_refusal_.empty()) return FindLeaksInReadablePage(result_.output);
      return FindLeaksInText(result_.output, FileKind::kHtml).leaks;
    }();
    // Left-alone places by start, with the farthest end so far, so that the
    // search for those holding an offset stops early.
    struct Listed {
      ByteRange range;
      std::size_t farthest;
      std::size_t finding;
    };
    std::vector<Listed> listed;
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
      if (!result_.findings[i].note.empty()) {
        listed.push_back({ranges_[i], 0, i});
      }
    }
    std::sort(listed.begin(), listed.end(),
              [](const Listed& a, const Listed& b) { return a.range.begin < b.range.begin; });
    for (std::size_t i = 0; i < listed.size(); ++i) {
      listed[i].farthest = std::max(listed[i].range.end, i > 0 ? listed[i - 1].farthest : 0);
    }
    const std::size_t noted = result_.findings.size();
    const EditShifts shifts(result_.edits);
    for (const Leak& leak : leaks) {
      const std::size_t offset = changed ? shifts.Back(leak.offset) : leak.offset;
      // Listed when a listed place starts there, or holds it and its address.
      auto at = std::upper_bound(
          listed.begin(), listed.end(), offset,
          [](std::size_t where, const Listed& place) { return where < place.range.begin; });
      bool found = false;
      while (!found && at != listed.begin() && (at - 1)->farthest > offset) {
        --at;
        found = offset < at->range.end &&
                (at->range.begin == offset ||
                 result_.findings[at->finding].address.find(leak.address) != std::string::npos);
      }
      if (found) continue;
      std::string note = "left alone: a harvester reads it (found by:";
      for (const Reader reader : kReaders) {
        if (leak.found_by.Has(reader)) note += " " + std::string(ReaderName(reader));
      }
      Note(offset, leak.address, note + ")");
      result_.findings.back().output_offset = leak.offset;
    }
    for (std::size_t i = 0; i < noted; ++i) {
      result_.findings[i].output_offset = shifts.Through(result_.findings[i].offset);
    }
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
  const SegmentPlan* plan_ = nullptr;  // for a segment
  std::vector<Edit> edits_;
  std::vector<ByteRange> mail_links_;  // in document order; see InMailLink()
  std::vector<ByteRange> ranges_;      // where each of result_.findings stands in the input
  bool files_ = false;                 // the head links our files rather than holding them inline
  std::string output_refusal_;         // Refusal() of the output, for a whole page with edits
};

// Protects `text`, which is UTF-8 (a byte order mark is skipped). A page
// without a mail link or an address that check could read has nothing to
// protect or list ("@media" in a stylesheet is common), so it is not parsed.
// `output_refusal` gets Refusal() of the output where there are edits.
void ProtectUtf8(std::string_view text, const ProtectOptions& options, ProtectResult& result,
                 std::string* output_refusal = nullptr) {
  if (MayHoldCandidate(text) && (MayHoldMailto(text) || MayLeak(text))) {
    Protector protector(text, options, result);
    protector.Run();
    if (output_refusal != nullptr) *output_refusal = protector.OutputRefusal();
  }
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
  std::vector<std::size_t> in_text_offsets;
  for (Finding& finding : inner.findings) {
    in_text_offsets.push_back(finding.offset);
    finding.position = lines.At(finding.offset);
    finding.offset = PageOffset(*decoded, finding.offset, page.size());
  }
  result.findings = std::move(inner.findings);
  result.links_page_files = inner.links_page_files;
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
    return;
  }
  // Places in the output as check reads it: decoded, columns in characters.
  const LineIndex output_lines(check->text);
  const EditShifts page_shifts(result.edits);
  const EditShifts text_shifts(in_text);
  for (std::size_t i = 0; i < result.findings.size(); ++i) {
    Finding& finding = result.findings[i];
    finding.output_offset = page_shifts.Through(finding.offset);
    finding.output_position = output_lines.At(text_shifts.Through(in_text_offsets[i]));
  }
}

bool SameEncoding(const SniffedEncoding& a, const SniffedEncoding& b) {
  return a.encoding.name == b.encoding.name && a.bom_size == b.bom_size && a.declared == b.declared;
}

}  // namespace

std::optional<std::string> UrlUnderBase(std::string_view url, std::string_view base) {
  const auto has_scheme = [](std::string_view u) {
    const std::size_t colon = u.find(':');
    if (colon == std::string_view::npos || colon == 0 || !IsAsciiLetter(u[0])) return false;
    return std::all_of(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(colon),
                       [](char c) { return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; });
  };
  base = Trim(base);
  if (base.empty() || has_scheme(url) || url.starts_with("//")) return std::string(url);
  const bool base_elsewhere = has_scheme(base) || base.starts_with("//");
  if (url.starts_with('/')) {
    if (base_elsewhere) return std::nullopt;
    return std::string(url);
  }
  if (base_elsewhere || base.starts_with('/')) return std::nullopt;
  // A relative base: up from each folder it names.
  base = base.substr(0, std::min(base.find_first_of("?#"), base.size()));
  base = base.substr(0, base.rfind('/') == std::string_view::npos ? 0 : base.rfind('/') + 1);
  std::string up;
  while (!base.empty()) {
    const std::size_t slash = base.find('/');
    const std::string_view folder = base.substr(0, slash);
    base.remove_prefix(slash + 1);
    if (folder == "..") return std::nullopt;
    if (!folder.empty() && folder != ".") up += "../";
  }
  return up + std::string(url);
}

std::optional<std::vector<std::string>> FileElements(const ProtectOptions& options,
                                                     std::string_view base_href) {
  const auto script = UrlUnderBase(options.script_url, base_href);
  const auto stylesheet = UrlUnderBase(options.stylesheet_url, base_href);
  if (!script || !stylesheet) return std::nullopt;
  return std::vector<std::string>{
      "<link rel=\"stylesheet\" href=\"" + EscapedAttribute(*stylesheet) + "\">",
      "<script src=\"" + EscapedAttribute(*script) + "\"></script>"};
}

ProtectResult Protect(std::string_view page, const ProtectOptions& options) {
  ProtectResult result;
  const SniffedEncoding encoding = ServedEncoding(page, options.charset);
  const bool units = encoding.encoding.name.starts_with("UTF-16");
  std::optional<std::string> output_refusal;  // where protecting found it already
  if (page.find('\0') != std::string_view::npos && !units) {
    result.refused = "holds a NUL byte: not an HTML page";
  } else if (encoding.encoding.kind == EncodingKind::kUtf8) {
    ProtectUtf8(page, options, result, &output_refusal.emplace());
    if (!result.findings.empty()) {
      const LineIndex lines(page);
      for (Finding& finding : result.findings) finding.position = lines.At(finding.offset);
    }
    if (!result.edits.empty()) {
      const LineIndex lines(result.output);
      for (Finding& finding : result.findings) {
        finding.output_position = lines.At(finding.output_offset);
      }
    }
  } else {
    ProtectDecoded(page, encoding, options, result);
  }
  const auto leave_page = [&result](std::string_view why) {
    result.edits.clear();
    result.output.clear();
    result.links_page_files = false;
    for (Finding& finding : result.findings) {
      if (finding.note.empty()) finding.note = "left alone: " + std::string(why);
    }
  };
  // Without a byte order mark or a declaration, browsers guess the
  // encoding of bytes that are not UTF-8 from the bytes themselves, and
  // what we add would change their guess.
  if (!result.edits.empty() && encoding.encoding.kind == EncodingKind::kUtf8 &&
      encoding.bom_size == 0 && !encoding.declared && !IsValidUtf8(page)) {
    leave_page("the page declares no encoding and is not UTF-8, so browsers guess it");
  }
  // What we add to the head could push the page's <meta charset> out of the
  // bytes a browser looks at for it, and the page would read as another
  // encoding: such a page stays as it is.
  if (!result.edits.empty() &&
      !SameEncoding(ServedEncoding(result.output, options.charset), encoding)) {
    leave_page("what protect adds would move the page's encoding declaration");
  }
  // Our elements nest one level deeper than the text they stand in: a page
  // at the limit would come out too deep to be read again, by us included.
  if (!result.edits.empty() && !output_refusal) {
    output_refusal = PageRefusal(result.output);
  }
  if (!result.edits.empty() && !output_refusal->empty()) {
    leave_page("protected, its elements would nest too deep to read");
  }
  if (result.edits.empty()) {
    result.output = std::string(page);
    result.links_page_files = false;
    for (Finding& finding : result.findings) {
      finding.output_offset = finding.offset;
      finding.output_position = finding.position;
    }
  }
  return result;
}

ProtectResult ProtectSegment(std::string_view segment, Page page, const ProtectOptions& options,
                             const SegmentPlan& plan) {
  ProtectResult result;
  page.content_security_policies = plan.content_security_policies;
  page.base_href = plan.base_href;
  Protector(segment, options, result, std::move(page), plan).Run();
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
  const std::string parsed = ParsedUrl(url);
  if (!StartsWithIgnoringCase(parsed, "mailto:")) return {};
  std::string_view to(parsed);
  to.remove_prefix(7);
  to = to.substr(0, to.find('?'));
  std::vector<std::string> addresses;
  const std::string decoded = DecodePercent(to).text;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view one = TrimAsciiWhitespace(rest.substr(0, comma));
    if (!one.empty()) addresses.emplace_back(one);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return addresses;
}

}  // namespace brezlin::pages
