// Rewriting a whole page so that its mail links and the addresses in its
// text reach browsers but not harvesters. Bytes in, bytes out: files are the
// caller's business.
//   const ProtectResult result = Protect(page, {.style = PageStyle::kCsp});
//   if (result.refused.empty()) write(result.output);   // findings list what was left alone
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/leaks.h"
#include "html/page.h"

namespace brezlin::pages {

enum class PageStyle {
  kStrong,  // the page's head gets an inline style and an inline script
  kCsp,     // the page's head links a stylesheet and a script of its own origin
  // As kStrong and kCsp, with reveal.h's script and stylesheet: each address
  // in text stands in a kRevealElement of its own and becomes a button, and
  // each mail link a button-like link, until a person clicks it.
  kReveal,
  kRevealCsp,
};

struct ProtectOptions {
  PageStyle style = PageStyle::kStrong;
  // For kCsp: the src of the script element added to the head.
  std::string script_url = "/brezlin.js";
  // For kCsp: the href of the stylesheet link added to the head.
  std::string stylesheet_url = "/brezlin.css";
  // What a server sends with the page and a file on disk lacks: the charset
  // of its Content-Type, which outranks the page's own declaration, and its
  // Content-Security-Policy headers, which choose the style as the page's
  // own policies do.
  std::string charset = {};
  std::vector<std::string> header_policies = {};
};

// One change: the source bytes in `source` (empty for an insertion) give way
// to `text`.
struct Edit {
  ByteRange source;
  std::string text;
};

// An address on the page, where it starts in the source.
struct Finding {
  std::size_t offset = 0;
  std::string address;
  // Empty for an address that was protected; else why it was left alone:
  // "left alone in <script>", ...
  std::string note;
  // Where `offset` is, columns counted in the page's characters.
  LineIndex::Position position{};
  // The same place in ProtectResult::output, where `check` after protect
  // reports it: it differs from the above once an edit before it on the
  // page added or removed bytes. An address inside a replaced range stands
  // where the replacement starts.
  std::size_t output_offset = 0;
  LineIndex::Position output_position{};
};

struct ProtectResult {
  // The rewritten page; equal to the input when `edits` is empty.
  std::string output;
  // In source order, never overlapping.
  std::vector<Edit> edits;
  // Every address found outside opt-outs, in source order.
  std::vector<Finding> findings;
  // Why the page could not be read as HTML at all (a NUL byte, elements
  // nested too deep): an error.
  std::string refused;
  // The output's head links the script and the stylesheet of the csp style
  // (ProtectOptions::script_url and stylesheet_url): they must be served.
  // Also for the strong style on a page whose own policy blocks inline
  // scripts or styles but allows its own files.
  bool links_page_files = false;
};

// Protect()
//
// Protects every mail link and every address in the text of `page`, only
// splicing inside text nodes and attribute values and adding elements of
// its own, so once PageScript() has run the body is the original again:
//  - an a or area element whose href is a mailto: URL loses that attribute
//    for data-brezlin-href (the scrambled decoded value);
//  - an address in text becomes AppendDecoyText() of itself; one that
//    crosses elements gets decoys in each text node's piece of it, every
//    element kept;
//  - a page with any edit gets, once each, just before its first edit (or
//    the start tag that edit is in): InlineStylesheet() and InlinePageScript() (strong), or
//    <link rel="stylesheet" href="CSS"><script src="JS"></script> (csp).
//    A Content-Security-Policy of the page's own (a meta in its head) that
//    blocks inline scripts or styles makes the strong style link the files
//    too; one that blocks what the style needs leaves the page as it is,
//    every address listed.
// Addresses in places a rewrite would change (scripts, attributes, comments,
// form options, SVG, noscript, text the parser moves, ...) are left alone and
// listed with a note, and so is every address that FindLeaks() (check/leaks.h)
// still reads in the output; opt-outs are skipped silently. Every byte
// outside `edits` is kept; a page that holds no mail link and no address
// check could read (MayLeak(), check/leaks.h) is not even parsed. Running it again on its own
// output changes nothing. The page's encoding is decided by SniffEncoding() (text/encoding.h). A
// page in an ASCII-compatible encoding other than UTF-8 is protected through its decoded text, its
// edits written in ASCII (character references for the rest); in other encodings (Shift_JIS,
// UTF-16, ...) every address is left alone and listed. Offsets are the page's bytes either way.
//   Protect("<p>anna@example.org</p>", {}).output ==
//       "<style>...</style><script>...</script><p>an<brezlin-decoy>..</brezlin-decoy>na..."
[[nodiscard]] ProtectResult Protect(std::string_view page, const ProtectOptions& options);

// What the segments of a page read in pieces (stream/page_stream.h) share: what
// the whole page decides.
struct SegmentPlan {
  // The page's own policies and base URL, from its head in the first segment.
  std::vector<std::string> content_security_policies;
  std::optional<std::string> base_href;
  // No segment before this one has a change: our elements go before its
  // first, if it has one.
  bool add_head = false;
  // Whether the segments before this one hold these bytes (an element of ours).
  std::function<bool(std::string_view)> page_holds;
  // What check reads in this segment's output, in its offsets and places.
  std::function<std::vector<Leak>(std::string_view)> read_output;
};

// ProtectSegment()
//
// Protect() of one UTF-8 segment of a page (a SegmentReader's, whose `page`
// it is), as the whole page's Protect() does it there: offsets and
// output_offset count in the segment and its output; positions are left
// to the caller; `output` is empty when there is no edit.
[[nodiscard]] ProtectResult ProtectSegment(std::string_view segment, Page page,
                                           const ProtectOptions& options, const SegmentPlan& plan);

// `url` as a page whose <base href> is `base` (empty for none) must write it
// to reach what `url` reaches without one, or nullopt where that depends on
// the page's own URL (a base of another origin, or a path from the root):
//   UrlUnderBase("../brezlin.js", "deeper/") == "../../brezlin.js"
[[nodiscard]] std::optional<std::string> UrlUnderBase(std::string_view url, std::string_view base);

// The stylesheet link and the script element that a page linking the csp
// style's files gets, as protect writes them under that page's <base href>,
// or nullopt where UrlUnderBase() has no URL.
[[nodiscard]] std::optional<std::vector<std::string>> FileElements(const ProtectOptions& options,
                                                                   std::string_view base_href);

// Why `url` cannot be a script's src, if it cannot: empty, or holding
// whitespace or control characters.
[[nodiscard]] std::optional<std::string> ScriptUrlProblem(std::string_view url);

// The addresses of a mailto: URL (percent-decoded, split at commas, the query
// dropped), or none when `url` is no mailto: URL:
//   MailtoAddresses("MAILTO:a%40b.org,c@d.org?subject=x") == {"a@b.org", "c@d.org"}
[[nodiscard]] std::vector<std::string> MailtoAddresses(std::string_view url);

}  // namespace brezlin::pages
