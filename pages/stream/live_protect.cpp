#include "stream/live_protect.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "html/page.h"
#include "html/page_reader.h"
#include "obfuscation.h"
#include "reveal.h"
#include "stream/cuts.h"
#include "text/encoding.h"

namespace brezlin::pages {

LiveOptions ChosenLiveOptions() {
  LiveOptions options;
  if (const auto segment = ChosenSegment()) options.segment = *segment;
  return options;
}

namespace {

// A browser looks this far into a page for its <meta charset>.
constexpr std::size_t kPrescan = 1024;

std::string Size(std::size_t bytes) {
  return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB"
                                    : std::to_string(bytes) + " bytes";
}

}  // namespace

class LiveProtector::State {
 public:
  State(const ProtectOptions& options, const LiveOptions& live,
        std::function<void(std::vector<Finding>&&)> found)
      : options_(options), live_(live), found_(std::move(found)) {
    for (const std::string_view inline_element :
         {PageInlineStylesheet(), InlinePageScript(), PageInlineRevealStylesheet(),
          InlineRevealScript()}) {
      ours_.emplace_back(inline_element);
    }
    seen_.assign(ours_.size(), false);
  }

  void Feed(std::string_view bytes, std::string& ready) {
    if (mode_ == Mode::kDone || bytes.empty()) return;
    total_ += bytes.size();
    if (keeping_whole_) {
      if (total_ <= live_.window) {
        whole_ += bytes;
      } else {
        keeping_whole_ = false;
        if (mode_ == Mode::kHolding) {
          PassRest(HoldingWhy(), std::string_view(whole_).substr(at_), ready);
          whole_ = std::string();
          Pass(bytes, ready);
          return;
        }
        whole_ = std::string();
        sent_ = std::string();
      }
    }
    switch (mode_) {
      case Mode::kSniffing:
        pending_ += bytes;
        if (EncodingKnown()) Decide(ready);
        if (mode_ == Mode::kSegments && pending_.size() >= next_try_) Cut(ready);
        return;
      case Mode::kSegments:
        pending_ += bytes;
        if (pending_.size() >= next_try_) Cut(ready);
        return;
      case Mode::kHolding:
        return;  // in whole_
      case Mode::kPassing:
        Pass(bytes, ready);
        return;
      case Mode::kDone:
        return;
    }
  }

  void Flush(std::string& ready) {
    if (mode_ == Mode::kSniffing && EncodingKnown()) Decide(ready);
    if (mode_ == Mode::kSegments) Cut(ready);
  }

  void Finish(std::string& ready) {
    if (mode_ == Mode::kSniffing) Decide(ready);
    if (mode_ == Mode::kSegments && output_in_step_ && !MayHoldCandidate(pending_) &&
        pending_.find('\0') == std::string::npos) {
      // Nothing changed so far and nothing to protect in the rest: it goes
      // unread, as protect leaves a page without candidates unread (most
      // pages a server sends, whole in the first segment). A NUL byte still
      // makes it no page, as for protect.
      Give(pending_, pending_, ready);
      pending_.clear();
    } else if (mode_ == Mode::kSegments) {
      SegmentReader::Segment read = Read(pending_, /*last=*/true);
      if (read.outcome == SegmentReader::Outcome::kPage) {
        Segment(pending_, std::move(read), /*last=*/true, ready);
        pending_.clear();
      } else {
        Unsure(read, ready);
      }
    }
    if (mode_ == Mode::kHolding) TreeFinish(ready);
    if (mode_ == Mode::kPassing) ListPassed(/*last=*/true);
    mode_ = Mode::kDone;
  }

  // A caller's limit: the rest as it came.
  void PassOn(std::string why, std::string& ready) {
    switch (mode_) {
      case Mode::kSniffing:
      case Mode::kSegments:
        PassRest(std::move(why), pending_, ready);
        return;
      case Mode::kHolding:
        PassRest(std::move(why), std::string_view(whole_).substr(at_), ready);
        whole_ = std::string();
        return;
      case Mode::kPassing:
      case Mode::kDone:
        return;
    }
  }

  std::string passed;
  bool refused = false;
  bool changed = false;
  bool links_page_files = false;

