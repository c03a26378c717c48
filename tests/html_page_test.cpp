#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "html_page.h"

namespace brezlin::pages {
namespace {

std::string_view Slice(std::string_view bytes, ByteRange range) {
  return bytes.substr(range.begin, range.size());
}

// The source bytes of text[begin, end) of `mapped`.
std::string_view SourceOf(std::string_view bytes, const MappedText& mapped, std::size_t begin,
                          std::size_t end) {
  return Slice(bytes, {mapped.SourceOffset(begin), mapped.SourceOffset(end)});
}

// The text of each stretch, runs joined.
std::vector<std::string> Stretches(const Page& page) {
  std::vector<std::string> stretches;
  for (std::size_t k = 0; k < page.runs.size(); ++k) {
    if (k == 0 || page.runs[k].stretch != page.runs[k - 1].stretch) stretches.emplace_back();
    stretches.back() += page.runs[k].text.text;
  }
  return stretches;
}

TEST(ParsePage, maps_decoded_text_back_to_the_source_bytes_it_came_from) {
  struct Case {
    const char* name;
    std::string_view html;
    std::string_view text;     // the one run's text
    std::string_view decoded;  // a piece of it
    std::string_view source;   // the source of that piece
  };
  // clang-format off
  const Case cases[] = {
      {"plain", "<p>anna@example.org</p>", "anna@example.org", "anna@example.org", "anna@example.org"},
      {"decimal", "<p>anna&#64;example.org</p>", "anna@example.org", "@example", "&#64;example"},
      {"hex_and_named", "<p>x anna&#x40;example&period;org</p>", "x anna@example.org", "anna@example.org", "anna&#x40;example&period;org"},
      {"no_semicolon", "<p>&copy 2024 anna</p>", "\xC2\xA9 2024 anna", "anna", "anna"},
      {"legacy_prefix", "<p>&copyright anna@x.org</p>", "\xC2\xA9right anna@x.org", "right", "right"},
      {"literal_ampersand", "<p>a & b &foo; anna@x.org</p>", "a & b &foo; anna@x.org", "anna@x.org", "anna@x.org"},
      {"escaped_ampersand", "<p>&amp;amp; anna@x.org</p>", "&amp; anna@x.org", "&amp;", "&amp;amp;"},
      {"cr_lf", "<p>one\r\ntwo anna@x.org</p>", "one\ntwo anna@x.org", "two anna", "two anna"},
      {"lone_cr", "<p>one\rtwo</p>", "one\ntwo", "\ntwo", "\rtwo"},
      {"ill_formed_utf8", "<p>a\xFFz anna@x.org</p>", "a\xEF\xBF\xBDz anna@x.org", "z anna", "z anna"},
      {"pre_newline", "<pre>\nanna@x.org</pre>", "anna@x.org", "anna@x.org", "anna@x.org"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const Page page = ParsePage(c.html);
    ASSERT_EQ(page.runs.size(), 1u) << c.name;
    const MappedText& run = page.runs[0].text;
    EXPECT_EQ(run.text, c.text) << c.name;
    EXPECT_TRUE(run.exact) << c.name;
    const std::size_t at = run.text.find(c.decoded);
    ASSERT_NE(at, std::string::npos) << c.name;
    EXPECT_EQ(SourceOf(c.html, run, at, at + c.decoded.size()), c.source) << c.name;
  }
}

TEST(ParsePage, joins_text_across_inline_elements_and_splits_it_at_blocks) {
  const Page page = ParsePage(
      "<p>Mail anna<span>&#64;</span>example<span>&#46;</span>org today</p>"
      "<p>one<br>two</p><div>three<b>four</b></div><p>five<!-- x -->six</p>");
  // Browsers show the text on either side of a comment as one.
  EXPECT_EQ(Stretches(page), (std::vector<std::string>{"Mail anna@example.org today", "one", "two",
                                                       "threefour", "fivesix"}));
  // The address's runs share their parent, so its source holds whole elements.
  EXPECT_EQ(page.runs[1].parent, page.runs[0].parent + 1);
  EXPECT_EQ(page.runs[2].parent, page.runs[0].parent);
}

TEST(ParsePage, marks_our_decoys_and_text_the_parser_moves_and_leaves_noscript_alone) {
  const Page page = ParsePage(
      "<p>an<brezlin-decoy>x;</brezlin-decoy>na@x.org</p>"
      "<table>moved<tr><td>cell</td></tr></table><noscript>anna@x.org</noscript>");
  ASSERT_EQ(page.runs.size(), 5u);
  EXPECT_EQ(page.runs[1].text.text, "x;");
  EXPECT_TRUE(page.runs[1].decoy);
  EXPECT_FALSE(page.runs[0].decoy || page.runs[2].decoy);
  // Decoys are inline: the address stays one stretch.
  EXPECT_EQ(page.runs[0].stretch, page.runs[2].stretch);
  EXPECT_EQ(page.runs[3].text.text, "moved");
  EXPECT_TRUE(page.runs[3].moved);
  EXPECT_FALSE(page.runs[4].moved);
  ASSERT_EQ(page.left_alone.size(), 1u);
  EXPECT_EQ(page.left_alone[0].kind, LeftAloneKind::kNoscript);
}

TEST(ParsePage, finds_links_with_their_href_attribute_and_tag_ends) {
  const std::string_view html =
      "<p><a class=\"m\" href=\"MAILTO:anna&#64;example.org?subject=Hi&amp;body=x\" "
      "title=t>write</a>\r\n<map><area href='mailto:a%40b.org'></map><a name=x>no href</a>"
      "<p><a href=mailto:bob@example.org>open";
  const Page page = ParsePage(html);
  ASSERT_EQ(page.links.size(), 3u);
  const Link& first = page.links[0];
  EXPECT_EQ(first.tag, "a");
  EXPECT_EQ(first.href.text, "MAILTO:anna@example.org?subject=Hi&body=x");
  EXPECT_EQ(Slice(html, first.href_attribute),
            "href=\"MAILTO:anna&#64;example.org?subject=Hi&amp;body=x\"");
  EXPECT_EQ(html.substr(first.start_tag_end - 8, 8), "title=t>");
  ASSERT_TRUE(first.after_end_tag);
  EXPECT_EQ(html.substr(*first.after_end_tag - 9, 9), "write</a>");
  EXPECT_EQ(page.links[1].tag, "area");
  EXPECT_EQ(Slice(html, page.links[1].href_attribute), "href='mailto:a%40b.org'");
  EXPECT_EQ(page.links[2].href.text, "mailto:bob@example.org");
  EXPECT_FALSE(page.links[2].after_end_tag);
}

TEST(ParsePage, lists_every_left_alone_place_with_its_decoded_text) {
  struct Case {
    const char* name;
    std::string_view html;
    LeftAloneKind kind;
    std::string_view text;
  };
  // clang-format off
  const Case cases[] = {
      {"script", "<script>var a = 'anna@x.org';</script>", LeftAloneKind::kScript, "var a = 'anna@x.org';"},
      {"style", "<style>/* anna@x.org */</style>", LeftAloneKind::kStyle, "/* anna@x.org */"},
      {"title", "<title>anna&#64;x.org</title>", LeftAloneKind::kTitle, "anna@x.org"},
      {"textarea", "<textarea>anna@x.org</textarea>", LeftAloneKind::kTextarea, "anna@x.org"},
      {"template", "<template><p>anna@x.org</p></template>", LeftAloneKind::kTemplate, "anna@x.org"},
      {"comment", "<p>x<!-- anna@x.org --></p>", LeftAloneKind::kComment, " anna@x.org "},
      {"attribute", "<input value=\"anna&#64;x.org\">", LeftAloneKind::kAttribute, "anna@x.org"},
      {"option", "<select><option>anna@x.org</option></select>", LeftAloneKind::kOption, "anna@x.org"},
      {"svg", "<svg><text>anna@x.org</text></svg>", LeftAloneKind::kForeign, "anna@x.org"},
      {"math", "<math><mi>anna@x.org</mi></math>", LeftAloneKind::kForeign, "anna@x.org"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const Page page = ParsePage(c.html);
    EXPECT_TRUE(page.runs.empty() || page.runs[0].text.text == "x") << c.name;
    ASSERT_EQ(page.left_alone.size(), 1u) << c.name;
    const LeftAlonePlace& place = page.left_alone[0];
    EXPECT_EQ(place.kind, c.kind) << c.name;
    ASSERT_EQ(place.texts.size(), 1u) << c.name;
    EXPECT_EQ(place.texts[0].text, c.text) << c.name;
    const std::size_t at = place.texts[0].text.find("anna");
    EXPECT_EQ(c.html.substr(place.texts[0].SourceOffset(at), 4), "anna") << c.name;
  }
  const Page attribute = ParsePage("<meta name=author content='anna@x.org'>");
  ASSERT_EQ(attribute.left_alone.size(), 1u);
  EXPECT_EQ(attribute.left_alone[0].attribute, "content");
  EXPECT_EQ(DescribePlace(LeftAloneKind::kAttribute, "content"), "the content attribute");
}

TEST(ParsePage, hides_everything_inside_opt_outs) {
  const std::string_view html =
      "<p>a@x.org</p><div data-brezlin-skip><p>b@x.org<a href=mailto:b@x.org>b</a></p></div>"
      "<!-- brezlin:off --><p title=c@x.org>c@x.org</p><!-- c@x.org --><!-- brezlin:on -->"
      "<p>d@x.org</p><!--brezlin:off--><p>e@x.org";
  const Page page = ParsePage(html);
  EXPECT_EQ(Stretches(page), (std::vector<std::string>{"a@x.org", "d@x.org"}));
  EXPECT_TRUE(page.links.empty());
  EXPECT_TRUE(page.left_alone.empty());
  ASSERT_EQ(page.opt_outs.size(), 3u);
  EXPECT_TRUE(Slice(html, page.opt_outs[0]).starts_with("<div data-brezlin-skip>"));
  EXPECT_TRUE(Slice(html, page.opt_outs[0]).ends_with("</div>"));
  EXPECT_TRUE(Slice(html, page.opt_outs[1]).starts_with("<!-- brezlin:off -->"));
  EXPECT_TRUE(Slice(html, page.opt_outs[1]).ends_with("<!-- brezlin:on -->"));
  EXPECT_EQ(page.opt_outs[2].end, html.size());
}

TEST(ParsePage, finds_where_a_script_goes_into_the_head) {
  struct Case {
    const char* name;
    std::string_view html;
    std::string_view before;  // the source up to the insertion point ends with this
  };
  // clang-format off
  const Case cases[] = {
      {"end_tag", "<html><head><title>t</title></head><body>x", "<title>t</title>"},
      {"start_tag_only", "<html><head><title>t</title><body>x", "<head>"},
      {"implied_head", "<!DOCTYPE html><title>t</title><p>x", "<title>t</title>"},
      {"no_head_content", "<!DOCTYPE html><p>x", "<!DOCTYPE html>"},
      {"body_tag", "<!DOCTYPE html>\n<body><p>x", "<!DOCTYPE html>\n"},
      {"bom_only_text", "\xEF\xBB\xBFx", "\xEF\xBB\xBF"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const Page page = ParsePage(c.html);
    EXPECT_TRUE(c.html.substr(0, page.head_insertion).ends_with(c.before)) << c.name;
    EXPECT_EQ(c.html.substr(0, page.head_insertion).size(), c.html.find(c.before) + c.before.size())
        << c.name;
  }
}

TEST(ParsePage, tells_the_declared_encoding_when_it_is_not_utf8) {
  struct Case {
    std::string_view html;
    std::string_view foreign;
  };
  const Case cases[] = {
      {"<meta charset=\"windows-1250\"><p>x", "windows-1250"},
      {"<meta http-equiv=Content-Type content=\"text/html; charset=ISO-8859-2\">", "ISO-8859-2"},
      {"<meta charset=utf-8>", ""},
      {"<meta charset=UTF8>", ""},
      {"<meta charset=unicode-1-1-utf-8>", ""},
      {"<meta http-equiv=content-type content='text/html;charset=utf-8'>", ""},
      {std::string_view("\xFF\xFE<\0p\0>\0", 8), "UTF-16LE"},
      {"\xFE\xFF\0<", "UTF-16BE"},
      {"\xEF\xBB\xBF<p>x", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParsePage(c.html).foreign_encoding, c.foreign) << c.html;
  }
  EXPECT_TRUE(ParsePage("\xEF\xBB\xBF<p>x").utf8_bom);
}

TEST(ParsePage, marks_elements_the_parser_moved_or_copied) {
  // The second paragraph gets a copy of the unclosed link.
  const std::string_view html = "<p><a href=x>one<p>two";
  const Page page = ParsePage(html);
  EXPECT_EQ(page.links.size(), 1u);
  ASSERT_FALSE(page.unbalanced.empty());
}

TEST(MayHoldCandidate, looks_for_the_bytes_that_start_an_address_or_a_mail_link) {
  for (const std::string_view yes : {"a@b", "&#64;", "&commat;", "a%40b", "MailTo:", "mailto"}) {
    EXPECT_TRUE(MayHoldCandidate(yes)) << yes;
  }
  for (const std::string_view no : {"", "<p>plain text & more</p>", "%4", "mail to", "&amp;"}) {
    EXPECT_FALSE(MayHoldCandidate(no)) << no;
  }
}

TEST(LineIndex, counts_lines_at_every_line_ending_and_columns_in_characters) {
  const LineIndex index("ab\r\n\xC5\x82x\ry\nz");
  const std::pair<std::size_t, LineIndex::Position> cases[] = {
      {0, {1, 1}}, {2, {1, 3}}, {4, {2, 1}}, {6, {2, 2}}, {8, {3, 1}}, {10, {4, 1}}};
  for (const auto& [offset, position] : cases) {
    EXPECT_EQ(index.At(offset).line, position.line) << offset;
    EXPECT_EQ(index.At(offset).column, position.column) << offset;
  }
}

}  // namespace
}  // namespace brezlin::pages
