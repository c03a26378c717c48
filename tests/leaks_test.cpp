/*
 * Runs FindLeaks over small pages, generated snippets and whole fixture pages, and compares its
 * report with written-out results or with the addresses Protect says it left alone. Several tests
 * flatten the report through Describe into one line of text per leak, so position, address and
 * readers are compared at once. The Decode functions are tested on their own through
 * ExpectDecodes, which checks the decoded text and the map from its bytes back to the input.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check/leaks.h"
#include "obfuscation.h"
#include "protect/protect.h"
#include "sink.h"
#include "snippet.h"
#include "text/decode.h"

namespace brezlin::pages {
namespace {

using namespace std::string_view_literals;

// A finding as a line: "2:6 anna@example.org raw,references".
std::string Describe(const Leak& leak) {
  std::string readers;
  // Names come out in the order of kReaders, so an expected string has to list its readers in that
  // order to match.
  for (const Reader reader : kReaders) {
    if (!leak.found_by.Has(reader)) continue;
    if (!readers.empty()) readers += ',';
    readers += ReaderName(reader);
  }
  return std::to_string(leak.position.line) + ":" + std::to_string(leak.position.column) + " " +
         leak.address + " " + readers;
}

// Keeps the order of the report, so comparing the lines also pins the order of the leaks. The
// refused message is dropped; a test that needs it has to read the report itself.
std::vector<std::string> Describe(std::string_view bytes, FileKind kind) {
  std::vector<std::string> lines;
  for (const Leak& leak : FindLeaks(bytes, kind).leaks) lines.push_back(Describe(leak));
  return lines;
}

constexpr FileKind kHtml = FileKind::kHtml;
constexpr FileKind kText = FileKind::kText;
// What every reader of the bytes themselves finds in plain text.
#define PLAIN "raw,references,percent,script-escapes"

// An empty found means the input must yield no leak at all. bytes owns its text because some cases
// are joined at run time.
struct LeakCase {
  const char* name;
  FileKind kind;
  std::string bytes;
  std::vector<std::string> found;
};

TEST(FindLeaks, reports_each_address_where_it_starts_with_every_reader_that_reads_it) {
  const std::string strong_anna = GenerateSnippet("anna@example.org", SnippetStyle::kStrong);
  // clang-format off
  const LeakCase cases[] = {
      {"raw", kText, "Write to anna@example.org.", {"1:10 anna@example.org " PLAIN}},
      {"raw_in_a_page", kHtml, "<p>Write to anna@example.org.</p>",
       {"1:13 anna@example.org " PLAIN ",tag-stripped"}},
      {"href_is_no_text", kHtml, "<a href=\"mailto:anna@example.org\">me</a>",
       {"1:17 anna@example.org " PLAIN}},
      {"references", kText, "anna&#64;example&period;org and b&#x40;c.de and d&commat;e.fr",
       {"1:1 anna@example.org references", "1:33 b@c.de references",
        "1:49 d@e.fr references"}},
      {"first_character_encoded", kText, "&#97;nna@example.org",
       {"1:1 anna@example.org references", "1:6 nna@example.org raw,percent,script-escapes"}},
      {"percent", kText, "mailto:anna%40example%2Eorg", {"1:8 anna@example.org percent"}},
      {"script_escapes", kText,
       "'a\\x40b.org'\n'c\\u0040d.org'\n'e\\u{40}f.org'\n'g\\100h.org'\n'\\u0069\\x40j.org'",
       {"1:2 a@b.org script-escapes", "2:2 c@d.org script-escapes",
        "3:2 e@f.org script-escapes", "4:2 g@h.org script-escapes",
        "5:2 i@j.org script-escapes"}},
      {"split_by_tags", kHtml, "<p>anna<span>&#64;</span>example<span>.</span>org</p>",
       {"1:4 anna@example.org tag-stripped"}},
      {"split_by_a_comment", kHtml, "<p>anna<!-- a > b -->@example.org</p>",
       {"1:4 anna@example.org tag-stripped"}},
      {"domain_after_tags", kHtml, "<p><b title=\"a>b\">anna@</b>&#101;xample<i>.org</i></p>",
       {"1:19 anna@example.org tag-stripped"}},
      {"dot_across_a_tag", kHtml, "<p>anna@example<b>.</b>org</p>",
       {"1:4 anna@example.org tag-stripped"}},
      {"hidden_text_is_read", kHtml, "<p>x <span hidden>anna&#64;example.org</span></p>",
       {"1:19 anna@example.org references,tag-stripped"}},
      // As a regex that drops every tag reads them.
      {"read_across_every_tag", kHtml,
       "<div>anna</div><div>&#64;example.org</div>\n<p>bob@example<br>.net\n"
       "<ul><li>c@d<img src=x>.org </li><li>e@f</p><p>.org <hr>g@h<input>.org</ul>",
       {"1:6 anna@example.org tag-stripped", "2:4 bob@example.net tag-stripped",
        "3:9 c@d.org tag-stripped", "3:37 e@f.org tag-stripped", "3:56 g@h.org tag-stripped"}},
      {"opt_outs_part_the_text", kHtml,
       "<p>anna</p><p data-brezlin-skip>x</p><p>@example.org</p>", {}},
      {"an_off_comment_parts_the_text", kHtml,
       "<p>anna<!-- brezlin:off -->x<!-- brezlin:on -->@example.org</p>", {}},
      {"addresses_inside_a_text_and_across_its_end", kHtml,
       "<p>a@b.org, c&#64;d.org and e@<b>f.org</b></p>",
       {"1:4 a@b.org " PLAIN ",tag-stripped", "1:13 c@d.org references,tag-stripped",
        "1:29 e@f.org tag-stripped"}},
      {"no_tags_stripped_outside_pages", kText, "anna<b>&#64;</b>example.org", {}},
      {"cfemail", kHtml,
       "<a href=\"/cdn-cgi/l/email-protection\" "
       "data-cfemail=\"42232c2c2302273a232f322e276c2d3025\">"
       "[email&#160;protected]</a>\n"
       "<a href=\"/cdn-cgi/l/email-protection#5a3835381a3f223b372a363f74343f2e\">mail</a>",
       {"1:53 anna@example.org cfemail", "2:38 bob@example.net cfemail"}},
      {"cfemail_marker_inside_an_address_run", kText,
       "x@data-cfemail=\"42232c2c2302273a232f322e276c2d3025\"",
       {"1:17 anna@example.org cfemail"}},
      {"columns_count_characters", kText,
       "\xC5\xBC\xC3\xB3\xC5\x82w\n\xC5\x82\xC3\xB3\x64\xC5\xBA anna@example.org",
       {"2:6 anna@example.org " PLAIN}},
      {"crlf_lines", kHtml, "<p>a</p>\r\n<p>b</p>\r\n\r\n  <p>anna@example.org</p>\r\n",
       {"4:6 anna@example.org " PLAIN ",tag-stripped"}},
      {"lone_cr_ends_a_line", kText, "a\rb\r\nc\n anna@example.org",
       {"4:2 anna@example.org " PLAIN}},
      {"classic_snippet", kHtml, "<h1>Contact</h1>\n" + GenerateSnippet("anna@example.org"),
       {"7:69 anna@example.org references"}},
      {"strong_snippet", kHtml, "<p>Mail " + strong_anna + " today.</p>", {}},
      {"csp_snippet", kHtml,
       "<script src=\"/brezlin.js\"></script><p>" +
           GenerateSnippet("anna@example.org", SnippetStyle::kCsp) + "</p>", {}},
      {"page_script", kText, std::string(PageScript()), {}},
      {"skipped_element", kHtml,
       "<div data-brezlin-skip><p>anna@example.org <span>b&#64;c.de</span></p></div>", {}},
      {"off_and_on_again", kHtml,
       "<!-- brezlin:off --><p>anna@example.org</p><!-- brezlin:on --><p>bob@example.net</p>",
       {"1:66 bob@example.net " PLAIN ",tag-stripped"}},
      {"clean_page", kHtml,
       "<!doctype html><title>A &amp; B</title><p>50% off &mdash; \\o/ @home</p>"
       "<a href=\"https://example.org/?a=%41\">x</a>", {}},
      {"empty", kHtml, "", {}},
  };
  // clang-format on
  for (const LeakCase& c : cases) EXPECT_EQ(Describe(c.bytes, c.kind), c.found) << c.name;
}

TEST(FindLeaks, strong_and_csp_snippets_of_many_addresses_read_as_nothing) {
  std::mt19937 random(7);
  const std::string_view local_alphabet = "abcxyz019._+-";
  const std::string_view domain_alphabet = "abcxyz019-";
  const auto pick = [&random](std::string_view alphabet, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  for (int i = 0; i < 300; ++i) {
    // Fixed letters fence the random parts: the local part is a, 0 to 11 random characters and z,
    // and the label before the dot is 1 to 8 characters and x. So punctuation cannot land at the
    // edge of the local part, nor a hyphen right before the dot. One address in ten gets a
    // non-ASCII domain, whose literal is split because the hex escape would otherwise take the d
    // as another digit.
    const std::string address = "a" + pick(local_alphabet, random() % 12) + "z@" +
                                pick(domain_alphabet, 1 + random() % 8) + "x." +
                                (i % 10 == 0 ? "\xC5\x82\xC3\xB3"
                                               "d\xC5\xBA.pl"
                                             : "org");
    for (const SnippetStyle style : {SnippetStyle::kStrong, SnippetStyle::kCsp,
                                     SnippetStyle::kReveal, SnippetStyle::kRevealCsp}) {
      const std::string page = "<p>Mail " + GenerateSnippet(address, style) + ".</p>";
      EXPECT_EQ(Describe(page, kHtml), std::vector<std::string>{}) << address;
    }
  }
}

TEST(FindLeaks, reports_what_protect_writes_as_nothing) {
  // A link that protect rewrote: the target scrambled, the text behind decoys.
  StringSink page;
  page.Append("<p><a ");
  page.Append(kHrefAttribute);
  page.Append("=\"");
  AppendScrambled("mailto:anna@example.org?subject=Hi%20there", page);
  page.Append("\">Anna, ");
  AppendDecoyText("anna@example.org", page);
  page.Append("</a> ");
  AppendDecoyText("bob@example.net", page);
  page.Append("</p>");
  EXPECT_EQ(Describe(std::move(page).Take(), kHtml), std::vector<std::string>{});
}

TEST(FindLeaks, finds_on_protected_pages_only_what_protect_left_alone) {
  for (const char* name : {"text.html", "links.html", "plain.html", "opt-outs.html",
                           "crlf-bom.html", "docs/nested.htm", "left-alone.html"}) {
    std::ifstream file(std::string(BREZLIN_FIXTURES "/site/") + name, std::ios::binary);
    const std::string page{std::istreambuf_iterator<char>(file), {}};
    // A file that cannot be opened reads as empty, and an empty page could pass the comparison
    // below with two empty sets, so the test stops here.
    ASSERT_FALSE(page.empty()) << name;
    for (const PageStyle style :
         {PageStyle::kStrong, PageStyle::kCsp, PageStyle::kReveal, PageStyle::kRevealCsp}) {
      const ProtectResult result = Protect(page, {.style = style});
      std::multiset<std::string> left_alone;
      // A note marks an address that Protect reported but did not rewrite. One with an empty note
      // was rewritten and must not turn up in the output.
      for (const Finding& finding : result.findings) {
        if (!finding.note.empty()) left_alone.insert(finding.address);
      }
      // Multisets ignore order but count repeats: an address left alone twice must also be found
      // twice.
      std::multiset<std::string> found;
      for (const Leak& leak : FindLeaks(result.output, kHtml).leaks) found.insert(leak.address);
      EXPECT_EQ(found, left_alone) << name;
    }
  }
}

// Offsets count bytes before any decoding. Here x, CR and LF take 0 to 2, so the reference starts
// at 3; it is five bytes long, which puts the plain nna at 8.
TEST(FindLeaks, gives_offsets_into_the_original_bytes) {
  const std::string_view bytes = "x\r\n&#97;nna@example.org";
  const std::vector<Leak> leaks = FindLeaks(bytes, kText).leaks;
  ASSERT_EQ(leaks.size(), 2u);
  EXPECT_EQ(leaks[0].offset, 3u);
  EXPECT_EQ(leaks[0].address, "anna@example.org");
  EXPECT_EQ(leaks[1].offset, 8u);
}

TEST(FindLeaks, reads_a_page_too_deep_to_parse_with_every_reader_that_needs_no_parse) {
  std::string page;
  for (int k = 0; k < 100'000; ++k) page += "<b>";
  // anna can be read only once its reference is decoded, while bob stands in plain bytes behind an
  // off comment that would hide it on a page that parses.
  page += "anna&#64;example.org <!-- brezlin:off --> bob@example.org";
  const LeakReport report = FindLeaks(page, kHtml);
  EXPECT_EQ(report.refused, "nested too deep");
  std::vector<std::string> addresses;
  for (const Leak& leak : report.leaks) addresses.push_back(leak.address);
  // Opt-outs need the parse: what is in one counts.
  EXPECT_EQ(addresses, (std::vector<std::string>{"anna@example.org", "bob@example.org"}));
}

TEST(FileKindOf, pages_are_told_by_their_extension_in_any_case) {
  EXPECT_EQ(FileKindOf("index.html"), kHtml);
  EXPECT_EQ(FileKindOf("OLD.HTM"), kHtml);
  EXPECT_EQ(FileKindOf("app.js"), kText);
  EXPECT_EQ(FileKindOf("page.html.txt"), kText);
  EXPECT_TRUE(IsCheckedFileName("logo.SVG"));
  EXPECT_TRUE(IsCheckedFileName("feed.xml"));
  EXPECT_FALSE(IsCheckedFileName("photo.jpg"));
  EXPECT_FALSE(IsCheckedFileName("html"));
}

// source holds one input offset for each byte of text, not for each character. Bytes that come
// from the same escape repeat the offset where that escape starts.
struct DecodeCase {
  const char* name;
  std::string_view input;
  std::string_view text;
  std::vector<std::size_t> source;
};

void ExpectDecodes(DecodedText (*decode)(std::string_view), const DecodeCase& c) {
  const DecodedText decoded = decode(c.input);
  EXPECT_EQ(decoded.text, c.text) << c.name;
  EXPECT_EQ(decoded.source, c.source) << c.name;
}

// In named_and_hex the eight characters of the first reference become one byte mapped to 1, so b
// follows at 9, the second reference starts at 10 and c at 16. Some old names work without a
// semicolon, even at the front of a longer word, whose rest is copied. Zero, surrogates and
// numbers past the Unicode range become the replacement character, three bytes with one offset;
// the very long number must not wrap around into a valid one.
TEST(DecodeReferences, decodes_numeric_and_every_named_reference_and_maps_each_byte_back) {
  // clang-format off
  const DecodeCase cases[] = {
      {"named_and_hex", "a&commat;b&#x2E;c", "a@b.c", {0, 1, 9, 10, 16}},
      {"decimal_without_semicolon", "&#64x", "@x", {0, 4}},
      {"multibyte_value", "&lstrok;", "\xC5\x82", {0, 0}},
      {"two_code_points", "&fjlig;", "fj", {0, 0}},
      {"old_name_without_semicolon", "&ampx &notit;", "&x \xC2\xACit;",
       {0, 4, 5, 6, 6, 10, 11, 12}},
      {"windows_1252", "&#x80;", "\xE2\x82\xAC", {0, 0, 0}},
      {"null_and_too_large", "&#0;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD", {0, 0, 0, 4, 4, 4}},
      {"surrogate", "&#xD800;", "\xEF\xBF\xBD", {0, 0, 0}},
      {"huge_number", "&#99999999999999999999;", "\xEF\xBF\xBD", {0, 0, 0}},
      {"unknown_name", "&bogus;", "&bogus;", {0, 1, 2, 3, 4, 5, 6}},
      {"no_digits", "&#;&#x;", "&#;&#x;", {0, 1, 2, 3, 4, 5, 6}},
      {"cut_off", "a&", "a&", {0, 1}},
  };
  // clang-format on
  for (const DecodeCase& c : cases) ExpectDecodes(DecodeReferences, c);
}

TEST(DecodePercent, decodes_two_hex_digits_and_copies_the_rest) {
  const DecodeCase cases[] = {
      {"at", "a%40b", "a@b", {0, 1, 4}},
      {"lower_case", "%2e", ".", {0}},
      {"not_hex", "%zz%4", "%zz%4", {0, 1, 2, 3, 4}},
  };
  for (const DecodeCase& c : cases) ExpectDecodes(DecodePercent, c);
}

// The octal case shows where an escape ends: 477 in octal is above 255, so only 47, an apostrophe,
// is taken and the 7 is copied from offset 9. The sv suffix keeps the NUL inside the expected
// text, where a plain literal would end. A surrogate pair is twelve characters that give one
// character of four bytes, all mapped to 0.
TEST(DecodeScriptEscapes, decodes_string_escapes_and_copies_incomplete_ones) {
  // clang-format off
  const DecodeCase cases[] = {
      {"hex_and_unit", "a\\x40b\\u002Ec", "a@b.c", {0, 1, 5, 6, 12}},
      {"braces", "\\u{142}", "\xC5\x82", {0, 0}},
      {"surrogate_pair", "\\uD83D\\uDE00!", "\xF0\x9F\x98\x80!", {0, 0, 0, 0, 12}},
      {"lone_surrogate", "\\uD83Dx", "\xEF\xBF\xBDx", {0, 0, 0, 6}},
      {"octal", "\\100\\0\\477", "@\0'7"sv, {0, 4, 6, 9}},
      {"letters_and_others", "\\n\\'\\\\", "\n'\\", {0, 2, 4}},
      {"continued_line", "a\\\nb", "ab", {0, 3}},
      {"incomplete", "\\x4g\\u12\\u{}\\", "\\x4g\\u12\\u{}\\",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  // clang-format on
  for (const DecodeCase& c : cases) ExpectDecodes(DecodeScriptEscapes, c);
}

// The first byte of a payload is the key: 0x42 xor 0x25 is 0x67, the g expected here. The first
// decoded character maps to the start of the payload, key included; later ones map to their own
// digits. The closing line feed maps to the payload's end and keeps two payloads from running
// together. A key alone yields nothing, not even a line.
TEST(DecodeCfemail, decodes_each_payload_on_a_line_of_its_own) {
  const DecodeCase cases[] = {
      {"attribute", "data-cfemail=\"4225\"", "g\n", {14, 18}},
      {"unquoted_and_link",
       "data-cfemail=422523 /cdn-cgi/l/email-protection#0102",
       "ga\n\x03\n",
       {13, 17, 19, 48, 52}},
      {"too_short", "data-cfemail=\"42\"", "", {}},
  };
  for (const DecodeCase& c : cases) ExpectDecodes(DecodeCfemail, c);
}

}  // namespace
}  // namespace brezlin::pages