 private:
  enum class Mode {
    kSniffing,  // waiting for the bytes that tell the encoding
    kSegments,  // the fast reader, a segment at a time
    kHolding,   // the fast reader is unsure: the page waits whole for the tree
    kPassing,   // the rest goes as it came
    kDone,
  };

  // Whether what waits tells the encoding: a charset the server names (once
  // a byte order mark, which outranks it, can no longer come), or as many
  // bytes as a browser looks at for a declaration.
  bool EncodingKnown() const {
    return pending_.size() >= kPrescan ||
           (pending_.size() >= 3 && EncodingForLabel(options_.charset).has_value());
  }

  void Decide(std::string& ready) {
    encoding_ = ServedEncoding(pending_, options_.charset);
    const PageReader chosen = ChosenPageReader();
    if (encoding_.encoding.kind == EncodingKind::kUtf8 && chosen != PageReader::kTree) {
      mode_ = Mode::kSegments;
      return;
    }
    unsure_ = encoding_.encoding.kind == EncodingKind::kUtf8
                  ? "the tree reader was chosen"
                  : "the page is in " + std::string(encoding_.encoding.name);
    Hold(ready);
  }

  // Cuts what waits as late as it may and protects up to there. Only before
  // markup, so that no text node is split: our elements go at the start of
  // the text the first change is in, which a cut inside it would move. Text
  // without markup for half the longest segment is cut at white space.
  void Cut(std::string& ready) {
    for (bool before_tag : {true, false}) {
      if (!before_tag && pending_.size() <= live_.longest / 2) break;
      const std::size_t cut = FindLastCut(pending_, before_tag);
      if (cut == std::string_view::npos) continue;
      const std::string_view segment = std::string_view(pending_).substr(0, cut);
      SegmentReader::Segment read = Read(segment, /*last=*/false);
      if (read.outcome == SegmentReader::Outcome::kNoCut) continue;
      if (read.outcome == SegmentReader::Outcome::kUnsure) {
        Unsure(read, ready);
        return;
      }
      Segment(segment, std::move(read), /*last=*/false, ready);
      if (mode_ != Mode::kSegments) return;
      pending_.erase(0, cut);
      next_try_ = live_.segment;
      return;
    }
    // Nothing open may end here yet: wait for more, as long as a cut may come.
    if (pending_.size() > live_.longest) {
      SegmentReader::Segment none;
      none.unsure = "no place to cut it in " + Size(live_.longest);
      Unsure(none, ready);
      return;
    }
    next_try_ = pending_.size() + live_.segment;
  }

  // Until a segment is changed, what went out is what came in, and the
  // output reader would read it just as the input reader did: it is made a
  // copy of that one before a segment that may hold an address, rather than
  // reading every segment a second time.
  SegmentReader::Segment Read(std::string_view segment, bool last) {
    may_hold_candidate_ = MayHoldCandidate(segment);
    if (output_in_step_ && may_hold_candidate_) output_reader_ = reader_;
    return reader_.Read(segment, last, /*texts=*/may_hold_candidate_);
  }

