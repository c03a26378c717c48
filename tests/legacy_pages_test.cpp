// protect and check on pages in encodings other than UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "check/leaks.h"
#include "obfuscation.h"
#include "protect/protect.h"
#include "text/decode.h"
#include "text/encoding.h"

namespace brezlin::pages {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;

const fs::path kLegacy = fs::path(BREZLIN_FIXTURES) / "site" / "legacy";

// Binary mode matters: the tests compare whole pages and byte offsets, so line endings must not be
// translated. A file that cannot be opened gives an empty string.
std::string Contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

bool IsAscii(std::string_view text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass as
  // ASCII. Empty text counts as ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Replaces the first occurrence only. If from is missing, a failure is recorded and the text comes
// back unchanged, so the caller can still go on.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// What a browser reads in `page`: its decoded text, references decoded too.
std::string Read(std::string_view page) {
  const auto decoded = DecodePage(page, SniffEncoding(page));
  EXPECT_TRUE(decoded);
  return decoded ? DecodeReferences(decoded->text).text : std::string();
}

struct Position {
  std::size_t line;
  std::size_t column;
  friend bool operator==(const Position&, const Position&) = default;
};

TEST(ProtectLegacy, rewrites_only_the_addresses_in_ascii_and_reads_as_the_same_page_in_utf8) {
  struct Case {
    const char* name;
    std::string page;
    std::string_view label;  // as the page declares it, replaced by utf-8 for the reference
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      // clang-format off
      {"iso_8859_2", Contents(kLegacy / "iso-8859-2.html"), "iso-8859-2",
       {"\xC5\x82ukasz@przyk\xC5\x82" "ad.pl", "olek@example.pl", "biuro@example.pl",
        "\xC5\xBC" "aneta@example.pl"}},
      {"windows_1250", Contents(kLegacy / "windows-1250.html"), "windows-1250",
       {"hal@example.org"}},
      {"us_ascii", Contents(kLegacy / "us-ascii.html"), "us-ascii",
       {"pat@example.com", "list@example.com", "list@example.com", "quinn@example.com"}},
      {"euc_jp", "<meta charset=euc-jp><p>\xA4\xA2\xA4\xA4 jun@example.jp \xA4\xA2</p>", "euc-jp",
       {"jun@example.jp"}},
      {"euc_kr", "<meta charset=euc-kr><p>\xB0\xA1 min@example.kr, \xB0\xA1</p>", "euc-kr",
       {"min@example.kr"}},
      {"koi8_r", "<meta charset=koi8-r><p>\xF0\xC9\xDB\xC9\xD4\xC5: ivan@example.ru</p>", "koi8-r",
       {"ivan@example.ru"}},
      // clang-format on
  };
  for (const PageStyle style : {PageStyle::kStrong, PageStyle::kCsp}) {
    ProtectOptions options;
    options.style = style;
    for (const Case& c : cases) {
      const ProtectResult result = Protect(c.page, options);
      ASSERT_TRUE(result.refused.empty()) << c.name;
      std::vector<std::string> protected_addresses;
      for (const Finding& finding : result.findings) {
        EXPECT_EQ(finding.note, "") << c.name << ": " << finding.address;
        protected_addresses.push_back(finding.address);
      }
      EXPECT_EQ(protected_addresses, c.addresses) << c.name;
      // Without edits the loop below would have nothing to check, and the page would merely be
      // compared with itself.
      ASSERT_FALSE(result.edits.empty()) << c.name;
      // Every byte outside the edits is kept; the edits are ASCII.
      std::string kept;
      // cursor is the first byte of the page not yet copied. For an edit that begins at 10 and
      // ends at 20, the loop copies bytes 0 to 9, adds the edit's text and goes on from 20. The
      // edits must therefore come in page order without overlap; ASSERT_LE stops the test before
      // the unsigned subtraction could wrap.
      std::size_t cursor = 0;
      for (const Edit& edit : result.edits) {
        EXPECT_TRUE(IsAscii(edit.text)) << c.name << ": " << edit.text;
        ASSERT_LE(cursor, edit.source.begin) << c.name;
        kept.append(c.page, cursor, edit.source.begin - cursor);
        kept.append(edit.text);
        cursor = edit.source.end;
      }
      kept.append(c.page, cursor);
      EXPECT_EQ(result.output, kept) << c.name;
      // Read, it is the page that protecting its UTF-8 twin gives.
      const std::string twin = Replaced(Read(c.page), c.label, "utf-8");
      // Both sides are compared with their references decoded, because the edits of a legacy page
      // are ASCII and can hold other letters only as references, while a UTF-8 page can hold them
      // directly. The label is put back because it is the one difference expected between the two.
      const std::string expected = Replaced(DecodeReferences(Protect(twin, options).output).text,
                                            "utf-8", std::string(c.label));
      EXPECT_EQ(Read(result.output), expected) << c.name;
      // Nothing left for a harvester, and nothing more to do.
      EXPECT_TRUE(FindLeaks(result.output, FileKind::kHtml).leaks.empty()) << c.name;
      // Protecting a protected page must change nothing, so running Protect over its own output
      // does no harm.
      EXPECT_TRUE(Protect(result.output, options).edits.empty()) << c.name;
    }
  }
}

// Columns count decoded characters, not bytes. In the gbk case the tag takes three columns, the
// two Chinese characters one each although they fill four bytes, and the space one, so the address
// starts at 7. The s suffix on the UTF-16 page keeps its NUL bytes; a plain literal would end at
// the first.
TEST(ProtectLegacy, lists_every_address_of_pages_it_cannot_rewrite_at_its_line_and_column) {
  struct Found {
    std::string address;
    Position position;
  };
  struct Case {
    const char* name;
    std::string page;
    std::string_view note;
    std::vector<Found> found;
  };
  const Case cases[] = {
      {"shift_jis",
       Contents(kLegacy / "shift_jis.html"),
       "left alone: pages in Shift_JIS are not rewritten",
       {{"taro@example.jp", {5, 13}}, {"hanako@example.jp", {6, 11}}}},
      {"utf16le",
       "\xFF\xFE<\0p\0>\0\n\0\x42\x01 \0a\0@\0b\0.\0o\0r\0g\0"s,
       "left alone: pages in UTF-16LE are not rewritten",
       {{"a@b.org", {2, 3}}}},
      {"gbk",
       "<meta charset=gb2312>\n<p>\xD6\xD0\xCE\xC4 li@example.cn",
       "left alone: pages in GBK are not rewritten",
       {{"li@example.cn", {2, 7}}}},
      {"big5",
       "<meta charset=big5><p>\xA4\xA4\xA4\xE5 wang@example.tw",
       "left alone: pages in Big5 are not rewritten",
       {{"wang@example.tw", {1, 26}}}},
      {"replacement",
       "<meta charset=iso-2022-kr><p>kim@example.kr",
       "left alone: pages in replacement are not rewritten",
       {{"kim@example.kr", {1, 30}}}},
  };
  for (const Case& c : cases) {
    const ProtectResult result = Protect(c.page, {});
    // Such a page is not refused: Protect hands back the input unchanged and still lists its
    // addresses, each with a note that says why it stayed.
    EXPECT_TRUE(result.refused.empty()) << c.name;
    EXPECT_TRUE(result.edits.empty()) << c.name;
    EXPECT_EQ(result.output, c.page) << c.name;
    ASSERT_EQ(result.findings.size(), c.found.size()) << c.name;
    for (std::size_t i = 0; i < c.found.size(); ++i) {
      const Finding& finding = result.findings[i];
      EXPECT_EQ(finding.address, c.found[i].address) << c.name;
      EXPECT_EQ(Position(finding.position.line, finding.position.column), c.found[i].position)
          << c.name << ": " << finding.address;
      EXPECT_EQ(finding.note, c.note) << c.name;
    }
  }
}

TEST(CheckLegacy, reads_pages_decoded_and_places_findings_in_their_characters) {
  struct Found {
    std::string address;
    Position position;
    // Counts bytes of the page as stored, not of its decoded text. In the utf16be case the byte
    // order mark takes two bytes and the three characters of the tag six, so the address is at 8,
    // while its column is 4 because the mark fills no column.
    std::size_t offset;
  };
  struct Case {
    const char* name;
    std::string page;
    std::vector<Found> found;
  };
  const Case cases[] = {
      // clang-format off
      {"iso_8859_2", Contents(kLegacy / "iso-8859-2.html"),
       {{"\xC5\x82ukasz@przyk\xC5\x82" "ad.pl", {9, 21}, 198},
        {"olek@example.pl", {9, 45}, 222},
        {"biuro@example.pl", {10, 36}, 278},
        {"\xC5\xBC" "aneta@example.pl", {11, 16}, 353}}},
      {"shift_jis", Contents(kLegacy / "shift_jis.html"),
       {{"taro@example.jp", {5, 13}, 120}, {"hanako@example.jp", {6, 24}, 178}}},
      // clang-format on
      {"utf16be", "\xFE\xFF\0<\0p\0>\0a\0@\0b\0.\0o\0r\0g"s, {{"a@b.org", {1, 4}, 8}}},
  };
  for (const Case& c : cases) {
    const std::vector<Leak> leaks = FindLeaks(c.page, FileKind::kHtml).leaks;
    ASSERT_EQ(leaks.size(), c.found.size()) << c.name;
    for (std::size_t i = 0; i < leaks.size(); ++i) {
      EXPECT_EQ(leaks[i].address, c.found[i].address) << c.name;
      EXPECT_EQ(Position(leaks[i].position.line, leaks[i].position.column), c.found[i].position)
          << c.name << ": " << leaks[i].address;
      EXPECT_EQ(leaks[i].offset, c.found[i].offset) << c.name << ": " << leaks[i].address;
      // The full set of readers is not pinned here; it is enough that one of these two found the
      // address.
      EXPECT_TRUE(leaks[i].found_by.Has(Reader::kTagStripped) ||
                  leaks[i].found_by.Has(Reader::kPercent))
          << c.name;
    }
  }
}

TEST(ProtectLegacy, writes_scripts_that_need_no_references_in_any_encoding) {
  // References are not read inside a script, so its text must be ASCII itself.
  EXPECT_TRUE(IsAscii(InlineDecoder()));
  EXPECT_TRUE(IsAscii(PageScript()));
}

TEST(LegacyPages, our_elements_go_after_an_encoding_declaration_near_the_end_of_its_reach) {
  // The declaration sits after a script, close to the 1024 bytes a browser
  // searches: the strong style's inline style and script in front of it
  // would hide it, so they follow it.
  const std::string page = "<!DOCTYPE html><html><head><!--" + std::string(850, '-') +
                           "--><script></script><meta charset=iso-8859-2></head>"
                           "<body><p>anna@example.org</p></body></html>";
  // The declaration starts at byte 901 and ends before 926, so it fits into the first 1024 with 98
  // bytes to spare. Anything longer put in front of it would push it out of reach.
  for (const PageStyle style : {PageStyle::kStrong, PageStyle::kCsp}) {
    const ProtectResult result = Protect(page, {.style = style});
    EXPECT_FALSE(result.edits.empty());
    // Sniffing the output, not the input, shows that the declaration can still be found after the
    // insertions.
    EXPECT_EQ(SniffEncoding(result.output).encoding.name, "ISO-8859-2");
    const std::size_t declaration = result.output.find("<meta charset=iso-8859-2>");
    // The strong style is recognised by its style element, the csp style by its link element. A
    // lost declaration fails too, since find then gives npos, the largest value.
    EXPECT_LT(declaration, result.output.find(style == PageStyle::kStrong ? "<style>" : "<link"));
  }
}

TEST(LegacyPages, a_page_without_a_declared_encoding_that_is_not_utf8_stays_byte_for_byte) {
  // Browsers guess its encoding from its bytes, and our insertions would
  // change the guess.
  const std::string page = Contents(fs::path(BREZLIN_FIXTURES) / "undeclared-windows-1250.html");
  for (const PageStyle style : {PageStyle::kStrong, PageStyle::kCsp}) {
    const ProtectResult result = Protect(page, {.style = style});
    EXPECT_TRUE(result.edits.empty());
    EXPECT_EQ(result.output, page);
    ASSERT_EQ(result.findings.size(), 3u);
    for (const Finding& finding : result.findings) {
      EXPECT_EQ(finding.note,
                "left alone: the page declares no encoding and is not UTF-8, so browsers guess it");
    }
  }
  // Declared, or UTF-8 after all: protected.
  EXPECT_FALSE(Protect("<meta charset=windows-1250>" + page, {}).edits.empty());
  // Nothing is declared here, but the bytes C5 82 are valid UTF-8, so there is no encoding to
  // guess.
  EXPECT_FALSE(Protect("<p>Micha\xC5\x82: michal@example.pl", {}).edits.empty());
}

// In the page the digits 6 and 4 are written as hex escapes, because a digit right after a NUL
// escape would be read as part of an octal one.
TEST(LegacyPages, check_names_each_place_and_address_once_in_a_decoded_page) {
  // In UTF-16, "&#64;" and the tag-stripped text find the address where the
  // page's one character stands for two places of the decoded text.
  const std::string page = "\xFF\xFE<\0p\0>\0\x00\xDC&\0#\0\x36\0\x34\0;\0b\0.\0o\0r\0g\0"s;
  const std::vector<Leak> leaks = FindLeaks(page, FileKind::kHtml).leaks;
  // Starts at 1 so that i - 1 stays in range; with fewer than two leaks there is nothing to
  // compare. Neighbours may share an offset or an address, but not both.
  for (std::size_t i = 1; i < leaks.size(); ++i) {
    EXPECT_FALSE(leaks[i].offset == leaks[i - 1].offset &&
                 leaks[i].address == leaks[i - 1].address);
  }
}

}  // namespace
}  // namespace brezlin::pages
