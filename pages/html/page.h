// An HTML page as the rewriting and checking of sites need it: its text, its
// links and the places we leave alone, each with byte offsets into the bytes
// that were parsed, so callers can splice the source instead of reserialising
// it. The readers behind it are private to pages/html: page.cpp chooses
// between fast_reader/ and tree_reader/.
//
// Every offset below is a byte offset into the `bytes` given to ParsePage(),
// and every range is half-open: [begin, end).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brezlin::pages {

struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;

  [[nodiscard]] std::size_t size() const { return end - begin; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// MappedText
//
// Text as the browser reads it (character references decoded, CR LF and CR
// read as LF, ill-formed UTF-8 as U+FFFD) together with the source it came
// from and a map between the two:
//   source "anna&#64;example.org" -> text "anna@example.org"
//   SourceOffset(4) == source.begin + 4, SourceOffset(5) == source.begin + 9
struct MappedText {
  std::string text;
  ByteRange source;
  // Pairs of (text offset, source offset) at which both agree; between two
  // anchors the bytes were copied one to one, except inside a decoded piece.
  struct Anchor {
    std::size_t text;
    std::size_t source;
  };
  std::vector<Anchor> anchors;
  // False when the text could not be matched to its source byte for byte
  // (the map is then only approximate after the first mismatch): callers
  // should not splice inside it.
  bool exact = true;

  // The source offset of text offset `offset` (0 to text.size()). An offset
  // inside a decoded piece maps to the start of that piece.
  [[nodiscard]] std::size_t SourceOffset(std::size_t offset) const;
};

// TextRun
//
// The text of one text node outside every left-alone place and opt-out.
struct TextRun {
  MappedText text;
  // Runs with the same number are one stretch of inline text: only inline
  // elements (span, b, i, em, strong, code, a, small, sub, sup, abbr, kbd,
  // var, samp, mark, s, u, q, cite, dfn, time, data, bdi, bdo, wbr) stand
  // between them, so "anna<span>&#64;</span>example.org" reads as one
  // address. Block elements, br, opt-outs and the other left-alone places
  // end a stretch; comments, our own decoys and the elements browsers show
  // as nothing (script, style, link) do not, so the style and script that
  // protect puts before the first change leave the stretch as it was.
  std::size_t stretch = 0;
  // The element that holds the run, numbered in document order. The source
  // between two runs with the same parent holds whole elements only, unless
  // it overlaps one of Page::unbalanced.
  std::size_t parent = 0;
  // The text of one of the decoys that protect writes (obfuscation.h's
  // kDecoyElement): not the page's text, though tag-stripping tools read it.
  // Decoys are inline, so the runs on either side stay one stretch.
  bool decoy = false;
  // The parser moved the text away from where its source stands (text
  // directly in a table goes before the table): an element spliced into it
  // would not go where the text goes.
  bool moved = false;
};

// Link
//
// An `a` or `area` element with an href attribute.
struct Link {
  std::string_view tag;                      // "a" or "area"
  MappedText href;                           // the decoded value, mapped to its source bytes
  ByteRange href_attribute;                  // from the attribute's name to its closing quote
  std::size_t start_tag_begin = 0;           // the start tag's "<"
  std::size_t start_tag_end = 0;             // just after the start tag's ">"
  std::optional<std::size_t> after_end_tag;  // just after "</a>", if it is in the source
  // The element of Page::left_alone that holds the link (a template, a form
  // option, SVG, ...), by its index there, if one does.
  std::optional<std::size_t> left_alone;
};

enum class LeftAloneKind {
  kScript,
  kStyle,
  kTitle,
  kTextarea,
  kTemplate,
  kRawText,  // xmp, iframe, noembed, noframes, plaintext
  kComment,
  kAttribute,  // any attribute value, except a link's href (see Link)
  kOption,     // option, select, datalist: "hidden" cannot hide part of them
  kForeign,    // SVG and MathML, where "hidden" does not hide
  kNoscript,   // raw text when scripts run, markup when they do not
  kRepaired,   // the whole page, when the fast reader may not hand it to the tree builder
};

// "<script>", "a comment", "the content attribute", ... for messages.
[[nodiscard]] std::string DescribePlace(LeftAloneKind kind, std::string_view attribute);

// LeftAlonePlace
//
// A place whose text a rewrite must not change, with its decoded text so an
// address there can be found and reported. Attribute values are listed only
// when they could hold an address (they hold "@" or "%", once decoded).
struct LeftAlonePlace {
  LeftAloneKind kind;
  std::string attribute;          // for kAttribute: the attribute's name, as written
  ByteRange source;               // the whole place (an element from "<" to after its end tag)
  std::vector<MappedText> texts;  // its text nodes, or the attribute value
};

// Page
//
// What ParsePage() finds, every list in document order.
struct Page {
  std::vector<TextRun> runs;
  std::vector<Link> links;
  std::vector<LeftAlonePlace> left_alone;
  // Elements with a data-brezlin-skip attribute (with all they hold) and the
  // stretches from <!-- brezlin:off --> to <!-- brezlin:on --> (or the end),
  // comments included. Nothing inside them is in the lists above.
  std::vector<ByteRange> opt_outs;
  // Elements the parser did not take as written (implied, reconstructed or
  // moved by the parser): a splice must not cut one of these ranges.
  std::vector<ByteRange> unbalanced;

  // Where a <script> element can go so that it ends up in the head ahead of
  // every script of the page: before the page's first script element if
  // that comes earlier, else before "</head>" if it is in the source, else
  // after the "<head>" start tag, else after what the head holds, else
  // before the body's first content.
  std::size_t head_insertion = 0;

  bool utf8_bom = false;

  // The content of every <meta http-equiv="Content-Security-Policy"> in
  // the head, in order: policies the browser enforces on the page (also
  // inside opt-outs).
  std::vector<std::string> content_security_policies;

  // The href of the first <base> in the head that has one: what relative
  // URLs of the page resolve against.
  std::optional<std::string> base_href;

  // Why the page was not parsed, when it was not: "nested too deep" when
  // its elements nest deeper than kMaxNesting, kTooManyAttributes when an
  // element has more than kMaxAttributes, kCopiedFormatting when the parser
  // would copy formatting elements without end, kMisreadForeignName for markup
  // the tree builder fails on. Every list above is then empty;
  // only what needs no parse (a byte order mark) is set.
  std::string refused;
};

// How deep ParsePage() lets elements nest. Browsers build no deeper
// (Chromium stops at 512), and the parser's time grows with the square of
// the depth.
inline constexpr std::size_t kMaxNesting = 512;

// How many attributes ParsePage() lets one element have (the attributes of
// every <html> start tag count together, and so do those of every <body>).
// The parser compares each attribute with every one before it on the same
// element, so its time grows with the square of their number; no real page
// comes near.
inline constexpr std::size_t kMaxAttributes = 1000;
inline constexpr std::string_view kTooManyAttributes = "an element has more than 1000 attributes";
// Markup that sends the HTML parser library into a failed assertion.
// The parser copies every formatting element left open (b, i, font, ...)
// into each block's text that follows: a few hundred left open before a
// thousand paragraphs make hundreds of thousands of elements, gigabytes for a
// page of kilobytes. A page that makes more copies than kCopiesAllowedFor()
// its size is not parsed; real pages make a handful.
inline constexpr std::string_view kCopiedFormatting =
    "holds formatting elements left open that the parser would copy over and over";
[[nodiscard]] constexpr std::size_t kCopiesAllowedFor(std::size_t bytes) {
  return 10'000 + bytes / 2;
}
inline constexpr std::string_view kMisreadForeignName =
    "holds SVG or MathML and an element named like a part of a table or form in a way the "
    "parser fails on";

// ParsePage()
//
// Parses `bytes` as an HTML document (UTF-8; a UTF-8 byte order mark is
// skipped). Any bytes give some page, which is empty with Page::refused set
// when its elements nest too deep to parse in time. The page does not point
// into `bytes`; offsets index it.
//   const Page page = ParsePage("<p>Mail <a href=\"mailto:a@b.org\">me</a>");
//   page.links[0].href.text == "mailto:a@b.org"
[[nodiscard]] Page ParsePage(std::string_view bytes);

// LineIndex
//
// Line and column (both from 1, column in characters) of byte offsets, for
// messages in the form path:line:column. A line ends at LF, CR LF or CR;
// a UTF-8 byte order mark takes no column. Offsets asked for in increasing
// order take time in all by the length of the text, however long its lines;
// one index is for one thread.
class LineIndex {
 public:
  explicit LineIndex(std::string_view bytes);
  struct Position {
    std::size_t line;
    std::size_t column;
  };
  [[nodiscard]] Position At(std::size_t offset) const;

 private:
  std::string_view bytes_;
  std::vector<std::size_t> line_starts_;
  // Where the last answer stopped counting: the first character boundary at
  // or after the offset asked for, and its column.
  mutable std::size_t counted_to_ = 0;
  mutable std::size_t counted_column_ = 1;
};

// True when `bytes` could hold an address or a mail link: it has "@",
// "&#", "&commat;", "%40" or "mailto" as StartsWithMailto() reads it. Cheap,
// for skipping the parse of pages that have none.
[[nodiscard]] bool MayHoldCandidate(std::string_view bytes);

// True when `bytes` starts with "mailto" in any case, its letters maybe apart
// by tabs, newlines or character references: the URL parser drops tabs and
// newlines anywhere in a URL, and a reference may stand for one.
//   StartsWithMailto("MAI&Tab;LTO:a@b.org") && StartsWithMailto("mai\tlto:")
[[nodiscard]] bool StartsWithMailto(std::string_view bytes);

}  // namespace brezlin::pages
