/*
 * Reads a page in pieces from a source and either reports its leaks or writes it out protected.
 * Checking is a loop: a segment is cut and parsed, its leaks are shifted from segment to page
 * offsets and handed to the caller, and only then is the segment let go. Where parsing is unsure,
 * the check either starts over on the whole page or goes on with the rest as text. Protecting
 * leaves the cutting to LiveProtector, feeding it pieces and writing what comes back. A separate
 * temporary file class keeps appended bytes on disk and reads them back.
 */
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
#include "stream/live_protect.h"
#include "text/encoding.h"

namespace brezlin::pages {

FileSource::FileSource(int fd, std::size_t offset, std::size_t size)
    : fd_(fd), offset_(offset), size_(size) {}

FileSource::~FileSource() {
  if (mapped_ != nullptr) munmap(mapped_, mapped_size_);
}

std::string_view FileSource::Read(std::size_t begin, std::size_t count) {
  // Clipping `begin` first keeps `size_ - begin` from wrapping below zero; a read past the end
  // then gives an empty view and no failure.
  begin = std::min(begin, size_);
  count = std::min(count, size_ - begin);
  buffer_.resize(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got =
        pread(fd_, buffer_.data() + done, count - done, static_cast<off_t>(offset_ + begin + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size given at construction, so a file that shrank
    // counts as failed. Nothing resets `failed_`.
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
    // mmap() takes only page-aligned file offsets, so the mapping starts at 0 and the view skips
    // `offset_` bytes. The mapping is made once and lives as long as this object.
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
    // mkostemp() writes the chosen name over the X's, so unlink() removes the file really made;
    // the open descriptor keeps its bytes reachable.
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
    // Setting `error_` makes ok() false, so later appends are refused and no gap can form. `size_`
    // counts just the bytes written, which CopyTo() can still read.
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
    // pread() leaves the file offset alone, so an Append() after a copy still writes at the end.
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
  if (const auto segment = ChosenSegment()) options.segment = *segment;
  return options;
}

namespace {

// The segments of a page in order, as the fast reader cuts them.
class Segments {
 public:
  // kUnsure also covers a page with no usable cut within `longest`. Next() leaves at() where it
  // was whatever it returns.
  enum class Step { kSegment, kEnd, kUnsure, kRefused, kFailed };

  Segments(PageSource& source, const StreamOptions& options) : source_(source), options_(options) {}

  // The next segment in `segment` and its page in `read`, from at() on.
  Step Next(std::string_view& segment, SegmentReader::Segment& read) {
    const std::size_t size = source_.size();
    // An empty page still gives one empty segment, marked last, before kEnd, because `started_` is
    // false on the first call.
    if (at_ >= size && started_) return Step::kEnd;
    started_ = true;
    std::size_t want = options_.segment;
    while (true) {
      const std::size_t remaining = size - at_;
      // Twice `want` is read so that there are bytes past `want` to find a cut in. With the
      // defaults the tries read 512 KiB, 1 MiB and so on up to 16 MiB, where `want` is 8 MiB; the
      // next doubling exceeds `longest`.
      const std::string_view bytes = source_.Read(at_, std::min(remaining, 2 * want));
      if (source_.failed()) return Step::kFailed;
      std::size_t cut = std::string_view::npos;
      if (remaining > want) {
        cut = FindCut(bytes, want, /*before_tag=*/true);
        if (cut == std::string_view::npos) cut = FindCut(bytes, want, /*before_tag=*/false);
      }
      // Without a cut, the bytes are the last segment only if they reach the page's end. With 300
      // KiB left and `want` at 256 KiB, all 300 are read, and if no cut is found they form the
      // last segment.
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
        // The retry starts at the same place with `want` beyond the refused cut. If there was no
        // cut, `npos + 1` wraps to 0 and the doubling wins.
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
  // Next() does not advance by itself: without this call it would read the same bytes again. The
  // source may drop the bytes here, so `segment` must not be used afterwards.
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
          // Report() adds `at_` to the offsets, so it is set first; Past() comes last because
          // `segment` views the source's bytes.
          at_ = segments.at();
          Report(segment, FindLeaks(segment, read.page));
          segments.Past(segment);
          continue;
        case Segments::Step::kEnd:
          return {};
        case Segments::Step::kUnsure:
          // Segments before this one are already reported, so Unsure() can go on from here.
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
    // A leak at offset 10 of a segment starting at 300 becomes 310. `place_` must still stand at
    // the segment's start while positions are converted, so it moves on only after the loop.
    for (Leak& leak : leaks) {
      leak.offset += at_;
      leak.position = place_.Of(leak.position);
    }
    if (!leaks.empty()) found_(std::move(leaks));
    place_.Past(segment);
    at_ += segment.size();
  }

  // Starts over from the first byte and gives its findings in `whole`, not through `found_`, which
  // may already have had some of the same ones.
  StreamCheck Whole() {
    StreamCheck check;
    check.whole_page = true;
    const std::string_view bytes = source_.Whole();
    check.unreadable = source_.failed();
    if (!check.unreadable) check.whole = FindLeaks(bytes, FileKind::kHtml);
    return check;
  }

  // The fast reader is unsure from at_ on: the tree decides the whole page
  // if it is no longer than the window; past that, or with the fast reader
  // alone, the rest is an unsure page's text, so that memory stays bounded.
  StreamCheck Unsure(PageReader chosen) {
    // `at_` plays no part in this choice: the window is compared with the whole page's size, not
    // with what is left.
    if (chosen != PageReader::kFast && source_.size() <= options_.window) return Whole();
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
        // No cut in `segment + longest` bytes with more page to come: the whole page is checked
        // after all. Past this line, a missing cut means `bytes` runs to the page's end.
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
  // Page offset of the next segment to report; `place_` stands at the same point, and Report()
  // moves both.
  std::size_t at_ = 0;
  Place place_;
};

}  // namespace

StreamProtect ProtectStream(PageSource& source, const ProtectOptions& options,
                            const StreamOptions& stream,
                            const std::function<void(std::string_view)>& write,
                            const std::function<void(std::vector<Finding>&&)>& found) {
  // Only the segment and longest sizes come from `stream`; the window and the use of child
  // processes stay as ChosenLiveOptions() gives them.
  LiveOptions live = ChosenLiveOptions();
  live.segment = stream.segment;
  live.longest = stream.longest;
  LiveProtector protector(options, live, found);
  std::string ready;
  StreamProtect result;
  // Fed in pieces of a segment, as a server would get them, so that small
  // segments (tests) give many cuts.
  constexpr std::size_t kPiece = 1024 * 1024;
  // At least 1, since a segment size of 0 would keep the loop from advancing. 256 KiB segments
  // give 256 KiB pieces, 4 MiB ones give 1 MiB pieces.
  const std::size_t piece_size = std::max<std::size_t>(1, std::min(stream.segment, kPiece));
  for (std::size_t at = 0; at < source.size(); at += piece_size) {
    const std::string_view piece = source.Read(at, piece_size);
    if (source.failed()) {
      result.unreadable = true;
      break;
    }
    protector.Feed(piece, ready);
    if (!ready.empty()) write(ready);
    // Feed() appends, so without clearing, the same output would be written twice.
    ready.clear();
    source.Done(at + piece.size());
  }
  // Runs after a failed read too, so what the protector held back of the bytes already fed is
  // still written. The results are taken afterwards, since the last bytes can still bring a
  // change.
  protector.Finish(ready);
  if (!ready.empty()) write(ready);
  result.changed = protector.changed();
  result.links_page_files = protector.links_page_files();
  result.passed = protector.passed();
  return result;
}

StreamCheck CheckStream(PageSource& source, const StreamOptions& options,
                        const std::function<void(std::vector<Leak>&&)>& found) {
  return Checker(source, options, found).Run();
}

}  // namespace brezlin::pages
