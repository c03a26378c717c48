/*
 * Checks what parsing a page yields: runs of decoded text with a way back to their source bytes,
 * links, places left alone, opt-outs and the point where a script can go into the head. Many tests
 * parse a short page and compare slices of the source, cut by the returned offsets, with the bytes
 * expected there. Others feed pages that the tree reader refuses and look at what ParsePage()
 * makes of them: it sets a part aside and reads the rest, or refuses too. The last ones cover the
 * quick search for candidates and the line and column index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "html/page.h"
#include "html/page_reader.h"

namespace brezlin::pages {
namespace {

std::string_view Slice(std::string_view bytes, ByteRange range) {
  return bytes.substr(range.begin, range.size());
}

// The source bytes of text[begin, end) of `mapped`.
std::string_view SourceOf(std::string_view bytes, const MappedText& mapped, std::size_t begin,
                          std::size_t end) {
  // Each end is mapped on its own, so a piece that starts with a decoded character takes in its
  // whole reference: "@example" gives "&#64;example".
  return Slice(bytes, {mapped.SourceOffset(begin), mapped.SourceOffset(end)});
}

// The text of each stretch, runs joined.
std::vector<std::string> Stretches(const Page& page) {
  std::vector<std::string> stretches;
  for (std::size_t k = 0; k < page.runs.size(); ++k) {
    // A new entry starts at the first run and wherever the stretch value changes, so runs of one
    // stretch are taken to lie next to each other.
    if (k == 0 || page.runs[k].stretch != page.runs[k - 1].stretch) stretches.emplace_back();
    stretches.back() += page.runs[k].text.text;
  }
  return stretches;
}

TEST(ParsePage, maps_decoded_text_back_to_the_source_bytes_it_came_from) {
  struct Case {
    const char* name;
    // The decoded text can be shorter or longer than its source, and the offsets after it must
    // still fit: CR LF becomes one newline, while the one bad byte FF becomes the three bytes of
    // U+FFFD.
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

// The parser keeps one text node across tags it ignores; each piece between
// them maps to its own source, so no splice takes such a tag.
TEST(ParsePage, cuts_text_at_tags_the_parser_ignores_inside_it) {
  // The end tags of body, html and span and a late body start tag stand inside the paragraph's
  // text; these four cut it into five runs.
  const std::string_view html = "<p>a&#64;b</body>\n</html> c</span>d<body class=x>e";
  const Page page = ParsePage(html);
  std::vector<std::string> texts;
  std::vector<std::string> sources;
  for (const TextRun& run : page.runs) {
    EXPECT_TRUE(run.text.exact);
    // The cuts make new runs but no new stretch, since no block or line break lies between the
    // pieces.
    EXPECT_EQ(run.stretch, page.runs[0].stretch);
    texts.push_back(run.text.text);
    sources.emplace_back(html.substr(run.text.source.begin, run.text.source.size()));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a@b", "\n", " c", "d", "e"}));
  EXPECT_EQ(sources, (std::vector<std::string>{"a&#64;b", "\n", " c", "d", "e"}));
}

TEST(ParsePage, joins_text_across_inline_elements_and_splits_it_at_blocks) {
  // A line break and a new block end a stretch; span and b do not, so "three" and "four" join.
  const Page page = ParsePage(
      "<p>Mail anna<span>&#64;</span>example<span>&#46;</span>org today</p>"
      "<p>one<br>two</p><div>three<b>four</b></div><p>five<!-- x -->six</p>");
  // Browsers show the text on either side of a comment as one.
  EXPECT_EQ(Stretches(page), (std::vector<std::string>{"Mail anna@example.org today", "one", "two",
                                                       "threefour", "fivesix"}));
  // The address's runs share their parent, so its source holds whole elements.
  EXPECT_EQ(page.runs[1].parent, page.runs[0].parent + 1);
  // The sign sits in the span, the next element after the paragraph, hence the 1 added above; with
  // "example" the text is back in the paragraph itself.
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
  // Text straight inside a table isn't allowed there, so an HTML parser puts it before the table;
  // in the tree it no longer stands where the source has it.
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
  // Three, because an a element without href, like the one with just a name, isn't a link here.
  ASSERT_EQ(page.links.size(), 3u);
  const Link& first = page.links[0];
  EXPECT_EQ(first.tag, "a");
  // References are decoded but the case of the scheme is kept, so whoever reads href can't count
  // on lower case.
  EXPECT_EQ(first.href.text, "MAILTO:anna@example.org?subject=Hi&body=x");
  // The range takes in the attribute's name, its quotes and the undecoded value.
  EXPECT_EQ(Slice(html, first.href_attribute),
            "href=\"MAILTO:anna&#64;example.org?subject=Hi&amp;body=x\"");
  // start_tag_end lies just past the closing bracket, so the 8 bytes before it are the tag's tail.
  EXPECT_EQ(html.substr(first.start_tag_end - 8, 8), "title=t>");
  ASSERT_TRUE(first.after_end_tag);
  EXPECT_EQ(html.substr(*first.after_end_tag - 9, 9), "write</a>");
  EXPECT_EQ(page.links[1].tag, "area");
  EXPECT_EQ(Slice(html, page.links[1].href_attribute), "href='mailto:a%40b.org'");
  EXPECT_EQ(page.links[2].href.text, "mailto:bob@example.org");
  // An element that is never closed has no end tag to point past, so the field stays empty.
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
    // None of these texts may count as page text; the comment case alone has a visible "x" beside
    // it.
    EXPECT_TRUE(page.runs.empty() || page.runs[0].text.text == "x") << c.name;
    ASSERT_EQ(page.left_alone.size(), 1u) << c.name;
    const LeftAlonePlace& place = page.left_alone[0];
    EXPECT_EQ(place.kind, c.kind) << c.name;
    ASSERT_EQ(place.texts.size(), 1u) << c.name;
    EXPECT_EQ(place.texts[0].text, c.text) << c.name;
    const std::size_t at = place.texts[0].text.find("anna");
    // The address may hold a reference, so just its first four letters are compared with the
    // source.
    EXPECT_EQ(c.html.substr(place.texts[0].SourceOffset(at), 4), "anna") << c.name;
  }
  const Page attribute = ParsePage("<meta name=author content='anna@x.org'>");
  ASSERT_EQ(attribute.left_alone.size(), 1u);
  EXPECT_EQ(attribute.left_alone[0].attribute, "content");
  EXPECT_EQ(DescribePlace(LeftAloneKind::kAttribute, "content"), "the content attribute");
}

TEST(ParsePage, hides_everything_inside_opt_outs) {
  // Three kinds of opt-out: an element with the skip attribute, a pair of comments, and an off
  // comment without its on, here written without the inner spaces. The addresses inside stand in
  // text, a link, an attribute and a comment, and none may come out.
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
  // With no comment to end it, the last opt-out runs to the end of the page.
  EXPECT_EQ(page.opt_outs[2].end, html.size());
}

TEST(ParsePage, finds_where_a_script_goes_into_the_head) {
  struct Case {
    const char* name;
    std::string_view html;
    // With no head end tag, the point lies right after the head start tag: offset 12 in the second
    // case, ahead of the title.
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
    // The check above would accept a later repeat of the same bytes; this one pins the point to
    // the end of their first occurrence.
    EXPECT_EQ(c.html.substr(0, page.head_insertion).size(), c.html.find(c.before) + c.before.size())
        << c.name;
  }
}

TEST(ParsePage, skips_a_utf8_byte_order_mark) {
  const Page page = ParsePage("\xEF\xBB\xBF<p>x");
  EXPECT_TRUE(page.utf8_bom);
  ASSERT_EQ(page.runs.size(), 1u);
  // Offsets count from the first byte of the page, mark included: 3 bytes for the mark and 3 for
  // the tag make 6.
  EXPECT_EQ(page.runs[0].text.source.begin, 6u);
}

TEST(ParsePage, marks_elements_the_parser_moved_or_copied) {
  // The second paragraph gets a copy of the unclosed link.
  const std::string_view html = "<p><a href=x>one<p>two";
  const Page page = ParsePage(html);
  // The copy has no source of its own, so it isn't listed as a second link; the page notes the
  // mismatch in unbalanced.
  EXPECT_EQ(page.links.size(), 1u);
  ASSERT_FALSE(page.unbalanced.empty());
}

std::string Repeated(std::string_view piece, std::size_t times) {
  std::string repeated;
  repeated.reserve(piece.size() * times);
  for (std::size_t k = 0; k < times; ++k) repeated += piece;
  return repeated;
}

// Gumbo picks its insertion mode by an open element's name alone: an SVG or
// MathML element named like a table part, select or template sends it into
// a failed assertion, which aborts the process. Such pages go to no reader;
// SVG that real pages hold, and HTML after it, still reads.
TEST(ParsePage, refuses_svg_and_mathml_elements_named_like_table_or_form_parts) {
  struct Case {
    const char* name;
    std::string html;
    // Whether the tree refuses the page when given all of it. The false cases look alike, but they
    // close the foreign element or break out of it before the HTML names come.
    bool refused;
  };
  const Case cases[] = {
      {"select_in_svg_then_a_table", "<table><svg><select><title><select><table>", true},
      {"the_same_after_a_closed_svg_gumbo_keeps_open",
       "<table><svg><foreignObject><div></svg></div></foreignObject><select><title><select><table>",
       true},
      {"select_in_mathml_then_a_table", "<table><math><select><mi><select><table>", true},
      {"cell_in_mathml", "<math><td>", true},
      {"template_in_svg", "<svg><g><template>", true},
      {"html_select_in_foreign_object", "<svg><foreignObject><select>", true},
      {"icon_then_a_table", "<svg><use href='#i'/><title>t</title></svg><table><tr><td>x", false},
      {"self_closed_svg_then_a_table", "<p><svg/><math/><table><tr><td>x", false},
      {"select_after_svg", "<svg><circle r=1></circle></svg><select><option>x</select>", false},
      {"table_breaks_out_of_svg", "<svg><g><table><tr><td>x", false},
  };
  for (const Case& c : cases) {
    const std::string html = c.html + "<p>anna@example.org";
    EXPECT_EQ(Refusal(html), c.refused ? kMisreadForeignName : "") << c.name;
    // The tree reads what it is given whole, asking its builder in a child
    // process first where the markup may make it fail.
    EXPECT_EQ(ParsePageWithTree(html).refused, Refusal(html)) << c.name;
    // ParsePage() sets the SVG or MathML aside, to its end, and reads the rest.
    const Page page = ParsePage(html);
    EXPECT_EQ(page.refused, "") << c.name;
    const bool set_aside = std::any_of(
        page.left_alone.begin(), page.left_alone.end(), [](const LeftAlonePlace& place) {
          // A part set aside is listed among the places left alone, with the reason in the
          // attribute field.
          return place.kind == LeftAloneKind::kRepaired && place.attribute == kMisreadForeignName;
        });
    EXPECT_EQ(set_aside, c.refused) << c.name;
  }
  // The estimate sees through a select that drops a title, as gumbo does.
  EXPECT_EQ(Refusal("<table><select><title>@<table><svg><select><title><select><table>"),
            kMisreadForeignName);
  // These two ask the builder itself and not the estimate: the first page makes it fail, the
  // second doesn't.
  EXPECT_FALSE(TreeBuilderSurvives("<table><svg><select><title><select><table>"));
  EXPECT_TRUE(TreeBuilderSurvives("<svg></svg><table><tr><td>x"));
}

TEST(ParsePage, refuses_pages_nested_deeper_than_browsers_build_and_nothing_else) {
  struct Case {
    const char* name;
    std::string html;
    bool refused;
  };
  constexpr std::size_t kMany = 5 * kMaxNesting;
  // The limit is tried from both sides: kMaxNesting divs and the added paragraph are one level too
  // many, while kMaxNesting - 1 divs and the paragraph just fit.
  const Case cases[] = {
      {"million_spans", Repeated("<span>", 1'000'000), true},
      {"unclosed_b", Repeated("<b>", kMany), true},
      {"alternating_i_b", Repeated("<i><b>", kMany), true},
      {"divs_just_too_deep", Repeated("<div>", kMaxNesting), true},
      {"divs_as_deep_as_allowed", Repeated("<div>", kMaxNesting - 1), false},
      {"list_items_in_sections", Repeated("<li><section>", kMany), true},
      {"forms_closed_around_divs", Repeated("<form><div></form>", kMany), true},
      {"bold_closed_around_divs", Repeated("<b><div></b>", kMany), true},
      {"self_closed_divs_in_svg_html", "<svg><foreignObject>" + Repeated("<div/>", kMany), true},
      // End tags that may be left out, and tags the parser drops or never opens.
      {"paragraphs", Repeated("<p>text", kMany), false},
      {"list_items", "<ul>" + Repeated("<li><a href=x>text", kMany), false},
      {"definitions", "<dl>" + Repeated("<dt>term<dd>text", kMany), false},
      {"table_cells", "<table>" + Repeated("<tr><td>one<td><b>two", kMany), false},
      {"options", "<select>" + Repeated("<option>one<optgroup>", kMany) + "</select>", false},
      {"headings", Repeated("<h2>one<h3>two", kMany), false},
      {"unclosed_links", Repeated("<a href=x>text", kMany), false},
      {"void_elements", Repeated("<br><img src=x><input><hr><meta charset=x>", kMany), false},
      {"self_closed_in_svg", "<svg>" + Repeated("<path d='M0 0'/>", kMany), false},
      {"cells_outside_tables", Repeated("<td><tr>", kMany), false},
      {"tags_in_a_script", "<script>" + Repeated("<div>", kMany) + "</script>", false},
      {"tags_in_a_comment", "<!--" + Repeated("<div>", kMany) + "-->", false},
      {"tags_in_a_quoted_value", "<p title='" + Repeated("<div>", kMany) + "'>", false},
  };
  for (const Case& c : cases) {
    // The paragraph is one level more.
    const Page page = ParsePageWithTree(c.html + "<p>anna@example.org");
    if (c.refused) {
      EXPECT_EQ(page.refused, "nested too deep") << c.name;
      EXPECT_TRUE(page.runs.empty()) << c.name;
    } else {
      EXPECT_EQ(page.refused, "") << c.name;
      ASSERT_FALSE(page.runs.empty()) << c.name;
      // The address comes last, so finding it shows that the page was read to its end.
      EXPECT_EQ(page.runs.back().text.text, "anna@example.org") << c.name;
    }
    // ParsePage() sets what is deeper than kSetAsideDepth aside and reads the rest.
    const Page read = ParsePage(c.html + "<p>anna@example.org");
    EXPECT_EQ(read.refused, "") << c.name;
    const bool set_aside = std::any_of(
        read.left_alone.begin(), read.left_alone.end(), [](const LeftAlonePlace& place) {
          return place.kind == LeftAloneKind::kRepaired && place.attribute == kNestedTooDeep;
        });
    // The tree still takes divs_as_deep_as_allowed, but that page goes deeper than kSetAsideDepth,
    // so ParsePage() sets part of it aside as well. The string_view makes this compare characters,
    // where two char pointers would compare addresses.
    EXPECT_EQ(set_aside, c.refused || c.name == std::string_view("divs_as_deep_as_allowed"))
        << c.name;
  }
}

// The parser copies formatting elements left open into the text of every
// block after them: pages that would make copies without end are refused
// before they cost gigabytes, pages with a few left open are read.
TEST(ParsePage, refuses_pages_whose_formatting_elements_would_be_copied_over_and_over) {
  std::string distinct;
  // 300 different classes, c0 to c299: no two tags are alike, so the limit on equal ones drops
  // none.
  for (int k = 0; k < 300; ++k) distinct += "<b class=c" + std::to_string(k) + ">";
  struct Case {
    const char* name;
    std::string html;
    bool refused;
  };
  // 300 elements copied into each of 10,000 blocks would make 3,000,000. In the cells case, 300 in
  // each of 100 cells come to 30,000, all of them written in the source.
  const Case cases[] = {
      {"300_distinct_left_open", "<div>" + distinct + "</div>" + Repeated("<p>x</p>", 10'000),
       true},
      {"300_in_a_span_in_each_block",
       "<div>" + distinct + "</div>" + Repeated("<div><span>x</span></div>", 10'000), true},
      // Copied once, they stay open: what follows goes into them.
      {"300_before_spans", "<div>" + distinct + "</div>" + Repeated("<span>x</span>", 10'000),
       false},
      // The parser keeps three alike at most.
      {"300_alike_left_open",
       "<div>" + Repeated("<b>", 300) + "</div>" + Repeated("<p>x</p>", 10'000), false},
      {"3_left_open", "<div><b><i><u></div>" + Repeated("<p>x</p>", 10'000), false},
      {"closed_in_order", Repeated("<p><b>x</b></p>", 10'000), false},
      // A cell's marker stops the copies at its edge.
      {"left_open_in_cells", "<table><tr>" + Repeated("<td>" + distinct + "x", 100) + "</table>",
       false},
  };
  for (const Case& c : cases) {
    const Page page = ParsePage(c.html + "<p>anna@example.org</p>");
    // ParsePage() refuses these itself, with the same reason as the tree, where it still read the
    // rest of the deep pages above.
    EXPECT_EQ(page.refused, c.refused ? kCopiedFormatting : "") << c.name;
    EXPECT_EQ(ParsePageWithTree(c.html + "<p>anna@example.org</p>").refused, page.refused)
        << c.name;
  }
}

TEST(MayHoldCandidate, looks_for_the_bytes_that_start_an_address_or_a_mail_link) {
  // The scheme counts in either case and with tabs, line ends or their named references inside,
  // since URL parsers drop those characters.
  for (const std::string_view yes : {"a@b", "&#64;", "&commat;", "a%40b", "MailTo:", "mailto",
                                     "mai\tl\r\nto", "MAI&Tab;LTO", "m&NewLine;ailto"}) {
    EXPECT_TRUE(MayHoldCandidate(yes)) << yes;
  }
  // Near misses: a form feed isn't dropped from inside a URL, "%4" lacks a digit, and a space
  // keeps "mail to" from being the scheme.
  for (const std::string_view no :
       {"", "<p>plain text & more</p>", "%4", "mail to", "&amp;", "mai\flto", "mai&amp lto"}) {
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

TEST(LineIndex, answers_alike_whatever_the_order_of_the_offsets) {
  // Line 2 holds 100 two-byte characters; an offset inside one is in its column.
  const std::string text = "x\n" + Repeated("\xC5\x82", 100) + "\ny";
  const LineIndex index(text);
  // A column is one more than the number of characters that start before the offset in its line.
  // Offset 20 has nine, at 2 to 18, which gives 10; offset 21 has ten, as the one at 20 has begun,
  // which gives 11, the same as 22. The offsets go back and forth and repeat 21, so an answer may
  // not depend on the one before.
  const std::pair<std::size_t, std::size_t> cases[] = {{2, 1},   {200, 100}, {20, 10}, {21, 11},
                                                       {21, 11}, {202, 101}, {1, 2},   {203, 1},
                                                       {22, 11}, {3, 2}};
  for (const auto& [offset, column] : cases) {
    EXPECT_EQ(index.At(offset).column, column) << offset;
  }
}

}  // namespace
}  // namespace brezlin::pages