  // One segment the fast reader read, protected and given out.
  void Segment(std::string_view segment, SegmentReader::Segment&& read, bool last,
               std::string& ready) {
    if (first_segment_) {
      policies_ = read.page.content_security_policies;
      base_href_ = read.page.base_href;
      if (const auto linked = FileElements(options_, base_href_.value_or(""))) {
        ours_.insert(ours_.end(), linked->begin(), linked->end());
        seen_.resize(ours_.size(), false);
      }
      first_segment_ = false;
    }
    SegmentPlan plan;
    plan.content_security_policies = policies_;
    plan.add_head = !changed;
    plan.base_href = base_href_;
    plan.page_holds = [this](std::string_view element) {
      for (std::size_t i = 0; i < ours_.size(); ++i) {
        if (seen_[i] && ours_[i] == element) return true;
      }
      return false;
    };
    bool output_read = false;
    bool output_unsure = false;
    plan.read_output = [&](std::string_view output) {
      output_read = true;
      SegmentReader::Segment as_read = output_reader_.Read(output, last);
      if (as_read.outcome != SegmentReader::Outcome::kPage) {
        output_unsure = true;
        return std::vector<Leak>();
      }
      return FindLeaks(output, as_read.page);
    };
    ProtectResult result;
    if (may_hold_candidate_) {
      result = ProtectSegment(segment, std::move(read.page), options_, plan);
    }
    const bool edited = !result.edits.empty();
    const std::string_view output = edited ? std::string_view(result.output) : segment;
    const bool read_as_input = output_in_step_ && !may_hold_candidate_;
    output_in_step_ = output_in_step_ && !edited;
    // Only whether it reads as a page matters here: nothing looks at its texts.
    if (!output_read && !output_unsure && !read_as_input &&
        output_reader_.Read(output, last, /*texts=*/false).outcome !=
            SegmentReader::Outcome::kPage) {
      output_unsure = true;
    }
    if (output_unsure) {
      SegmentReader::Segment unsure;
      unsure.unsure = "what protect writes there reads otherwise";
      Unsure(unsure, ready);
      return;
    }
    if (edited && !changed && !EncodingStays(output)) {
      PassRest("what protect adds would move the page's encoding declaration", pending_, ready);
      return;
    }
    changed = changed || edited;
    links_page_files = links_page_files || (edited && result.links_page_files);
    const LineIndex in_lines(segment);
    const LineIndex out_lines(output);
    for (Finding& finding : result.findings) {
      finding.position = in_place_.Of(in_lines.At(finding.offset));
      finding.output_position =
          changed ? out_place_.Of(out_lines.At(finding.output_offset)) : finding.position;
      finding.offset += at_;
      finding.output_offset = changed ? finding.output_offset + out_at_ : finding.offset;
    }
    for (std::size_t i = 0; i < ours_.size(); ++i) {
      seen_[i] = seen_[i] || segment.find(ours_[i]) != std::string_view::npos;
    }
    Give(segment, output, ready);
    if (!result.findings.empty() && found_) found_(std::move(result.findings));
  }

  // Whether the output's start still tells a browser the page's encoding as
  // the page's own start did.
  bool EncodingStays(std::string_view output) {
    if (out_at_ >= kPrescan || !options_.charset.empty()) return true;
    const std::string start = sent_start_ + std::string(output.substr(0, kPrescan + 3));
    const SniffedEncoding after = SniffEncoding(start);
    return after.encoding.name == encoding_.encoding.name && after.bom_size == encoding_.bom_size &&
           after.declared == encoding_.declared;
  }

  void Give(std::string_view segment, std::string_view output, std::string& ready) {
    ready += output;
    if (keeping_whole_) sent_ += output;
    if (sent_start_.size() < kPrescan + 3)
      sent_start_ += output.substr(0, kPrescan + 3 - sent_start_.size());
    in_place_.Past(segment);
    out_place_.Past(output);
    at_ += segment.size();
    out_at_ += output.size();
  }

  // The fast reader is unsure from at_ on: the tree reads the page if it
  // ends within the window, else the rest goes as it came.
  void Unsure(const SegmentReader::Segment& read, std::string& ready) {
    unsure_ = read.unsure;
    if (ChosenPageReader() == PageReader::kFast) {
      PassRest(read.unsure, pending_, ready);
      return;
    }
    Hold(ready);
  }

  // From at_ on, the page waits whole (whole_ holds it) for the tree, or
  // goes as it came when it is longer than the window.
  void Hold(std::string& ready) {
    if (!keeping_whole_) {
      PassRest(HoldingWhy(), pending_, ready);
      return;
    }
    pending_ = std::string();
    mode_ = Mode::kHolding;
  }

  std::string HoldingWhy() const {
    return unsure_ + ", and the page is longer than " + Size(live_.window) +
           ": from there on it is as it came";
  }

  // The page, no longer than the window, as Protect() makes it: what went
  // out already is the start of it, unless the tree reads the page otherwise.
  void TreeFinish(std::string& ready) {
    std::optional<ChildProcessesForbidden> forbidden;
    if (!live_.child_processes) forbidden.emplace();
    ProtectResult result = Protect(whole_, options_);
    const std::string_view rest = std::string_view(whole_).substr(at_);
    if (!result.refused.empty()) {
      refused = true;
      PassRest(result.refused, rest, ready);
      return;
    }
    if (!std::string_view(result.output).starts_with(sent_)) {
      PassRest("the tree reads the page otherwise than the fast reader did", rest, ready);
      return;
    }
    changed = changed || !result.edits.empty();
    links_page_files = links_page_files || result.links_page_files;
    ready.append(result.output, sent_.size());
    std::vector<Finding> findings;
    for (Finding& finding : result.findings) {
      if (finding.offset >= at_) findings.push_back(std::move(finding));
    }
    at_ = whole_.size();
    if (!findings.empty() && found_) found_(std::move(findings));
  }

