// Protecting a page as it passes, in one pass and bounded memory: what a
// server's output filter needs, and what `protect -` does so that the two
// write the same bytes (brezlin_stream.h is the C interface over it).
//   LiveProtector page(options, {}, [](std::vector<Finding>&& some) { list(some); });
//   std::string ready;
//   page.Feed(piece, ready);  send(ready); ready.clear();
//   page.Finish(ready);       send(ready);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protect/protect.h"

namespace brezlin::pages {

struct LiveOptions {
  // A cut is looked for once this much waits: what a page holds back at most
  // while it streams, but for a token or an element that may not be cut.
  std::size_t segment = 64 * 1024;
  // No cut in this many bytes: the fast reader gives up on the rest.
  std::size_t longest = 8 * 1024 * 1024;
  // A page is kept whole while it is no longer, so that gumbo's tree can
  // read it where the fast reader is unsure (and pages in encodings other
  // than UTF-8); past it the rest passes as it came.
  std::size_t window = 1024 * 1024;
  // Whether the tree reader may try a page in a child process first (see
  // TreeBuilderSurvives()); a threaded server's worker may not fork.
  bool child_processes = true;
};

// The options from BREZLIN_STREAM_SEGMENT (bytes, for tests' many cuts), else the defaults.
[[nodiscard]] LiveOptions ChosenLiveOptions();

// LiveProtector
//
// Protect() of a page given a piece at a time: the bytes given out, joined,
// are the same whatever the pieces, and are Protect()'s output where the fast
// reader reads the whole page, or where the page is no longer than
// LiveOptions::window. Bytes go out once nothing later can change them: a
// page's elements go in just before its first change. Where the fast reader
// is unsure past the window, what went out stays out and the rest goes as it
// came, its addresses listed as left alone: passed() says why. Findings come
// in page order, with positions in the page and in the output.
class LiveProtector {
 public:
  LiveProtector(const ProtectOptions& options, const LiveOptions& live,
                std::function<void(std::vector<Finding>&&)> found);
  ~LiveProtector();
  LiveProtector(const LiveProtector&) = delete;
  LiveProtector& operator=(const LiveProtector&) = delete;

  // Takes the page's next bytes; appends to `ready` what can go out.
  void Feed(std::string_view bytes, std::string& ready);
  // Appends to `ready` all that can go out now, however little.
  void Flush(std::string& ready);
  // The page has ended: appends the rest.
  void Finish(std::string& ready);
  // From here on the page goes as it came, for `why` (a caller's limit):
  // appends what was held back, as it came.
  void PassOn(std::string why, std::string& ready);

  // Why some of the page went out as it came, or empty.
  [[nodiscard]] const std::string& passed() const;
  // Whether that is because the page is none that protect reads as HTML (a
  // NUL byte, nested too deep, ...), as Protect() refuses it.
  [[nodiscard]] bool refused() const;
  [[nodiscard]] bool changed() const;
  // As ProtectResult::links_page_files.
  [[nodiscard]] bool links_page_files() const;

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace brezlin::pages
