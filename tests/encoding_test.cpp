/*
 * Checks how the encoding of a page is found and how its bytes become UTF-8 text. SniffEncoding
 * picks an encoding from the first bytes, EncodingForLabel turns a declared label into a canonical
 * name and a kind, and DecodePage converts the page while recording where each piece of text came
 * from. The offsets matter because a place found in the decoded text must lead back to a byte of
 * the original page. Each test runs a table of cases and names the failing one.
 */
#include "text/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brezlin::pages {
namespace {

using namespace std::literals;

TEST(SniffEncoding, decides_as_browsers_do_from_the_byte_order_mark_and_the_first_meta) {
  struct Case {
    const char* name;
    // A std::string, as the UTF-16 cases contain zero bytes: their s suffix keeps the full length,
    // where a plain literal would be cut at the first zero.
    std::string bytes;
    std::string_view encoding;
    std::size_t bom_size = 0;
  };
  // The meta tag for latin2 is 21 bytes long, so after 1003 spaces it ends exactly at byte 1024
  // and counts. Two more spaces make it end at 1026, and the default UTF-8 stands.
  const std::string spaces(1003, ' ');
  // clang-format off
  const Case cases[] = {
      {"nothing_declared", "<p>Zażółć", "UTF-8"},
      {"utf8_bom", "\xEF\xBB\xBF<p>x", "UTF-8", 3},
      {"bom_wins_over_meta", "\xEF\xBB\xBF<meta charset=iso-8859-1><p>x", "UTF-8", 3},
      {"utf16le_bom", "\xFF\xFE<\0"s, "UTF-16LE", 2},
      {"utf16be_bom", "\xFE\xFF\0<"s, "UTF-16BE", 2},
      {"meta_charset", "<meta charset=\"windows-1250\">", "windows-1250"},
      {"case_and_spaces", "<META CharSet=' Latin2 '>", "ISO-8859-2"},
      {"slash_after_meta", "<meta/charset=koi8-r>", "KOI8-R"},
      {"http_equiv", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\">",
       "ISO-8859-2"},
      {"pragma_after_content", "<meta content='text/html;charset=euc-jp' HTTP-EQUIV=content-type>",
       "EUC-JP"},
      {"quoted_label_in_content", "<meta http-equiv=content-type content='text/html; charset=\"sjis\"'>",
       "Shift_JIS"},
      {"content_without_pragma", "<meta content=\"text/html; charset=koi8-r\"><p>", "UTF-8"},
      {"unknown_label_then_next_meta", "<meta charset=bogus><meta charset=cp1251>", "windows-1251"},
      {"first_meta_wins", "<meta charset=utf-8><noscript><meta charset=iso-8859-1></noscript>",
       "UTF-8"},
      {"utf16_label_means_utf8", "<meta charset=utf-16>", "UTF-8"},
      {"utf16be_label_means_utf8", "<meta charset=UTF-16BE>", "UTF-8"},
      {"x_unicode20utf8", "<meta charset=x-unicode20utf8>", "UTF-8"},
      {"x_user_defined", "<meta charset=x-user-defined>", "windows-1252"},
      {"us_ascii", "<meta charset=us-ascii>", "windows-1252"},
      {"replacement", "<meta charset=iso-2022-kr>", "replacement"},
      {"duplicate_attribute_ignored", "<meta charset=latin2 charset=latin1>", "ISO-8859-2"},
      {"meta_in_comment", "<!-- <meta charset=latin2> --><p>", "UTF-8"},
      {"shortest_comment", "<!--><meta charset=latin2>", "ISO-8859-2"},
      {"meta_in_attribute_value", "<p title=\"<meta charset=latin2>\">x", "UTF-8"},
      {"meta_in_end_tag", "</p charset=latin2 x='<meta charset=latin1>'><meta charset=cp1250>",
       "windows-1250"},
      {"doctype_and_processing_instruction",
       "<!DOCTYPE html><?xml encoding='latin2'?><meta charset=cp1250>", "windows-1250"},
      {"metadata_is_no_meta", "<metadata charset=latin2>", "UTF-8"},
      {"meta_ending_at_1024_bytes", spaces + "<meta charset=latin2>", "ISO-8859-2"},
      {"meta_past_1024_bytes", spaces + "  <meta charset=latin2>", "UTF-8"},
      {"unterminated_meta", "<meta charset=latin2", "UTF-8"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const SniffedEncoding sniffed = SniffEncoding(c.bytes);
    EXPECT_EQ(sniffed.encoding.name, c.encoding) << c.name;
    EXPECT_EQ(sniffed.bom_size, c.bom_size) << c.name;
  }
  // Guards the boundary cases themselves: if the spaces or the tag change length, this fails
  // before those cases quietly stop testing the limit.
  EXPECT_EQ(spaces.size() + "<meta charset=latin2>"sv.size(), 1024u);
}

TEST(EncodingForLabel, classes_encodings_by_whether_ascii_bytes_always_stand_for_ascii) {
  struct Case {
    std::string_view label;
    std::string_view name;
    EncodingKind kind;
  };
  constexpr auto kAscii = EncodingKind::kAsciiCompatible;
  // Encodings where a byte in the ASCII range can be part of something else. In Shift_JIS the byte
  // 0x40, an at sign in ASCII, can be the second half of a character; in EUC-JP both halves lie
  // above ASCII.
  constexpr auto kOther = EncodingKind::kOther;
  const Case cases[] = {
      {"utf8", "UTF-8", EncodingKind::kUtf8}, {"unicode-1-1-utf-8", "UTF-8", EncodingKind::kUtf8},
      {"iso-8859-1", "windows-1252", kAscii}, {"ascii", "windows-1252", kAscii},
      {"l2", "ISO-8859-2", kAscii},           {"iso_8859-15", "ISO-8859-15", kAscii},
      {"iso-8859-16", "ISO-8859-16", kAscii}, {"x-cp1250", "windows-1250", kAscii},
      {"iso-8859-9", "windows-1254", kAscii}, {"tis-620", "windows-874", kAscii},
      {"koi8-ru", "KOI8-U", kAscii},          {"cp866", "IBM866", kAscii},
      {"x-mac-roman", "macintosh", kAscii},   {"x-mac-ukrainian", "x-mac-cyrillic", kAscii},
      {"logical", "ISO-8859-8-I", kAscii},    {"x-euc-jp", "EUC-JP", kAscii},
      {"ks_c_5601-1987", "EUC-KR", kAscii},   {"shift_jis", "Shift_JIS", kOther},
      {"windows-31j", "Shift_JIS", kOther},   {"gb2312", "GBK", kOther},
      {"gb18030", "gb18030", kOther},         {"big5-hkscs", "Big5", kOther},
      {"csiso2022jp", "ISO-2022-JP", kOther}, {"hz-gb-2312", "replacement", kOther},
      {"utf-16", "UTF-16LE", kOther},         {"unicodefffe", "UTF-16BE", kOther},
  };
  for (const Case& c : cases) {
    const auto encoding = EncodingForLabel(c.label);
    // ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(encoding) << c.label;
    EXPECT_EQ(encoding->name, c.name) << c.label;
    EXPECT_EQ(encoding->kind, c.kind) << c.label;
  }
  // Labels must match exactly: "latin2" is known, "latin-2" is not. An unknown label gives no
  // encoding, not a default.
  for (const std::string_view unknown : {"", "utf-7", "latin-2", "iso-8859-0", "windows-1249"}) {
    EXPECT_FALSE(EncodingForLabel(unknown)) << unknown;
  }
  // ASCII whitespace around a label and the case of its letters are ignored.
  EXPECT_EQ(EncodingForLabel("\t LATIN1\f\r\n")->name, "windows-1252");
}

TEST(DecodePage, maps_every_byte_of_the_text_to_where_its_character_starts) {
  struct Case {
    const char* name;
    std::string_view label;
    std::string bytes;
    std::string text;
    // One entry for each byte of text, holding the offset in bytes where its character starts. In
    // the first case the middle byte 0xB3 becomes two bytes of UTF-8, so offset 1 appears twice:
    // 0, 1, 1, 2. In ISO-2022-JP a shift sequence belongs to the character after it, so the final
    // letter, at byte 8, maps to 5.
    std::vector<std::size_t> source;
  };
  // clang-format off
  const Case cases[] = {
      {"single_byte", "iso-8859-2", "a\xB3" "b", "a\xC5\x82" "b", {0, 1, 1, 2}},
      {"c1_bytes_of_windows_1252", "windows-1252", "\x81\x80", "\xC2\x81\xE2\x82\xAC", {0, 0, 1, 1, 1}},
      {"accent_not_joined_to_its_letter", "windows-1258", "\xC3\xDE" "a", "\xC4\x82\xCC\x83" "a", {0, 0, 1, 1, 2}},
      {"euc_jp", "euc-jp", "\xA4\xA2@", "\xE3\x81\x82@", {0, 0, 0, 2}},
      {"shift_jis_trail_byte_in_ascii", "shift_jis", "\x83\x40@", "\xE3\x82\xA1@", {0, 0, 0, 2}},
      {"undecodable_byte", "shift_jis", "\x85@", "\xEF\xBF\xBD@", {0, 0, 0, 1}},
      {"cut_off_character", "euc-kr", "a\xB0", "a\xEF\xBF\xBD", {0, 1, 1, 1}},
      {"utf16le_after_bom", "utf-16le", "\xFF\xFE" "a\0\x42\x01"s, "a\xC5\x82", {2, 4, 4}},
      {"iso_2022_jp_shifts", "iso-2022-jp", "\x1B$B$\"\x1B(Ba", "\xE3\x81\x82" "a", {0, 0, 0, 5}},
      {"replacement_as_it_is", "iso-2022-kr", "a\xFF", "a\xFF", {0, 1}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SniffedEncoding encoding{*EncodingForLabel(c.label), 0};
    // The table has no field for the mark, so it is set here. Decoding skips those two bytes, but
    // offsets still count from the start of the page: the first letter maps to 2.
    if (c.bytes.starts_with("\xFF\xFE")) encoding.bom_size = 2;
    const auto decoded = DecodePage(c.bytes, encoding);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(decoded->text, c.text) << c.name;
    EXPECT_EQ(decoded->source, c.source) << c.name;
    // The end of the text has no entry in source, so it must map to the size of the page, which is
    // passed in for this.
    EXPECT_EQ(PageOffset(*decoded, decoded->text.size(), c.bytes.size()), c.bytes.size());
  }
}

}  // namespace
}  // namespace brezlin::pages
