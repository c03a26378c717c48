// The two page readers behind ParsePage() and what they share, for page.cpp,
// the other folders of pages/, tests, fuzzers and benchmarks. Not part of the
// pages interface: a caller that wants a page asks ParsePage() (page.h).
//   std::string unsure;
//   if (auto page = ParsePageFast(bytes, &unsure)) { /* as ParsePageWithTree(bytes) */ }
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "html/page.h"

namespace brezlin::pages {

// The page as gumbo's tree builder reads it (tree_reader/).
[[nodiscard]] Page ParsePageWithTree(std::string_view bytes);

// PageTexts
//
// Where the fast reader hands a page's texts to a caller that reads them
// alone, as tools that strip tags do (check/leaks.cpp), rather than keep them:
// every text that Page::runs or the texts of Page::left_alone would hold,
// one at a time in source order, and where each listed opt-out begins.
class PageTexts {
 public:
  virtual ~PageTexts() = default;
  virtual void Text(MappedText&& text) = 0;
  // A text that is its source bytes as they are, from `source` on.
  virtual void VerbatimText(std::string_view text, std::size_t source) = 0;
  virtual void OptOut() = 0;
};

// The page as the tokenizer and tree-state tracker read it, or nullopt when
// the tracker is not sure the tree builder would read it the same way;
// `unsure` then says why. With `texts`, the page's texts go there and the
// page lists no runs, links, comments, attribute values or policies, and no
// texts of the places it leaves alone. `nesting_checked` when the caller
// has found Refusal() of the page (after a byte order mark) empty already.
[[nodiscard]] std::optional<Page> ParsePageFast(std::string_view bytes, std::string* unsure,
                                                PageTexts* texts = nullptr,
                                                bool nesting_checked = false);

// What a page is when the fast reader is unsure and may not fall back
// (BREZLIN_PAGE_READER=fast): one place left alone, the whole page.
[[nodiscard]] Page UnsurePage(std::string_view bytes);

// Decoded text mapped to its source (text_map.cpp), as both readers map it.
[[nodiscard]] MappedText MapText(std::string_view bytes, ByteRange source, std::string_view text,
                                 bool references);
// Just after a doctype that opens the page past `skipped` bytes and
// whitespace, else `skipped`: where the body's first content can go at the
// earliest.
[[nodiscard]] std::size_t PositionAfterDoctype(std::string_view bytes, std::size_t skipped);
// Whether the source of text in a place of `kind` may hold tags the parser reads.
[[nodiscard]] bool PlaceHoldsMarkup(LeftAloneKind kind);
// The same cut where the parser ignored a tag inside text that may hold
// `markup`, one piece each, as both readers cut it. The pieces replace
// those in `pieces`, so that a caller reuses its buffer.
void MapTextPieces(std::string_view bytes, ByteRange source, std::string_view text, bool references,
                   bool markup, std::vector<MappedText>& pieces);

// Why the page is not parsed at all, as Page::refused says it (nested too
// deep, an element of too many attributes), or empty
// (tree_reader/nesting_estimate.cpp).
[[nodiscard]] std::string Refusal(std::string_view body);

inline constexpr std::string_view kNestedTooDeep = "nested too deep";

// UnreadPart
//
// A part of a page that no reader is given as it is, so that one visitor's
// post cannot cost the page: an element that would nest deeper than
// kSetAsideDepth with all it holds, or SVG or MathML that gumbo would fail on
// (read as a comment of the same length), or the attributes of a start tag
// of more than kMaxAttributes (read as a tag of none). What it holds is left
// as it is and listed (Page::left_alone, kRepaired, `attribute` saying why).
struct UnreadPart {
  ByteRange source;
  std::string why;
  bool attributes_only = false;
};
// Below Chromium's 512, so that what protect adds around the rest, and the
// elements of a post around a set-aside part, stay shallower than that.
inline constexpr std::size_t kSetAsideDepth = 500;

// FindRefusals()
//
// Refusal(), but for the parts of `body` that can be set aside instead:
// `refused` for a page not to parse at all, else the parts (offsets into
// `body`, in order), none for a page to read as it is.
//   FindRefusals(post_of_600_nested_divs).parts[0].why == "nested too deep"
struct PageRefusals {
  std::string refused;
  std::vector<UnreadPart> parts;
};
[[nodiscard]] PageRefusals FindRefusals(std::string_view body);

// ParsePage() without setting parts aside, as check reads a page: one that
// holds a part to set aside is read whole where the readers may (nested
// deeper than kSetAsideDepth but no deeper than kMaxNesting), else refused.
[[nodiscard]] Page ParsePageWhole(std::string_view bytes);

// `bytes` with each of `parts` (offsets into `bytes`) set aside, as long as
// `bytes`: a region as a comment, a tag's attributes as spaces.
[[nodiscard]] std::string SetAside(std::string_view bytes, const std::vector<UnreadPart>& parts);

// A page read from SetAside() bytes, made the page of `bytes`: each part a
// place left alone that holds its source as it is.
void ListSetAside(std::string_view bytes, const std::vector<UnreadPart>& parts, Page& page);

// Whether gumbo's tree builder reads `body` to its end rather than abort on
// a failed assertion; asked only of pages with markup it may fail on.
[[nodiscard]] bool TreeBuilderSurvives(std::string_view body);

// While one lives, TreeBuilderSurvives() makes no child process on this
// thread and says no: a threaded server's worker must not fork.
class ChildProcessesForbidden {
 public:
  ChildProcessesForbidden();
  ~ChildProcessesForbidden();
  ChildProcessesForbidden(const ChildProcessesForbidden&) = delete;
  ChildProcessesForbidden& operator=(const ChildProcessesForbidden&) = delete;

