// The strong and csp styles, read back by an independent reader, and the
// sinks that carry every style's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "obfuscation.h"
#include "reveal.h"
#include "sink.h"
#include "snippet.h"
#include "snippet_reader.h"
#include "text/address.h"

namespace brezlin {
namespace {

using testing::ReadObfuscatedSnippet;
using testing::Utf8;

TEST(StrongAndCspStyles, write_a_link_with_scrambled_data_and_decoy_text_byte_for_byte) {
  const std::string csp = GenerateSnippet("a@b.c", SnippetStyle::kCsp);
  EXPECT_EQ(csp,
            "<a data-brezlin=\"3SpzVv03bcXFbkd5A4fh8\">a<brezlin-decoy>3;</brezlin-decoy>@"
            "<brezlin-decoy>,y</brezlin-decoy>b<brezlin-decoy>6yw</brezlin-decoy>."
            "<brezlin-decoy>yd</brezlin-decoy>c</a>");
  const std::string text_start = "<a data-brezlin=\"3SpzVv03bcXFbkd5A4fh8\">";
  // Strong is the csp snippet with the stylesheet put in right after the opening tag and the
  // decoder added at the end. Building the expected value that way ties the two styles to the same
  // data and decoys.
  EXPECT_EQ(GenerateSnippet("a@b.c", SnippetStyle::kStrong),
            text_start + std::string(InlineStylesheet()) + csp.substr(text_start.size()) +
                std::string(InlineDecoder()));
  EXPECT_EQ(InlineStylesheet(), "<style>brezlin-decoy{display:none!important}</style>");
  EXPECT_EQ(PageStylesheet(), "brezlin-decoy{display:none!important}\n");
}

TEST(RevealStyles, write_the_strong_data_and_decoys_in_our_own_element_byte_for_byte) {
  const std::string markup =
      "<brezlin-reveal data-brezlin-reveal=\"3SpzVv03bcXFbkd5A4fh8\">a<brezlin-decoy>3;"
      "</brezlin-decoy>@<brezlin-decoy>,y</brezlin-decoy>b<brezlin-decoy>6yw</brezlin-decoy>."
      "<brezlin-decoy>yd</brezlin-decoy>c</brezlin-reveal>";
  EXPECT_EQ(GenerateSnippet("a@b.c", SnippetStyle::kRevealCsp), markup);
  const std::string inline_snippet = GenerateSnippet("a@b.c", SnippetStyle::kReveal);
  EXPECT_TRUE(
      inline_snippet.starts_with(std::string(InlineRevealStylesheet()) + markup + "<script>"))
      << inline_snippet;
  // The script ends at its own end tag and holds no other.
  EXPECT_EQ(inline_snippet.find("</script>"), inline_snippet.size() - 9);
  // A script holding "<!--" and then "<script" makes an HTML parser pass over the next end tag, so
  // the opener must not occur at all.
  EXPECT_EQ(inline_snippet.find("<!--"), std::string::npos);
  EXPECT_EQ(inline_snippet.find('\n'), std::string::npos);

  // A label of one's own stands escaped in an attribute of the element.
  StringSink labelled(512);
  WriteSnippet("a@b.c", SnippetStyle::kRevealCsp, "Mail <us> & \"more\"", labelled);
  // A label changes the opening tag and nothing else: what follows the first ">" must match the
  // unlabelled markup.
  EXPECT_EQ(std::move(labelled).Take(),
            "<brezlin-reveal data-brezlin-reveal=\"3SpzVv03bcXFbkd5A4fh8\" "
            "data-brezlin-label=\"Mail &lt;us&gt; &amp; &quot;more&quot;\">" +
                markup.substr(markup.find('>') + 1));

  EXPECT_EQ(RevealStylesheet(),
            std::string(PageStylesheet()) +
                "brezlin-reveal>button:focus-visible{outline:2px solid!important;"
                "outline-offset:2px!important}\n");
  EXPECT_EQ(InlineRevealStylesheet(),
            "<style>brezlin-decoy{display:none!important}brezlin-reveal>button:focus-visible{"
            "outline:2px solid!important;outline-offset:2px!important}</style>");
  // The page script is read as ASCII whatever the page's encoding, and fits in
  // a script element.
  EXPECT_TRUE(std::all_of(RevealScript().begin(), RevealScript().end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(RevealScript().find("</"), std::string_view::npos);
  EXPECT_EQ(RevealScript().find("<!--"), std::string_view::npos);
  EXPECT_EQ(RevealScript().back(), '\n');
  EXPECT_EQ(InlineRevealScript(), "<script>" + std::string(RevealScript()) + "</script>");
}

// A piece of an address whose other pieces are in other text nodes: an "@"
// at its edge, or next to it outside, is kept from the neighbouring text by a
// decoy of breakers, so stripping the tags never joins an address.
TEST(DecoyText, pieces_next_to_an_at_sign_elsewhere_get_breakers_at_that_edge) {
  using enum Neighbour;
  struct Case {
    const char* name;
    std::string_view piece;
    // The first edge tells what stands before the piece, the second what stands after it. They
    // must agree with `before` and `after`, which are not passed to AppendDecoyText.
    DecoyEdges edges;
    std::string_view before;  // the neighbouring text, as a tool that strips tags joins it
    std::string_view after;
  };
  const Case cases[] = {
      {"at_sign_alone", "@", {kText, kText}, "anna", "example.org"},
      {"local_part_before_an_at_sign", "anna", {kNone, kAtSign}, "", "@example.org"},
      {"domain_after_an_at_sign", "example.org", {kAtSign, kNone}, "anna@", ""},
      {"ends_with_the_at_sign", "anna@", {kNone, kText}, "", "example.org"},
      {"starts_with_the_at_sign", "@example.org", {kText, kNone}, "anna", ""},
      {"second_at_sign_after_an_address", "a@domain.tld", {kNone, kAtSign}, "", "@autoreply.org"},
  };
  for (const Case& c : cases) {
    StringSink sink(256);
    AppendDecoyText(c.piece, sink, c.edges);
    const std::string html = std::move(sink).Take();
    // Six seed digits and no units are valid data for an empty address, which lets the reader
    // accept the link; of its result just the two texts of the body are used here.
    const auto link = testing::ReadObfuscatedSnippet("<a data-brezlin=\"000001\">" + html + "</a>");
    // ASSERT ends the whole test at the first unreadable piece, as `link` can't be dereferenced
    // then; the EXPECT lines let the remaining cases run.
    ASSERT_TRUE(link.has_value()) << c.name << ": " << html;
    EXPECT_EQ(link->visible_text, c.piece) << c.name;
    const std::string stripped = std::string(c.before) + link->stripped_text + std::string(c.after);
    EXPECT_TRUE(pages::FindAddresses(stripped).empty()) << c.name << ": " << stripped;
    // Without neighbours, the same text gets no edge decoys.
    StringSink alone(256);
    AppendDecoyText(c.piece, alone);
    // Decoys inside the piece could be enough to hide an address, so this makes sure that the
    // edges changed the output.
    EXPECT_NE(html, std::move(alone).Take()) << c.name;
  }
}

// Addresses awkward for one layer or another: quotes and tags for HTML, "%", "#" and "?" for the
// URL, characters beyond U+FFFF for the UTF-16 units. All are well-formed UTF-8, and new ones must
// be too, since the tests compare what is read back with the address itself.
std::vector<std::string> HardAddresses() {
  // Copies of 15 bytes up to 5,010, the first length not below 5,000; with the domain that makes
  // 5,022.
  std::string very_long;
  while (very_long.size() < 5000) very_long += "very.long-name+";
  very_long += "@example.com";
  // Where a letter from a to f follows a hex escape it is written as an escape too, such as \x61,
  // since the one before would otherwise swallow it.
  return {
      "jan.kowalski@example.com",
      "\xC5\x82ukasz.\xC5\xBC\xC3\xB3\xC5\x82w@przyk\xC5\x82\x61\x64.pl",
      "\xF0\x9F\x98\x80@example.com",
      "o'brien@example.com",
      "x\" onmouseover=\"alert(1)@example.com",
      "a\\b\\'c@example.com",
      "</script><b>x</b>@example.com",
      "<!--<script>@example.com",
      "a&b&amp;c&#64;@example.com",
      "-->@example.com",
      std::string("tab\there\x01@example.com"),
      "a\xE2\x80\xA8\x62@example.com",
      ".@..@",
      "a#b?c%41@example.com",
      "x",
      very_long,
  };
}

// Forms of the address a generic decoder would read straight out of the source.
std::vector<std::string> PlainForms(std::string_view address) {
  std::string reversed(address.rbegin(), address.rend());
  std::string references;
  for (const char c : address)
    references += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
  return {std::string(address), reversed, references};
}

TEST(StrongAndCspStyles, read_back_as_the_address_with_scripts_on_and_off) {
  for (const SnippetStyle style : {SnippetStyle::kStrong, SnippetStyle::kCsp}) {
    for (const std::string& address : HardAddresses()) {
      const std::string snippet = GenerateSnippet(address, style);
      const auto link = ReadObfuscatedSnippet(snippet);
      ASSERT_TRUE(link.has_value()) << snippet;
      // The reader builds `href` and `text` from the data attribute and `visible_text` from the
      // body, so these lines check the two carriers of the address separately.
      EXPECT_EQ(link->href, testing::MailtoTarget(address));
      EXPECT_EQ(link->text, address);
      EXPECT_EQ(link->visible_text, address);
      EXPECT_EQ(link->has_inline_decoder, style == SnippetStyle::kStrong);
      EXPECT_EQ(link->has_inline_stylesheet, style == SnippetStyle::kStrong);
      // A single character can't be split by a decoy and stands in the snippet as it is, so "x" is
      // left out.
      if (address.size() > 1) {
        for (const std::string& form : PlainForms(address)) {
          EXPECT_EQ(snippet.find(form), std::string::npos) << "found " << form << " in " << snippet;
        }
      }
      // A tool that strips the tags reads no address at all.
      EXPECT_TRUE(pages::FindAddresses(link->stripped_text).empty()) << link->stripped_text;
    }
  }
}

TEST(StrongAndCspStyles, ill_formed_utf8_reads_as_replacement_characters) {
  // C3 lacks its second byte and E2 82 its third. Each broken sequence turns into one U+FFFD (EF
  // BF BD), however many bytes it had, and the "@" and "." after them survive.
  const auto link =
      ReadObfuscatedSnippet(GenerateSnippet("a\xC3@b\xE2\x82.pl", SnippetStyle::kCsp));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->text, "a\xEF\xBF\xBD@b\xEF\xBF\xBD.pl");
  EXPECT_EQ(link->visible_text, link->text);
}

TEST(StrongAndCspStyles, random_addresses_read_back_and_strip_to_no_address) {
  // Repeating "@" and "." makes them come up more often, and with them near-addresses. Being
  // UTF-32, the string gives a whole code point for each pick.
  const std::u32string alphabet = U"@@@...''\"\\<>&&\t\r\x7F\u2028 -_+azAZ09ąłń€\uFFFD😀\U0010FFFF";
  // A fixed seed makes a failure repeat with the same standard library; the distributions may
  // differ between libraries.
  std::mt19937 random(20261215);
  for (int round = 0; round < 3000; ++round) {
    std::uniform_int_distribution<std::size_t> length(1, 60);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string address;
    for (std::size_t n = length(random); n > 0; --n) address += Utf8(alphabet[pick(random)]);
    // Csp alone will do, since strong carries the same data and decoys.
    const auto link = ReadObfuscatedSnippet(GenerateSnippet(address, SnippetStyle::kCsp));
    ASSERT_TRUE(link.has_value()) << address;
    ASSERT_EQ(link->text, address);
    ASSERT_EQ(link->visible_text, address);
    ASSERT_TRUE(pages::FindAddresses(link->stripped_text).empty()) << link->stripped_text;
  }
}

TEST(StrongAndCspStyles, same_address_same_bytes_and_different_addresses_different_data) {
  EXPECT_EQ(GenerateSnippet("jan@example.com", SnippetStyle::kStrong),
            GenerateSnippet("jan@example.com", SnippetStyle::kStrong));
  const std::string a = GenerateSnippet("jan@example.com", SnippetStyle::kCsp);
  const std::string b = GenerateSnippet("jam@example.com", SnippetStyle::kCsp);
  // The first 17 characters are the fixed start of the tag; the other 23 are six seed digits and
  // the start of the units.
  EXPECT_NE(a.substr(0, 40), b.substr(0, 40));  // the seed follows the address
}

TEST(StrongAndCspStyles, scripts_hold_nothing_that_could_end_them_early) {
  // The first "</" is 9 characters from the end, the length of "</script>", so there is no earlier
  // one. The page script comes without an element around it and must hold none at all.
  EXPECT_EQ(InlineDecoder().find("</"), InlineDecoder().size() - 9);
  EXPECT_EQ(InlineDecoder().find("<!--"), std::string_view::npos);
  EXPECT_EQ(PageScript().find("</"), std::string_view::npos);
  EXPECT_EQ(PageScript().find("<!--"), std::string_view::npos);
  EXPECT_EQ(PageScript().back(), '\n');
}

// The page script removes a decoy with its text only when the text looks like
// one it could have written; anything else a decoy holds is kept.
TEST(DecoyText, every_decoy_holds_what_the_page_script_takes_for_its_own_text) {
  constexpr std::string_view kOwnText = "/^[0-9a-z,;:]{0,5}$/";
  // The checks in the loop repeat this pattern by hand: at most five characters from the same set.
  // If the script's pattern changes, this line fails first and points to them.
  ASSERT_NE(PageScript().find(kOwnText), std::string_view::npos);
  constexpr std::string_view kStart = "<brezlin-decoy>";
  constexpr std::string_view kEnd = "</brezlin-decoy>";
  std::size_t decoys = 0;
  for (const std::string& address : HardAddresses()) {
    for (const DecoyEdges edges :
         {DecoyEdges{}, DecoyEdges{Neighbour::kAtSign, Neighbour::kAtSign}}) {
      StringSink sink(address.size() * 64 + 256);
      AppendDecoyText(address, sink, edges);
      const std::string html = std::move(sink).Take();
      for (std::size_t at = html.find(kStart); at != std::string::npos;
           at = html.find(kStart, at)) {
        at += kStart.size();
        const std::string_view text(html.data() + at, html.find(kEnd, at) - at);
        EXPECT_LE(text.size(), 5u) << text;
        EXPECT_EQ(text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz,;:"),
                  std::string_view::npos)
            << text;
        ++decoys;
      }
    }
  }
  // Keeps the test from passing on nothing, should the decoy tag be spelled differently or no
  // decoys be written.
  EXPECT_GT(decoys, 1000u);
}

TEST(SnippetStyleNamed, knows_the_styles_and_nothing_else) {
  EXPECT_EQ(SnippetStyleNamed("classic"), SnippetStyle::kClassic);
  EXPECT_EQ(SnippetStyleNamed("strong"), SnippetStyle::kStrong);
  EXPECT_EQ(SnippetStyleNamed("csp"), SnippetStyle::kCsp);
  EXPECT_EQ(SnippetStyleNamed("reveal"), SnippetStyle::kReveal);
  EXPECT_EQ(SnippetStyleNamed("reveal-csp"), SnippetStyle::kRevealCsp);
  EXPECT_EQ(SnippetStyleNamed("reveal csp"), std::nullopt);
  EXPECT_EQ(SnippetStyleNamed("Strong"), std::nullopt);
  EXPECT_EQ(SnippetStyleNamed(""), std::nullopt);
}

// Streams into pieces of the sizes the writer hands out, as brezlin-cli does.
std::string Streamed(std::string_view address, SnippetStyle style,
                     std::vector<std::size_t>* writes) {
  std::string out;
  StreamSink sink([&](std::string_view bytes) {
    out += bytes;
    if (writes) writes->push_back(bytes.size());
  });
  WriteSnippet(address, style, sink);
  // The sink can hold back bytes that haven't filled its buffer, so without the flush `out` could
  // lack the end of the snippet.
  sink.Flush();
  return out;
}

TEST(WriteSnippet, streams_the_same_bytes_as_the_string_in_buffer_sized_writes) {
  // The piece is 32 bytes, so 9,375 copies make exactly 300,000.
  std::string address;
  while (address.size() < 300'000) address += "jan.kowalski+news@example.com.\xC5\x82";
  for (const SnippetStyle style :
       {SnippetStyle::kClassic, SnippetStyle::kStrong, SnippetStyle::kCsp, SnippetStyle::kReveal,
        SnippetStyle::kRevealCsp}) {
    std::vector<std::size_t> writes;
    EXPECT_EQ(Streamed(address, style, &writes), GenerateSnippet(address, style));
    // More than two writes shows that the buffer was really emptied along the way; it also keeps
    // max_element below from giving the end of an empty vector to dereference.
    ASSERT_GT(writes.size(), 2u);
    // Memory stays at one buffer: no write is larger than it.
    EXPECT_LE(*std::max_element(writes.begin(), writes.end()), StreamSink::kBufferSize);
    for (const std::string& small : HardAddresses()) {
      EXPECT_EQ(Streamed(small, style, nullptr), GenerateSnippet(small, style));
    }
  }
}

TEST(Sinks, carry_pieces_larger_than_their_buffers_and_room_requests_intact) {
  // Two buffers and 3 bytes over, so it neither fits in one buffer nor divides evenly into them.
  const std::string big(StreamSink::kBufferSize * 2 + 3, 'x');
  std::string streamed;
  StreamSink stream([&](std::string_view bytes) { streamed += bytes; });
  StringSink string(4);
  CountingSink counter;
  for (Sink* sink : std::initializer_list<Sink*>{&stream, &string, &counter}) {
    sink->Append("ab");
    sink->Append(big);
    sink->Append('c');
    char* room = sink->Room(Sink::kMostRoom);
    // The whole room is written but five bytes are committed, so each sink has to hand out
    // kMostRoom bytes of real memory, the counting one too, and keep just the first five.
    std::fill(room, room + Sink::kMostRoom, 'r');
    sink->Commit(5);
  }
  stream.Flush();
  const std::string expected = "ab" + big + "crrrrr";
  EXPECT_EQ(streamed, expected);
  EXPECT_EQ(std::move(string).Take(), expected);
  EXPECT_EQ(counter.Count(), expected.size());
}

}  // namespace
}  // namespace brezlin
