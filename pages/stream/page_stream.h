// Checking and protecting a page that comes as a stream, in bounded memory:
// the page is read a segment at a time by the fast reader (html/page_reader.h's
// SegmentReader), each segment checked as it is read. Where that reader is
// unsure, the page is not UTF-8 or no cut comes for a long stretch, the
// whole page is checked as FindLeaks() checks it, which holds it in memory.
//   FileSource page(fd, 0, size);
//   CheckStream(page, ChosenStreamOptions(), [&](std::vector<Leak>&& some) { print(some); });
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "check/leaks.h"
#include "protect/protect.h"

namespace brezlin::pages {

// PageSource
//
// The bytes of one page, any piece of which can be read again.
class PageSource {
 public:
  virtual ~PageSource() = default;
  [[nodiscard]] virtual std::size_t size() const = 0;
  // Bytes [begin, begin + count) (clipped to the end), valid until the next
  // call; empty when they could not be read.
  [[nodiscard]] virtual std::string_view Read(std::size_t begin, std::size_t count) = 0;
  // The whole page at once, for the whole-page path; empty when it could
  // not be had.
  [[nodiscard]] virtual std::string_view Whole() = 0;
  // Bytes before `offset` will not be read again soon (a mapping may drop them).
  virtual void Done(std::size_t offset) { (void)offset; }
  // Whether a read failed.
  [[nodiscard]] virtual bool failed() const = 0;
};

// A page in memory.
class MemorySource final : public PageSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] std::size_t size() const override { return bytes_.size(); }
  [[nodiscard]] std::string_view Read(std::size_t begin, std::size_t count) override {
    return bytes_.substr(std::min(begin, bytes_.size()), count);
  }
  [[nodiscard]] std::string_view Whole() override { return bytes_; }
  [[nodiscard]] bool failed() const override { return false; }

 private:
  std::string_view bytes_;
};

// A page in a regular file open as `fd` (which stays the caller's), read
// with pread() from `offset` on; the whole page is mapped when needed.
class FileSource final : public PageSource {
 public:
  FileSource(int fd, std::size_t offset, std::size_t size);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  [[nodiscard]] std::size_t size() const override { return size_; }
  [[nodiscard]] std::string_view Read(std::size_t begin, std::size_t count) override;
  [[nodiscard]] std::string_view Whole() override;
  [[nodiscard]] bool failed() const override { return failed_; }

 private:
  int fd_;
  std::size_t offset_;
  std::size_t size_;
  std::string buffer_;
  void* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
  bool failed_ = false;
};

// Spool
//
// An unlinked temporary file in TMPDIR (else /tmp), written at its end and
// read anywhere: what a stream brought, kept on disk instead of in memory.
class Spool {
 public:
  Spool();
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  // False when there is no file (`error()` says why).
  [[nodiscard]] bool ok() const { return fd_ >= 0 && error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // False when the bytes could not be written (the file is then not ok()).
  bool Append(std::string_view bytes);
  // Calls `out` with what was written, a piece at a time (also after an
  // Append() failed); false when it could not be read.
  bool CopyTo(const std::function<void(std::string_view)>& out) const;

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
  std::string error_;
};

struct StreamOptions {
  // About how many bytes a segment holds: the memory a page takes grows
  // with it. Small values are for tests, which want many cuts.
  std::size_t segment = 256 * 1024;
  // A segment that finds no cut in this many bytes sends the page to the
  // whole-page path.
  std::size_t longest = 8 * 1024 * 1024;
  // Where the fast reader is unsure, a page no longer than this is read
  // whole by the tree; past it, the rest as an unsure page's text.
  std::size_t window = 1024 * 1024;
};

// The segment size from BREZLIN_STREAM_SEGMENT (bytes, for tests), else the default.
[[nodiscard]] StreamOptions ChosenStreamOptions();

struct StreamCheck {
  // The page went the whole-page path: what `found` was given does not
  // count, `whole` holds every finding (and a refusal).
  bool whole_page = false;
  LeakReport whole;
  // The page could not be read again: what was found is not all.
  bool unreadable = false;
};

// CheckStream()
//
// FindLeaks(bytes, FileKind::kHtml) of the page in `source`, the same
// findings in the same order: `found` gets them a segment at a time, unless
// the page goes the whole-page path (see StreamCheck), which the reader
// chosen by BREZLIN_PAGE_READER decides: `tree` takes it for every page,
// `auto` (the fast reader, the tree where unsure) where the fast reader is
// unsure and the page is no longer than StreamOptions::window, and `fast`
// never: otherwise what follows the place where the fast reader is unsure
// is read as the whole-page fast path reads an unsure page, a segment at a
// time, so that memory stays bounded whatever the page's size.
//   MemorySource page(bytes);
//   StreamCheck check = CheckStream(page, {}, [&](std::vector<Leak>&& some) { ... });
[[nodiscard]] StreamCheck CheckStream(PageSource& source, const StreamOptions& options,
                                      const std::function<void(std::vector<Leak>&&)>& found);

struct StreamProtect {
  // Never set: the page never goes a whole-page path (LiveProtector).
  bool whole_page = false;
  // The page could not be read again.
  bool unreadable = false;
  // The page has an edit (ProtectResult::edits is not empty).
  bool changed = false;
  // As ProtectResult::links_page_files, for a changed page.
  bool links_page_files = false;
  // Why some of the page went out as it came (LiveProtector::passed()).
  std::string passed;
};

// ProtectStream()
//
// LiveProtector (live_protect.h) over the page in `source`, fed a piece at a
// time with `stream`'s segment sizes: `write` gets the output in order and
// `found` the findings, with offsets and positions in the page and in the
// output.
[[nodiscard]] StreamProtect ProtectStream(PageSource& source, const ProtectOptions& options,
                                          const StreamOptions& stream,
                                          const std::function<void(std::string_view)>& write,
                                          const std::function<void(std::vector<Finding>&&)>& found);

}  // namespace brezlin::pages
