// check and protect of a page read as a stream, a segment at a time,
// against check and protect of the whole page: the same findings, places,
// readers and written bytes, however small the segments.
#include "stream/page_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "check/leaks.h"
#include "protect/protect.h"

namespace brezlin::pages {
namespace {

namespace fs = std::filesystem;

// Segments go through the fast reader, the tree where it is unsure.
const bool kAuto = [] { return setenv("BREZLIN_PAGE_READER", "auto", 1) == 0; }();

// Puts each leak on one line of its own: offset, line:column, address, then the names of the
// readers that found it in the order of kReaders. Two lists are equal as strings exactly when
// these fields and the order of the leaks agree, and a failed comparison prints something
// readable.
std::string Describe(const std::vector<Leak>& leaks) {
  std::ostringstream out;
  for (const Leak& leak : leaks) {
    out << leak.offset << " " << leak.position.line << ":" << leak.position.column << " "
        << leak.address << " [";
    for (const Reader reader : kReaders) {
      if (leak.found_by.Has(reader)) out << " " << ReaderName(reader);
    }
    out << " ]\n";
  }
  return out.str();
}

// What a check of the stream gave, whichever path it took. `refused` is filled when the whole-page
// path was taken; a page read in segments leaves it empty.
struct Streamed {
  std::string leaks;
  std::string refused;
  bool whole_page = false;
};

// Appends the leaks in the order the callback hands them over and does not sort them, so the
// comparison with the whole page also fails if batches arrive out of page order.
Streamed CheckAsStream(std::string_view bytes, std::size_t segment) {
  MemorySource source(bytes);
  StreamOptions options;
  options.segment = segment;
  // Sixty-four segments, but at least 4096 bytes: segments of 1 give 4096 rather than 64, segments
  // of 1024 give 65536. Without the floor the smallest segments would leave next to no room.
  options.longest = std::max<std::size_t>(segment * 64, 4096);
  std::vector<Leak> found;
  StreamCheck check = CheckStream(source, options, [&](std::vector<Leak>&& leaks) {
    found.insert(found.end(), leaks.begin(), leaks.end());
  });
  // On the whole-page path the answer is the report in `check.whole`; whatever the callback had
  // collected in `found` is dropped, not merged with it.
  if (check.whole_page) return {Describe(check.whole.leaks), check.whole.refused, true};
  return {Describe(found), {}, false};
}

// Checks the page once as a whole and once for each segment size. `streamed` gathers over the
// sizes: it turns true if at least one of them was read in segments and is not set back to false,
// so the caller has to start it at false.
void ExpectSameAsWholePage(std::string_view bytes, const std::string& name,
                           std::vector<std::size_t> segments, bool* streamed = nullptr) {
  const LeakReport whole = FindLeaks(bytes, FileKind::kHtml);
  for (const std::size_t segment : segments) {
    const Streamed stream = CheckAsStream(bytes, segment);
    EXPECT_EQ(stream.leaks, Describe(whole.leaks)) << name << ", segments of " << segment;
    EXPECT_EQ(stream.refused, whole.refused) << name << ", segments of " << segment;
    if (streamed != nullptr) *streamed = *streamed || !stream.whole_page;
  }
}

// Gives the place in the page and the place in the output, so a finding whose address is right but
// whose output offset has slipped still makes the strings differ.
std::string Describe(const std::vector<Finding>& findings) {
  std::ostringstream out;
  for (const Finding& finding : findings) {
    out << finding.offset << " " << finding.position.line << ":" << finding.position.column
        << " -> " << finding.output_offset << " " << finding.output_position.line << ":"
        << finding.output_position.column << " " << finding.address << " " << finding.note << "\n";
  }
  return out.str();
}

// protect of the page read in segments gives the bytes and findings of
// Protect() of the whole page, or leaves the page to the whole-page path.
void ExpectSameProtection(std::string_view bytes, const std::string& name,
                          std::vector<std::size_t> segments, bool* streamed = nullptr,
                          std::vector<PageStyle> styles = {PageStyle::kStrong, PageStyle::kCsp}) {
  for (const PageStyle style : styles) {
    ProtectOptions options;
    options.style = style;
    const ProtectResult whole = Protect(bytes, options);
    // A page that Protect() refuses as a whole has no output to compare with, so this style is
    // passed over.
    if (!whole.refused.empty()) continue;
    // From a file, whose reads reuse one buffer, as standard input's do.
    Spool spool;
    // A failed ASSERT leaves this function but not the calling test: the remaining styles and
    // sizes are skipped and the caller goes on to its next page.
    ASSERT_TRUE(spool.Append(bytes)) << spool.error();
    for (const std::size_t segment : segments) {
      // The spool is filled once for each style; each size reads it through a new source from
      // offset 0 to its end.
      FileSource source(spool.fd(), 0, spool.size());
      StreamOptions stream;
      stream.segment = segment;
      stream.longest = std::max<std::size_t>(segment * 64, 4096);
      std::string output;
      std::vector<Finding> findings;
      const StreamProtect result = ProtectStream(
          source, options, stream, [&](std::string_view piece) { output += piece; },
          [&](std::vector<Finding>&& some) {
            findings.insert(findings.end(), some.begin(), some.end());
          });
      ASSERT_FALSE(result.unreadable);
      // The page was left to the whole-page path, so the pieces received so far are not compared,
      // and `streamed` stays as it was.
      if (result.whole_page) continue;
      if (streamed != nullptr) *streamed = true;
      const std::string where = name + ", segments of " + std::to_string(segment);
      // The form with both ends stops at the end of the shorter text. If the output is the first
      // 100 bytes of a longer page, the byte reported is 100.
      const auto differ =
          std::mismatch(output.begin(), output.end(), whole.output.begin(), whole.output.end());
      // EXPECT_TRUE on the comparison, rather than EXPECT_EQ on the strings, keeps two full pages
      // out of the failure message; the first differing byte is given instead.
      EXPECT_TRUE(output == whole.output)
          << where << ": the output differs from byte " << (differ.first - output.begin());
      EXPECT_EQ(Describe(findings), Describe(whole.findings)) << where;
      EXPECT_EQ(result.changed, !whole.edits.empty()) << where;
      EXPECT_EQ(result.links_page_files, whole.links_page_files) << where;
    }
  }
}

// A case with `streams` false still has its findings and output compared. The flag just drops the
// demand that the page was read in segments, so such a page may stream without failing the test.
struct Case {
  const char* name;
  std::string page;
  bool streams;  // read in segments, not by the whole-page path
};

const std::string kHead = "<!DOCTYPE html>\n<html><head><title>t</title></head>\n<body>\n";

TEST(PageStream, cut_points_change_no_finding) {
  // The variable is set while the globals are initialized, before a test runs; this makes sure
  // that setenv succeeded.
  ASSERT_TRUE(kAuto);
  // The fifty hidden lines come to 1390 bytes (ten of 27 and forty of 28), so the opt-out has to
  // hold across a cut even with the largest segments, of 1024 bytes.
  std::string long_opt_out = kHead + "<p>a@example.org</p>\n<!-- brezlin:off -->\n";
  for (int i = 0; i < 50; ++i)
    long_opt_out += "<p>hidden" + std::to_string(i) + "@example.org</p>\n";
  long_opt_out += "<!-- brezlin:on -->\n<p>b@example.org</p>\n";
  std::string skipped = kHead + "<div data-brezlin-skip>\n";
  for (int i = 0; i < 50; ++i) skipped += "<p>skip" + std::to_string(i) + "@example.org</p>\n";
  skipped += "</div>\n<p>after@example.org</p>\n";
  // Six hundred open elements, 3600 bytes, with no end tags.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<div>\n";
  // The last four pages, with misnested formatting, ill-formed UTF-8, a legacy encoding and deep
  // nesting, are the ones allowed to fall back to the whole page.
  const Case cases[] = {
      {"addresses around every cut", kHead + "<p>a@example.org\n</p> <p>\nb@example.org</p>\n",
       true},
      {"an address split by inline tags near a cut",
       kHead + "<p>\n<span>anna</span>&#64;<b>example.org</b>\n</p>\n", true},
      {"an address split by blocks", kHead + "<div>anna</div><div>@example.org</div>\n<p>x</p>\n",
       true},
      {"text across many lines", kHead + "<p>one\ntwo three@example.org\n four\n</p>\n", true},
      {"an opt-out comment over many segments", long_opt_out, true},
      {"an opt-out element over many segments", skipped, true},
      {"a head with a policy",
       "<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"script-src "
       "'self'\"></head>\n<body>\n<p>x@example.org</p>\n</body></html>\n",
       true},
      {"no address", kHead + "<p>nothing here</p>\n<p>nor here</p>\n", true},
      {"an address at the very end", kHead + "<p>\n</p>\nend@example.org", true},
      {"CR LF", kHead + "<p>\r\nx@example.org\r\n</p>\r\n<p>\r\n</p>\r\n", true},
      {"a byte order mark", "\xEF\xBB\xBF" + kHead + "<p>\nbom@example.org\n</p>\n", true},
      {"a script over several segments",
       kHead + "<script>\nvar a = 'x\\\n@example.org';\n<p>\n</script>\n<p>y@example.org</p>\n",
       true},
      {"escapes continued over a line", kHead + "<p>anna\\\n@example.org</p>\n", true},
      {"a comment over several segments",
       kHead + "<!-- \n c@example.org \n <p> \n --> \n<p>d@example.org</p>\n", true},
      {"a preformatted block", kHead + "<pre>\n\npre@example.org\n</pre>\n", true},
      {"a table", kHead + "<table>\n<tr>\n<td>t@example.org</td>\n</tr>\n</table>\n", true},
      {"a link", kHead + "<p><a href=\"mailto:l@example.org\">\nl@example.org\n</a>\n</p>\n", true},
      {"a form's text", kHead + "<form>\nf@example.org\n</form>\n<p>\n</p>\n", true},
      {"misnested formatting the tree repairs",
       kHead + "<p>\nx@example.org\n</p>\n<b><i>y@example.org</b></i>\n<p>z@example.org</p>\n",
       false},
      {"ill-formed UTF-8", kHead + "<p>\n\xFF@example.org\n</p>\n", false},
      {"a legacy encoding",
       "<meta charset=\"windows-1250\">\n<p>\n\xB9@example.org\n</p>\n<p>\n</p>\n", false},
      {"elements nested too deep", kHead + deep + "d@example.org\n", false},
  };
  for (const Case& c : cases) {
    bool streamed = false;
    ExpectSameAsWholePage(c.page, c.name, {1, 2, 3, 5, 8, 13, 64, 1024}, &streamed);
    bool protected_in_segments = false;
    ExpectSameProtection(c.page, c.name, {1, 3, 8, 64}, &protected_in_segments);
    // One size that streamed is enough for check, and one size in one style for protect; the two
    // are asked separately because either could fall back on its own.
    if (c.streams) {
      EXPECT_TRUE(streamed) << c.name;
      EXPECT_TRUE(protected_in_segments) << c.name;
    }
  }
}

// Every page read in segments of a few sizes, for each folder of pages given.
void ExpectPagesSameAsWholePage(const fs::path& folder, std::size_t& pages, std::size_t& streamed) {
  // Adds to the caller's counts without resetting them. The extension is compared as written, so a
  // page ending in .HTML is passed over, as is a folder named like a page.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".html" && extension != ".htm")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool in_segments = false;
    ExpectSameAsWholePage(bytes, entry.path().string(), {7, 4096}, &in_segments);
    // The styles by turns: a page's protection in either takes the same paths.
    ExpectSameProtection(bytes, entry.path().string(), {1024}, nullptr,
                         {pages % 2 == 0 ? PageStyle::kStrong : PageStyle::kCsp});
    // Counted after its old value has chosen the style: the first page is protected as kStrong,
    // the second as kCsp.
    ++pages;
    // Says that check streamed the page at one of its sizes; protect's path is not counted here.
    streamed += in_segments ? 1 : 0;
  }
}

TEST(PageStream, fixture_pages_read_the_same_in_segments) {
  std::size_t pages = 0;
  std::size_t streamed = 0;
  ExpectPagesSameAsWholePage(BREZLIN_FIXTURES, pages, streamed);
  // A wrong or empty folder would compare nothing and pass, so a minimum number of pages is asked
  // for.
  EXPECT_GT(pages, 20u);
  EXPECT_GT(streamed, pages / 2);
}

TEST(PageStream, python_documentation_reads_the_same_in_segments) {
  const fs::path docs = "/usr/share/doc/python3.11/html";
  if (!fs::exists(docs)) GTEST_SKIP() << "python3.11-doc is not installed";
  std::size_t pages = 0;
  std::size_t streamed = 0;
  ExpectPagesSameAsWholePage(docs, pages, streamed);
  // With no pages at all this asks for 0 > 0 and fails, so an empty folder cannot pass as a
  // success.
  EXPECT_GT(streamed, pages / 2) << streamed << " of " << pages << " pages read in segments";
  std::cout << streamed << " of " << pages << " pages read in segments\n";
}

}  // namespace
}  // namespace brezlin::pages
