/*
 * Checks the generated mail link from both ends. Short addresses are compared with the exact bytes
 * expected, mostly built from a fixed head and tail; long, random and exhaustive ones are read
 * back, and the link must lead to the address and show it. The snippet splits the target at each
 * "@" and "." and writes the shown text as numeric references, so its size can be worked out too.
 * The last tests cover the UTF-8 encoder, decoder and validity check on their own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "snippet.h"
#include "snippet_reader.h"
#include "utf8.h"

namespace brezlin {
namespace {

using testing::MailtoTarget;
using testing::ReadSnippet;
using testing::Utf8;

constexpr std::string_view kHead =
    "<p><script language=\"JavaScript\"><!--\r\n"
    "var malpa='@';\r\n"
    "var kropa='.';\r\n"
    "var m1='mai';\r\n"
    "var m2='lto:';\r\n";
constexpr std::string_view kTail = "\r\n// --></script></p>";

// The target goes in raw, right after an opening quote, so a target that starts with a piece must
// close that quote first: '+malpa+'x gives '+m1+m2+''+malpa+'x.
std::string SnippetWithLink(std::string_view target, std::string_view text) {
  return std::string(kHead) + "document.write('<a href=\"'+m1+m2+'" + std::string(target) + "\">" +
         std::string(text) + "</a>');" + std::string(kTail);
}

// Spelled out in full and not built with SnippetWithLink(), so a wrong byte in kHead or kTail
// can't hide here.
TEST(GenerateSnippet, writes_the_seven_lines_byte_for_byte) {
  const std::string snippet = GenerateSnippet("a@b.c");
  EXPECT_EQ(snippet,
            "<p><script language=\"JavaScript\"><!--\r\n"
            "var malpa='@';\r\n"
            "var kropa='.';\r\n"
            "var m1='mai';\r\n"
            "var m2='lto:';\r\n"
            "document.write('<a href=\"'+m1+m2+'a'+malpa+'b'+kropa+'c\">"
            "&#97;&#64;&#98;&#46;&#99;</a>');\r\n"
            "// --></script></p>");
  // 166 for the frame, 21 for the target (three letters and two pieces of 9) and 25 for five
  // references of 5 characters.
  EXPECT_EQ(snippet.size(), 212u);
}

TEST(GenerateSnippet, empty_address_gives_the_bare_166_character_frame) {
  const std::string snippet = GenerateSnippet("");
  EXPECT_EQ(snippet, SnippetWithLink("", ""));
  EXPECT_EQ(snippet.size(), 166u);
}

struct LinkCase {
  // Also becomes part of the test's name, so it must be unique and hold just letters, digits and
  // underscores.
  const char* name;
  // A view with its own length: the controls case passes 6 explicitly, as its first byte is zero
  // and would otherwise end the string at once.
  std::string_view address;
  std::string_view target;  // after the opening '+m1+m2+'
  std::string_view text;

  // GoogleTest finds this through the argument's type and prints the case name in place of the
  // struct's contents.
  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class GenerateSnippetLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(GenerateSnippetLink, builds_target_and_text_piece_by_piece) {
  const LinkCase& c = GetParam();
  EXPECT_EQ(GenerateSnippet(c.address), SnippetWithLink(c.target, c.text));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, GenerateSnippetLink, ::testing::Values(
    LinkCase{"two_dots_in_a_row", "a..b", "a'+kropa+''+kropa+'b", "&#97;&#46;&#46;&#98;"},
    LinkCase{"leading_at", "@x", "'+malpa+'x", "&#64;&#120;"},
    LinkCase{"several_at_signs", "a@b@c", "a'+malpa+'b'+malpa+'c", "&#97;&#64;&#98;&#64;&#99;"},
    LinkCase{"no_at_sign", "abc", "abc", "&#97;&#98;&#99;"},
    LinkCase{"digits_are_not_padded", "-d", "-d", "&#45;&#100;"},
    LinkCase{"space_is_kept", " ", " ", "&#32;"},
    LinkCase{"case_is_kept", "Jan@X.PL", "Jan'+malpa+'X'+kropa+'PL",
             "&#74;&#97;&#110;&#64;&#88;&#46;&#80;&#76;"},
    LinkCase{"greater_than_is_copied", "a>b", "a>b", "&#97;&#62;&#98;"},
    // Raw, these would end the address part of the URL or change it (RFC 6068).
    LinkCase{"fragment_query_and_percent", "a#b?c%41@x", "a%23b%3Fc%2541'+malpa+'x",
             "&#97;&#35;&#98;&#63;&#99;&#37;&#52;&#49;&#64;&#120;"},
    // Code points, not code-page bytes: a browser reads &#179; as a superscript three.
    LinkCase{"polish_letter", "\xC5\x82", "\xC5\x82", "&#322;"},
    LinkCase{"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "&#128512;"},
    // Raw, these would end the script string, the attribute or the script element.
    LinkCase{"apostrophe", "o'b@x", "o&#39;b'+malpa+'x", "&#111;&#39;&#98;&#64;&#120;"},
    LinkCase{"double_quote", "x\"y", "x&#34;y", "&#120;&#34;&#121;"},
    LinkCase{"backslash", "a\\b", "a&#92;b", "&#97;&#92;&#98;"},
    LinkCase{"less_than", "</script>", "&#60;/script>", "&#60;&#47;&#115;&#99;&#114;&#105;&#112;&#116;&#62;"},
    LinkCase{"ampersand", "a&b", "a&#38;b", "&#97;&#38;&#98;"},
    LinkCase{"controls", std::string_view("\0\t\n\r\x1F\x7F", 6), "&#0;&#9;&#10;&#13;&#31;&#127;",
             "&#0;&#9;&#10;&#13;&#31;&#127;"},
    LinkCase{"line_separators", "\xE2\x80\xA8\xE2\x80\xA9", "&#8232;&#8233;", "&#8232;&#8233;"},
    // Ill-formed UTF-8 reads as U+FFFD, one for each maximal well-formed prefix.
    LinkCase{"lone_lead_byte", "\xC3", "\xEF\xBF\xBD", "&#65533;"},
    LinkCase{"truncated_sequence", "a\xE2\x82z", "a\xEF\xBF\xBDz", "&#97;&#65533;&#122;"},
    LinkCase{"overlong_slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "&#65533;&#65533;"},
    LinkCase{"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
             "&#65533;&#65533;&#65533;"},
    LinkCase{"past_U_10FFFF", "\xF4\x90\x80\x80",
             "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "&#65533;&#65533;&#65533;&#65533;"}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });
// clang-format on

// What the browser sees: the link goes to "mailto:" + address and shows the address.
void ExpectReadsBack(std::string_view address) {
  const auto link = ReadSnippet(GenerateSnippet(address));
  // A fatal assertion leaves just this function, so a caller that loops has to ask for failures
  // itself. It also keeps an empty link from being read below.
  ASSERT_TRUE(link.has_value()) << "not a well-formed snippet for: " << address;
  EXPECT_EQ(link->href, MailtoTarget(address));
  EXPECT_EQ(link->text, address);
}

TEST(GenerateSnippet, long_address_is_processed_in_full) {
  std::string address;
  while (address.size() < 600) address += "jan.kowalski+" + std::to_string(address.size()) + "@";
  address += "example.com";
  const std::string snippet = GenerateSnippet(address);

  // 9 characters for each "@" and "." in the target, 1 for any other, plus the reference.
  std::size_t expected_size = 166;
  for (const char c : address) {
    expected_size += (c == '@' || c == '.') ? 9 : 1;
    // The decimal code plus "&#" and ";". In all, "@" adds 9 + 5 = 14 and "j" (106) adds 1 + 6 =
    // 7.
    expected_size += std::to_string(static_cast<int>(c)).size() + 3;
  }
  EXPECT_EQ(snippet.size(), expected_size);
  ExpectReadsBack(address);
}

TEST(GenerateSnippet, every_unicode_scalar_value_reads_back_alone_and_in_an_address) {
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    // Surrogates are no scalar values and have no UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string address = std::string("a").append(Utf8(c)).append("@b.c");
    const auto link = ReadSnippet(GenerateSnippet(address));
    // The assertions stop the loop at the first bad code point, where over a million might fail
    // alike.
    ASSERT_TRUE(link.has_value()) << "U+" << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(link->href, MailtoTarget(address)) << "U+" << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(link->text, address) << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

TEST(GenerateSnippet, random_addresses_read_back) {
  // Weighted towards what breaks things: the characters with pieces or references.
  const std::u32string alphabet =
      U"@@..''\"\\<>&&%#?\t\n\r\x7F\u2028\u2029 -_+azAZ09ąćęłńóśźżĄŁ€\uFFFD😀\U0010FFFF";
  // A fixed seed, so a failing address turns up again on the next run.
  std::mt19937 random(20261215);
  for (int round = 0; round < 5000; ++round) {
    std::uniform_int_distribution<std::size_t> length(1, 40);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string address;
    for (std::size_t n = length(random); n > 0; --n) address += Utf8(alphabet[pick(random)]);
    ExpectReadsBack(address);
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

TEST(GenerateSnippet, output_is_always_valid_utf8) {
  for (int byte = 0; byte < 256; ++byte) {
    // One char by count, so byte 0 gives a string of length 1. The bytes from 0x80 up are
    // ill-formed alone and must come out replaced.
    const std::string address(1, static_cast<char>(byte));
    EXPECT_TRUE(IsValidUtf8(GenerateSnippet(address))) << "byte " << byte;
  }
}

TEST(GenerateSnippet, same_address_gives_same_snippet) {
  EXPECT_EQ(GenerateSnippet("jan@example.com"), GenerateSnippet("jan@example.com"));
}

struct Utf8Case {
  std::string_view bytes;
  bool valid;
};

TEST(IsValidUtf8, accepts_well_formed_text_only) {
  // Several bad sequences sit right next to good ones: ED 9F BF is the last code point before the
  // surrogates, ED A0 80 would be the first of them.
  const Utf8Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", true},  // zażółć
      {"\xEF\xBF\xBD", true},                        // U+FFFD itself
      {"\xF4\x8F\xBF\xBF", true},                    // U+10FFFF
      {"\xED\x9F\xBF", true},                        // U+D7FF, just below the surrogates
      {"\x80", false},                               // continuation without a lead
      {"\xC1\xBF", false},                           // overlong
      {"\xE0\x9F\xBF", false},                       // overlong
      {"\xED\xA0\x80", false},                       // surrogate
      {"\xF4\x90\x80\x80", false},                   // past U+10FFFF
      {"\xF5\x80\x80\x80", false},                   // no such lead byte
      {"ok\xE2\x82", false},                         // cut off at the end
      {"\xFF", false},
  };
  for (const Utf8Case& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(AppendUtf8, every_code_point_reads_back_and_the_rest_becomes_u_fffd) {
  // Goes two values past U+10FFFF, so the far side of the range is tried as well.
  for (char32_t c = 0; c <= 0x110001; ++c) {
    std::string bytes;
    AppendUtf8(c, bytes);
    const bool encodable = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    const DecodedCodePoint decoded = DecodeUtf8(bytes);
    ASSERT_EQ(decoded.code_point, encodable ? c : kReplacementCharacter)
        << std::hex << static_cast<std::uint32_t>(c);
    // The decoder must use up all the bytes, which shows that the encoder wrote one character and
    // nothing after it.
    ASSERT_EQ(decoded.length, bytes.size()) << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace brezlin
