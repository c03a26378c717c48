#include "stream/page_stream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "html/page.h"
#include "html/page_reader.h"
#include "stream/cuts.h"
#include "text/encoding.h"

namespace brezlin::pages {

FileSource::FileSource(int fd, std::size_t offset, std::size_t size)
    : fd_(fd), offset_(offset), size_(size) {}

FileSource::~FileSource() {
  if (mapped_ != nullptr) munmap(mapped_, mapped_size_);
}

std::string_view FileSource::Read(std::size_t begin, std::size_t count) {
  begin = std::min(begin, size_);
  count = std::min(count, size_ - begin);
  buffer_.resize(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got =
        pread(fd_, buffer_.data() + done, count - done, static_cast<off_t>(offset_ + begin + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failed_ = true;
      return {};
    }
    done += static_cast<std::size_t>(got);
  }
  return buffer_;
}

std::string_view FileSource::Whole() {
  if (size_ == 0) return {};
  if (mapped_ == nullptr) {
    mapped_size_ = offset_ + size_;
    void* mapped = mmap(nullptr, mapped_size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (mapped == MAP_FAILED) {
      failed_ = true;
      return {};
    }
    mapped_ = mapped;
  }
  return std::string_view(static_cast<const char*>(mapped_) + offset_, size_);
}

Spool::Spool() {
  const char* folder = std::getenv("TMPDIR");
  std::string place = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  fd_ = open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = place + "/brezlin-XXXXXX";
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) unlink(name.c_str());
  }
  if (fd_ < 0)
    error_ = std::string("cannot make a temporary file in ") + place + ": " + std::strerror(errno);
}

Spool::~Spool() {
  if (fd_ >= 0) close(fd_);
}

bool Spool::Append(std::string_view bytes) {
  if (!ok()) return false;
  while (!bytes.empty()) {
    const ssize_t put = write(fd_, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error_ = std::string("cannot write a temporary file: ") + std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
    size_ += static_cast<std::size_t>(put);
  }
  return true;
}

bool Spool::CopyTo(const std::function<void(std::string_view)>& out) const {
  if (size_ == 0) return true;
  std::string buffer(256 * 1024, '\0');
  std::size_t at = 0;
  while (at < size_) {
    const ssize_t got =
        pread(fd_, buffer.data(), std::min(buffer.size(), size_ - at), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    at += static_cast<std::size_t>(got);
  }
  return true;
}

StreamOptions ChosenStreamOptions() {
  StreamOptions options;
  if (const char* chosen = std::getenv("BREZLIN_STREAM_SEGMENT")) {
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(chosen, &end, 10);
    if (end != chosen && *end == '\0' && bytes > 0) options.segment = bytes;
  }
  return options;
}

namespace {

// The segments of a page in order, as the fast reader cuts them.
class Segments {
 public:
  enum class Step { kSegment, kEnd, kUnsure, kRefused, kFailed };

  Segments(PageSource& source, const StreamOptions& options) : source_(source), options_(options) {}

  // The next segment in `segment` and its page in `read`, from at() on.
  Step Next(std::string_view& segment, SegmentReader::Segment& read) {
    const std::size_t size = source_.size();
    if (at_ >= size && started_) return Step::kEnd;
    started_ = true;
    std::size_t want = options_.segment;
    while (true) {
      const std::size_t remaining = size - at_;
      const std::string_view bytes = source_.Read(at_, std::min(remaining, 2 * want));
      if (source_.failed()) return Step::kFailed;
      std::size_t cut = std::string_view::npos;
      if (remaining > want) {
        cut = FindCut(bytes, want, /*before_tag=*/true);
        if (cut == std::string_view::npos) cut = FindCut(bytes, want, /*before_tag=*/false);
      }
      const bool last = cut == std::string_view::npos && bytes.size() == remaining;
      if (!last && cut == std::string_view::npos) {
        want *= 2;
        if (want > options_.longest) return Step::kUnsure;
        continue;
      }
      segment = last ? bytes : bytes.substr(0, cut);
      last_ = last;
      read = reader_.Read(segment, last);
      if (read.outcome == SegmentReader::Outcome::kUnsure) {
        return read.refused ? Step::kRefused : Step::kUnsure;
      }
      if (read.outcome == SegmentReader::Outcome::kNoCut) {
        want = std::max(2 * want, cut + 1);
        if (want > options_.longest) return Step::kUnsure;
        continue;
      }
      return Step::kSegment;
    }
  }

  // Where the next segment starts; call after each segment is done with.
  [[nodiscard]] std::size_t at() const { return at_; }
  // Whether the segment Next() gave is the page's last.
  [[nodiscard]] bool last() const { return last_; }
  void Past(std::string_view segment) {
    at_ += segment.size();
    source_.Done(at_);
  }

 private:
  PageSource& source_;
  const StreamOptions& options_;
  SegmentReader reader_;
  std::size_t at_ = 0;
  bool started_ = false;
  bool last_ = false;
};

// Whether the whole-page path takes the page from the start.
bool WholeFromTheStart(PageSource& source, PageReader chosen) {
  if (chosen == PageReader::kTree) return true;
  // Pages in other encodings are read decoded: whole.
  return SniffEncoding(source.Read(0, 4096)).encoding.kind != EncodingKind::kUtf8;
}

class Checker {
 public:
  Checker(PageSource& source, const StreamOptions& options,
          const std::function<void(std::vector<Leak>&&)>& found)
      : source_(source), options_(options), found_(found) {}

  StreamCheck Run() {
    const PageReader chosen = ChosenPageReader();
    if (WholeFromTheStart(source_, chosen)) return Whole();
    Segments segments(source_, options_);
    std::string_view segment;
    SegmentReader::Segment read;
    while (true) {
      switch (segments.Next(segment, read)) {
        case Segments::Step::kSegment:
          at_ = segments.at();
          Report(segment, FindLeaks(segment, read.page));
          segments.Past(segment);
          continue;
        case Segments::Step::kEnd:
          return {};
        case Segments::Step::kUnsure:
          at_ = segments.at();
          return Unsure(chosen);
        case Segments::Step::kRefused:
        case Segments::Step::kFailed:
          return Whole();
      }
    }
  }

 private:
  // Findings of the segment at at_, handed on in the page's offsets and places.
  void Report(std::string_view segment, std::vector<Leak> leaks) {
    for (Leak& leak : leaks) {
      leak.offset += at_;
      leak.position = place_.Of(leak.position);
    }
    if (!leaks.empty()) found_(std::move(leaks));
    place_.Past(segment);
    at_ += segment.size();
  }

  StreamCheck Whole() {
    StreamCheck check;
    check.whole_page = true;
    const std::string_view bytes = source_.Whole();
    check.unreadable = source_.failed();
    if (!check.unreadable) check.whole = FindLeaks(bytes, FileKind::kHtml);
    return check;
  }

  // The fast reader is unsure from at_ on: the tree decides the whole page,
  // or with the fast reader alone the rest is an unsure page's text.
  StreamCheck Unsure(PageReader chosen) {
    if (chosen != PageReader::kFast) return Whole();
    const std::size_t size = source_.size();
    while (at_ < size) {
      const std::size_t remaining = size - at_;
      const std::string_view bytes =
          source_.Read(at_, std::min(remaining, options_.segment + options_.longest));
      if (source_.failed()) return Whole();
      std::size_t cut = std::string_view::npos;
      if (remaining > options_.segment) {
        cut = FindCut(bytes.substr(0, std::min(bytes.size(), options_.segment + options_.longest)),
                      options_.segment, /*before_tag=*/false);
        if (cut == std::string_view::npos && bytes.size() < remaining) return Whole();
      }
      const std::string_view segment = cut == std::string_view::npos ? bytes : bytes.substr(0, cut);
      Report(segment, FindLeaks(segment, UnsurePage(segment)));
    }
    return {};
  }

  PageSource& source_;
  const StreamOptions& options_;
  const std::function<void(std::vector<Leak>&&)>& found_;
  std::size_t at_ = 0;
  Place place_;
};

// Whether `source` holds `bytes` anywhere, read a piece at a time.
bool Holds(PageSource& source, std::string_view bytes) {
  constexpr std::size_t kPiece = 1024 * 1024;
  if (bytes.empty()) return true;
  for (std::size_t at = 0; at < source.size(); at += kPiece) {
    if (source.Read(at, kPiece + bytes.size() - 1).find(bytes) != std::string_view::npos) {
      return true;
    }
    if (source.failed()) return false;
  }
  return false;
}

class StreamProtector {
 public:
  StreamProtector(PageSource& source, const ProtectOptions& options, const StreamOptions& stream,
                  const std::function<void(std::string_view)>& write,
                  const std::function<void(std::vector<Finding>&&)>& found)
      : source_(source), options_(options), stream_(stream), write_(write), found_(found) {}

  StreamProtect Run() {
    if (WholeFromTheStart(source_, ChosenPageReader())) return Whole();
    if (!FirstPass()) return Whole();
    return SecondPass() ? result_ : Whole();
  }

 private:
  StreamProtect Whole() {
    StreamProtect whole;
    whole.whole_page = true;
    whole.unreadable = source_.failed();
    return whole;
  }

  // Whether the page holds a candidate and an edit, and what its head says;
  // false when the page is for the whole-page path.
  bool FirstPass() {
    Segments segments(source_, stream_);
    std::string_view segment;
    SegmentReader::Segment read;
    SegmentPlan plan;
    plan.page_holds = [](std::string_view) { return false; };
    plan.read_output = [](std::string_view) { return std::vector<Leak>(); };
    bool first = true;
    while (true) {
      switch (segments.Next(segment, read)) {
        case Segments::Step::kSegment:
          break;
        case Segments::Step::kEnd:
          return true;
        default:
          return false;
      }
      if (first) {
        policies_ = read.page.content_security_policies;
        head_insertion_ = read.head_insertion;
        first = false;
      }
      if (MayHoldCandidate(segment)) {
        candidate_ = true;
        plan.content_security_policies = policies_;
        if (!ProtectSegment(segment, std::move(read.page), options_, plan).edits.empty()) {
          result_.changed = true;
          return true;
        }
      }
      segments.Past(segment);
    }
  }

  bool SecondPass() {
    if (!candidate_) {
      // Nothing to protect or list: the page as it is.
      constexpr std::size_t kPiece = 1024 * 1024;
      for (std::size_t at = 0; at < source_.size(); at += kPiece) {
        const std::string_view piece = source_.Read(at, kPiece);
        if (source_.failed()) return false;
        write_(piece);
      }
      return true;
    }
    const std::string_view page_start = source_.Read(0, 4096);
    const SniffedEncoding encoding = SniffEncoding(page_start);
    Segments segments(source_, stream_);
    SegmentReader output_reader;
    std::string_view segment;
    SegmentReader::Segment read;
    SegmentPlan plan;
    plan.content_security_policies = policies_;
    plan.page_holds = [this](std::string_view bytes) { return Holds(source_, bytes); };
    bool output_unsure = false;
    bool output_read = false;
    bool last = false;
    plan.read_output = [&](std::string_view output) {
      output_read = true;
      SegmentReader::Segment as_read = output_reader.Read(output, last);
      if (as_read.outcome != SegmentReader::Outcome::kPage) {
        output_unsure = true;
        return std::vector<Leak>();
      }
      return FindLeaks(output, as_read.page);
    };
    Place in_place;
    Place out_place;
    std::size_t out_at = 0;
    std::string output_start;  // what an encoding sniffer reads of the output
    bool sniffed = !result_.changed;
    bool first = true;
    while (true) {
      const Segments::Step step = segments.Next(segment, read);
      if (step == Segments::Step::kEnd) break;
      if (step != Segments::Step::kSegment) return false;
      last = segments.last();
      plan.add_head = first && result_.changed;
      plan.head_insertion = head_insertion_;
      output_read = false;
      ProtectResult protected_segment;
      // Looking for the head's elements in the page reads the source again,
      // which may reuse the buffer the segment stands in.
      std::string first_segment;
      if (plan.add_head) {
        first_segment = segment;
        segment = first_segment;
      }
      if (candidate_) {
        protected_segment = ProtectSegment(segment, std::move(read.page), options_, plan);
      }
      if (output_unsure || protected_segment.head_unplaced) return false;
      const bool edited = !protected_segment.edits.empty();
      const std::string_view output = edited ? std::string_view(protected_segment.output) : segment;
      if (!output_read) {
        // The output reader follows every segment, also those it need not read.
        if (output_reader.Read(output, last).outcome != SegmentReader::Outcome::kPage) return false;
      }
      result_.links_page_files = result_.links_page_files || protected_segment.links_page_files;
      if (output_start.size() < 4096) output_start += output.substr(0, 4096 - output_start.size());
      const LineIndex in_lines(segment);
      const LineIndex out_lines(output);
      for (Finding& finding : protected_segment.findings) {
        finding.position = in_place.Of(in_lines.At(finding.offset));
        finding.output_position =
            result_.changed ? out_place.Of(out_lines.At(finding.output_offset)) : finding.position;
        finding.offset += segments.at();
        finding.output_offset = result_.changed ? finding.output_offset + out_at : finding.offset;
      }
      // What we add to the head must leave the page's encoding as it was,
      // as a browser sniffs it from the output's start; else the whole-page
      // path leaves the page as it is.
      if (!sniffed && (output_start.size() >= 4096 || last)) {
        sniffed = true;
        if (!SameSniff(SniffEncoding(output_start), encoding)) return false;
      }
      write_(output);
      if (!protected_segment.findings.empty()) found_(std::move(protected_segment.findings));
      in_place.Past(segment);
      out_place.Past(output);
      out_at += output.size();
      segments.Past(segment);
      first = false;
    }
    result_.links_page_files = result_.links_page_files && result_.changed;
    return true;
  }

  static bool SameSniff(const SniffedEncoding& a, const SniffedEncoding& b) {
    return a.encoding.name == b.encoding.name && a.bom_size == b.bom_size &&
           a.declared == b.declared;
  }

  PageSource& source_;
  const ProtectOptions& options_;
  const StreamOptions& stream_;
  const std::function<void(std::string_view)>& write_;
  const std::function<void(std::vector<Finding>&&)>& found_;
  StreamProtect result_;
  std::vector<std::string> policies_;
  std::size_t head_insertion_ = 0;
  bool candidate_ = false;
};

}  // namespace

StreamProtect ProtectStream(PageSource& source, const ProtectOptions& options,
                            const StreamOptions& stream,
                            const std::function<void(std::string_view)>& write,
                            const std::function<void(std::vector<Finding>&&)>& found) {
  return StreamProtector(source, options, stream, write, found).Run();
}

StreamCheck CheckStream(PageSource& source, const StreamOptions& options,
                        const std::function<void(std::vector<Leak>&&)>& found) {
  return Checker(source, options, found).Run();
}

}  // namespace brezlin::pages