  // From at_ on, the page goes as it came: `rest` now, later bytes as they come.
  void PassRest(std::string why, std::string_view rest, std::string& ready) {
    passed = std::move(why);
    mode_ = Mode::kPassing;
    const std::string bytes(rest);
    pending_ = std::string();
    Pass(bytes, ready);
  }

  void Pass(std::string_view bytes, std::string& ready) {
    ready += bytes;
    passing_ += bytes;
    if (passing_.size() >= live_.segment) ListPassed(/*last=*/false);
  }

  // The addresses in what went as it came, listed as left alone, a piece at
  // a time as the fast path reads a page it is unsure of.
  void ListPassed(bool last) {
    while (!passing_.empty()) {
      std::size_t cut = last ? std::string::npos : FindLastCut(passing_, /*before_tag=*/false);
      if (cut == std::string::npos) {
        if (!last && passing_.size() <= live_.longest) return;
        cut = passing_.size();
      }
      const std::string_view piece = std::string_view(passing_).substr(0, cut);
      std::vector<Finding> findings;
      const LineIndex lines(piece);
      for (const Leak& leak : FindLeaks(piece, UnsurePage(piece))) {
        Finding finding;
        finding.offset = at_ + leak.offset;
        finding.output_offset = out_at_ + leak.offset;
        finding.address = leak.address;
        finding.note = refused ? "left alone: the page is left as it is" : "left alone: " + passed;
        finding.position = in_place_.Of(leak.position);
        finding.output_position = out_place_.Of(leak.position);
        findings.push_back(std::move(finding));
      }
      in_place_.Past(piece);
      out_place_.Past(piece);
      at_ += piece.size();
      out_at_ += piece.size();
      passing_.erase(0, cut);
      if (!findings.empty() && found_) found_(std::move(findings));
    }
  }

  const ProtectOptions options_;
  const LiveOptions live_;
  const std::function<void(std::vector<Finding>&&)> found_;
  Mode mode_ = Mode::kSniffing;
  SniffedEncoding encoding_;
  SegmentReader reader_;
  SegmentReader output_reader_;
  bool output_in_step_ = true;       // nothing changed yet: output_reader_ may lag, see Read()
  bool may_hold_candidate_ = false;  // the segment Read() last read
  std::string pending_;              // from at_ on, not read yet
  std::size_t next_try_ = 0;
  std::size_t total_ = 0;
  // The page from its start and what went out, while the page is no longer than the window.
  bool keeping_whole_ = true;
  std::string whole_;
  std::string sent_;
  std::string sent_start_;
  std::string passing_;  // went as it came, its addresses not listed yet
  std::string unsure_;
  std::size_t at_ = 0;      // in the page, where what has not gone out starts
  std::size_t out_at_ = 0;  // how much went out
  Place in_place_;
  Place out_place_;
  bool first_segment_ = true;
  std::vector<std::string> policies_;
  std::optional<std::string> base_href_;
  std::vector<std::string> ours_;  // the elements protect adds
  std::vector<bool> seen_;         // which of them the page held before
};

LiveProtector::LiveProtector(const ProtectOptions& options, const LiveOptions& live,
                             std::function<void(std::vector<Finding>&&)> found)
    : state_(std::make_unique<State>(options, live, std::move(found))) {}

LiveProtector::~LiveProtector() = default;

void LiveProtector::Feed(std::string_view bytes, std::string& ready) { state_->Feed(bytes, ready); }
void LiveProtector::Flush(std::string& ready) { state_->Flush(ready); }
void LiveProtector::Finish(std::string& ready) { state_->Finish(ready); }
void LiveProtector::PassOn(std::string why, std::string& ready) {
  state_->PassOn(std::move(why), ready);
}
bool LiveProtector::refused() const { return state_->refused; }
const std::string& LiveProtector::passed() const { return state_->passed; }
bool LiveProtector::changed() const { return state_->changed; }
bool LiveProtector::links_page_files() const { return state_->links_page_files; }

}  // namespace brezlin::pages