 private:
  bool before_;
};

// SegmentReader
//
// The fast reader over a page given a segment at a time, for pages read
// from a stream in bounded memory (stream/page_stream.h). A segment other than the
// last must end at a cut: inside text of the body, after white space, with
// nothing open whose end could change what came before (a place left alone,
// SVG, a link). Each segment's page has offsets into that segment; an
// opt-out or an implied element open across its start or end covers it from
// its start or to its end. The text on either side of a cut is two runs where
// the whole page has one; nothing else differs from ParsePageFast().
//   SegmentReader reader;
//   auto first = reader.Read(bytes.substr(0, cut), /*last=*/false);
//   auto rest = reader.Read(bytes.substr(cut), /*last=*/true);
class SegmentReader {
 public:
  SegmentReader();
  // A copy goes on from where the original is, on its own.
  SegmentReader(const SegmentReader&);
  SegmentReader& operator=(const SegmentReader&);
  SegmentReader(SegmentReader&&) noexcept;
  SegmentReader& operator=(SegmentReader&&) noexcept;
  ~SegmentReader();

  enum class Outcome {
    kPage,   // read; the next segment starts after it
    kNoCut,  // the segment does not end at a cut: nothing was taken, try a longer one
    kUnsure  // the tree builder's business: the rest of the page is not for this reader
  };
  struct Segment {
    Outcome outcome = Outcome::kUnsure;
    Page page;
    std::string unsure;  // why, for kUnsure
    // kUnsure because the segment is not parsed at all (Page::refused): the
    // whole page is to be refused, not read another way.
    bool refused = false;
    // Where the head's own script goes in the page, from the first segment on.
    std::size_t head_insertion = 0;
  };
  // Without `texts`, the segment's page has no runs and its places no texts.
  [[nodiscard]] Segment Read(std::string_view bytes, bool last, bool texts = true);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum class PageReader { kTree, kFast, kAuto };

// From BREZLIN_PAGE_READER: "tree", "fast", else auto (fast, the tree where unsure).
[[nodiscard]] PageReader ChosenPageReader();

}  // namespace brezlin::pages
