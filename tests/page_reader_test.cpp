// The fast page reader against gumbo's tree: on each page of the table it is
// sure or unsure as listed, and where it is sure its page is the tree's,
// field by field.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "html/page_reader.h"
#include "page_difference.h"

namespace brezlin::pages {
namespace {

// Holds the fast reader to two promises on a table of small pages: it declares itself sure exactly
// where the row says so, and a page it is sure of equals the one ParsePageWithTree builds.
// ParsePageFast answers with an optional, where no value means unsure, and PageDifference makes
// the comparison. Two further tests cover a page nested past the limit, which is a sure answer
// that carries a refusal, and UnsurePage, which makes one left-alone place of a whole page.
struct Case {
  const char* name;
  // A view with its own length, since a page may hold a zero byte: the "nul" row gives its length
  // by hand, because a view made from a bare literal would end at that byte.
  std::string_view html;
  // Whether ParsePageFast must return a page. For a false row the test asks just that it declines,
  // as with "misnested_formatting", where </b> comes while <i> is still open.
  bool sure;
};

// clang-format off
const Case kCases[] = {
    // What documentation generators write.
    {"document", "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\" />\n<title>A &amp; B</title>\n</head>\n<body>\n<p>anna&#64;example.org</p>\n</body>\n</html>\n", true},
    {"no_trailing_newline", "<!DOCTYPE html><html><head></head><body><p>x</p>\n</body>\n</html>", true},
    {"crlf_and_bom", "\xEF\xBB\xBF<!DOCTYPE html>\r\n<html>\r\n<body>\r\n<p>a\r\nb\rc</p>\r\n</body>\r\n</html>\r\n", true},
    {"implied_head_and_body", "<!doctype html><meta charset=utf-8><title>t</title><p>one<p>two<div>three</div>", true},
    {"no_doctype", "<p>anna@x.org", true},
    {"empty", "", true},
    {"lists_close_items", "<!doctype html><ul><li>a<li>b <em>c</em></ul><dl><dt>t<dd>d<dt>u</dl><ol><li><p>x</li></ol>", true},
    {"headings_and_rules", "<!doctype html><p>a<h1>t</h1><p>b<hr><p>c</p>", true},
    {"pre_drops_first_newline", "<!doctype html><pre>\nanna@x.org</pre><pre>\n\r\n\nc@x.org</pre><listing>\r\nb</listing><textarea>\nc</textarea>", true},
    {"inline_stretch", "<!doctype html><p>anna<span>&#64;</span>example<b>.</b>org<wbr>x</p>", true},
    {"comments_and_opt_outs", "<!doctype html><p>a<!-- x --> b<!-- brezlin:off --><p>c@x.org<!-- brezlin:on --><p>d<!----><!---><!-->e<?pi x?><!bogus></p>", true},
    {"opt_out_element", "<!doctype html><div data-brezlin-skip><p>a@x.org<b>b</b></div><p>c<img data-brezlin-skip alt=a@x.org></p>", true},
    {"links", "<!doctype html><p><a href=\"mailto:a&#64;x.org?subject=a&amp;b\" title=t>a</a> <a href='mailto:b@x.org'>b</a><map><area href=mailto:c@x.org></map><a href=x>y</a>", true},
    {"attributes", "<!doctype html><p title=\"a@x.org\" data-x='50%' lang=en ID=b checked>x<input value=q@x.org/>", true},
    {"unquoted_values_opening_with_a_reference", "<!doctype html><p x=&#64;d title = &#64;a@x.org y=&#64;\"q z=&#64; w=&#64;>x<a href=&#109;ailto:b@x.org>b</a>", true},
    {"attributes_without_values", "<!doctype html><p><a href>x</a><a href/y>z</a><span title data-x=\"a@x.org\" hidden>w</span>", true},
    {"references", "<!doctype html><p>&lt;&gt;&quot;&nbsp;&#x1F600;&#233;&eacute;&foo; a &b=1</p>", true},
    {"raw_text", "<!doctype html><head><script>if (a<b) x = '</p>';</script><style>p>a{}</style></head><body><xmp><b>x</b></xmp><iframe><p>i@x.org</iframe><noembed>n</noembed>", true},
    {"script_escapes", "<!doctype html><script><!--\ndocument.write('<script>x</script>');\n//--></script><p>after</p>", true},
    {"noscript_as_markup", "<!doctype html><body><noscript><p>n@x.org</p></noscript><p>x</p>", true},
    {"form", "<!doctype html><body><nav><form>\n<input name=q>\n</form>\n</nav><form><span>a</span></form>x", true},
    {"svg", "<!doctype html><body><p>a<svg viewBox=\"0 0 1 1\"><path d=\"M0\"/><text>s@x.org</text></svg>b</p>", true},
    {"svg_title_and_desc", "<!doctype html><p>a<svg><title>t@x.org &amp; u</title><desc>d</desc><g><title>\nx\n</title><!-- c --><title/></g><path/></svg>b</p>", true},
    {"decoys", "<!doctype html><p>a<brezlin-decoy>x</brezlin-decoy>b<brezlin-decoy><brezlin-decoy>y</brezlin-decoy></brezlin-decoy>c", true},
    {"custom_elements", "<!doctype html><my-box><x-y>a@x.org</x-y></my-box><dialog>d</dialog>", true},
    {"tables", "<!doctype html><table>\n<colgroup>\n<col>\n</colgroup>\n<thead>\n<tr><th><p>h</p></th></tr>\n</thead>\n<tbody>\n<tr><td><p>a@x.org</td>\n</tr>\n</tbody>\n</table><table><tr><td>x</td></tr></table>", true},
    {"caption", "<!doctype html><table><caption><span>a@x.org</span>&nbsp;<b>t</b></caption>\n<tr><td>x</td></tr></table><table><caption><p>a<ul><li>b</ul></caption><thead></thead></table>", true},
    {"policies", "<!doctype html><head><meta http-equiv=Content-Security-Policy content=\"script-src 'self'\"><meta data-brezlin-skip http-equiv=\"content-security-policy\" content=\"a&amp;b\"><meta http-equiv=refresh content=5><meta content=x></head><body><meta http-equiv=content-security-policy content=no>", true},
    {"reveal_element_is_inline", "<!doctype html><p>Mail <brezlin-reveal data-x>a</brezlin-reveal>&#64;x.org <brezlin-reveal>b</brezlin-reveal></p>", true},
    {"implied_parts_end_with_their_own_end_tags", "<!doctype html><table><tr><td>x</td></tr></tbody></table><table><td>y</td></tr>\n<tr><td>z</td></tr></tbody></table>", true},
    {"cells_without_rows", "<!doctype html><table><td>a@x.org</td><th>b</th></table><table>\n<tbody>\n<td>c</td></tr>\n</tbody></table><table><td>d</td></tr><td>e</td></table>", true},
    {"rows_then_tbody", "<!doctype html><table><caption>c</caption>\n<tr><th>h</th></tr>\n<tbody>\n<tr><td>a@x.org</td></tr></tbody><thead><tr><td>x</td></tr></thead></table>", true},
    {"unknown_elements_closed_by_an_end_tag", "<!doctype html><dl><dd>a <pointer>b<brezlin-decoy>c</dd></dl><div><result>d<span>e@x.org</div><ul><li><label>f</li></ul>g", true},
    {"stray_end_p", "<!doctype html><p>a<p>b</p>\n</p><div></p></div>", true},
    {"whitespace_after_body", "<!doctype html><body><p>x</p>\n</body>\n<!-- c -->\n", true},
    {"comment_after_html", "<!doctype html><body><p>x</p></body></html><!-- brezlin:off -->", true},
    {"whitespace_then_implied_body", "<!doctype html><head></head>\n<b>x</b>\n<p>y", true},
    {"end_tags_of_empty_elements_dropped", "<!doctype html><p>a<hr></hr>b<br></br>c<span>d<img src=x></img>e@x.org</span></p>\n<div><input></input></div>", true},
    {"end_col_dropped", "<!doctype html><table>\n<colgroup>\n<col width=\"1\"></col>\n<col></col>\n</colgroup>\n<tbody></col>\n<tr></col><td>a@x.org</td></tr></tbody></table>", true},
    {"col_straight_in_a_table", "<!doctype html><table class=docinfo>\n<col class=a />\n<col />\n<tbody valign=top>\n<tr><th>Contact:</th><td>a@x.org</td></tr>\n</tbody>\n</table><table><col><tr><td>b</td></tr></table><table><col><caption>c</caption></table><table>\n<col>\n</table><table><col></colgroup></table>", true},
    {"colgroup_ended_by_a_part", "<!doctype html><table><colgroup><col><col>\n<thead><tr><th>h</th></tr></thead><tbody><tr><td>a@x.org</td></tr></tbody></table>", true},
    {"end_br_is_a_br", "<!doctype html><p>a@x</br>.org <span>b</br>&#64;x.org</span></br>\n<div></br></div>", true},
    {"end_tags_of_empty_elements_dropped_in_text", "<!doctype html><p>a</hr>b<span>c</img>&#64;x.org</span><hr></hr>\n<p>d</meta></link>e", true},
    {"end_tags_dropped_in_the_head", "<!doctype html><html><head><meta charset=\"utf-8\"></meta>\n<link rel=\"stylesheet\" href=\"a.css\"></link>\n</title></p><title>t</title>\n</head><body><p>a@x.org</p>", true},
    {"noscript_in_the_head", "<!doctype html><html><head><script src=a.js></script><noscript><link rel=\"stylesheet\" href=\"n.css\">\n<!-- c --><meta name=x content=a@x.org><style>p{}</style></noscript><title>t</title></head><body><p>a@x.org</p>", true},
    {"text_in_the_head_opens_the_body", "<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n  <title>t</title>\n  <script async src=a.js></script>\n  __STYLE_PLACEHOLDER__\n</head>\n<body class=\"alt\" id=\"top\">\n<p>a@x.org</p></body></html>\n", true},
    {"text_after_the_head", "<!doctype html><head><title>t</title></head>\n x &amp; y<p>a@x.org", true},
    {"table_end_tags_that_close_nothing", "<!doctype html><table>\n<tr><td>a</td></tr>\n  </tr>\n</td><tr><td>b@x.org</td></tr></thead></table><table></tbody></caption><tr><td>c</td></tr></table>", true},
    {"details_and_summary", "<!doctype html><p>a<details open><summary>s@x.org<p>b</summary><p>c</details>d</p>", true},
    // What only the tree builder knows.
    {"repeated_attribute", "<!doctype html><p title=a@x.org title=b@x.org>x", false},
    {"implied_tbody_at_the_end", "<!doctype html><table><tr><td>x", false},
    {"end_tag_with_attributes", "<!doctype html><svg><path/></svg\n<x>b", false},
    {"misnested_formatting", "<!doctype html><p><b>a<i>b</b>c</i></p>", false},
    {"formatting_across_blocks", "<!doctype html><b><p>a</b>b</p>", false},
    {"a_in_a", "<!doctype html><a href=x>a<a href=y>b</a></a>", false},
    {"text_in_table", "<!doctype html><table>a@x.org<tr><td>x</td></tr></table>", false},
    {"cell_without_row_closed_by_the_table", "<!doctype html><table><td>x</table>", false},
    {"cell_without_row_then_tbody", "<!doctype html><table><td>x</td><tbody></tbody></table>", false},
    {"caption_ended_by_a_row", "<!doctype html><table><caption>a<tr><td>x</td></tr></table>", false},
    {"caption_ended_by_the_table", "<!doctype html><table><caption>a</table>", false},
    {"formatting_left_open_in_a_caption", "<!doctype html><table><caption><b>a</caption></table>", false},
    {"caption_in_a_row", "<!doctype html><table><tr><caption>a</caption></tr></table>", false},
    {"cell_end_tag_in_a_caption", "<!doctype html><table><caption>a</td></caption></table>", false},
    {"rows_then_tbody_in_a_row", "<!doctype html><table><tr><td>x</td><tbody><tr><td>y</td></tr></tbody></table>", false},
    {"block_closed_by_another_end_tag", "<!doctype html><dl><dd><div>a</dd></dl>", false},
    {"opt_out_closed_by_another_end_tag", "<!doctype html><div><span data-brezlin-skip>a@x.org</div>", false},
    {"select", "<!doctype html><select><option>a@x.org<option>b</select>", false},
    {"foreign_breakout", "<!doctype html><svg><p>a</p></svg>", false},
    {"markup_in_an_svg_title", "<!doctype html><svg><title><b>a@x.org</b></title></svg>", false},
    {"svg_end_tag_with_space", "<!doctype html><svg></svg\n>a@x.org", false},
    {"mathml", "<!doctype html><math><mi>x</mi></math>", false},
    {"frameset", "<!doctype html><frameset><frame src=a></frameset>", false},
    {"text_before_head", "<!doctype html>x<head><title>t</title></head>", false},
    {"markup_a_noscript_in_the_head_does_not_hold", "<!doctype html><head><noscript><p>a@x.org</p></noscript></head>", false},
    {"body_attributes_after_text_in_the_head_that_may_hold_an_address", "<!doctype html><head>x</head><body title=\"a&#64;x.org\"><p>y", false},
    {"body_attributes_after_text_in_the_head_that_opt_out", "<!doctype html><head>x</head><body data-brezlin-skip><p>a@x.org", false},
    {"end_tag_that_closes_the_head", "<!doctype html><head><title>t</title></br><p>x", false},
    {"unmatched_end_tag", "<!doctype html><div><span>a</b></span></div>", false},
    {"template", "<!doctype html><template><p>a</p></template>", false},
    {"nul", std::string_view("<!doctype html><p>a\0b</p>", 26), false},
    {"ill_formed_utf8", "<!doctype html><p>a\xFFz</p>", false},
    {"legacy_reference", "<!doctype html><p>&copy 2024 &ampx</p>", false},
    {"unterminated_tag", "<!doctype html><p>a<a href=\"x", false},
    {"unterminated_script", "<!doctype html><script>x", false},
    {"unterminated_comment", "<!doctype html><p>a<!-- b", false},
    {"second_body", "<!doctype html><body><p>a</p><body class=x>", false},
    {"quirks_table_in_p", "<p>a<table><tr><td>x</td></tr></table>", false},
    {"plaintext", "<!doctype html><plaintext><p>a", false},
};
// clang-format on

TEST(PageReader, is_sure_where_listed_and_then_reads_as_the_tree_does) {
  // The checks inside are EXPECTs, so one failing row does not keep the rows after it from
  // running.
  for (const Case& c : kCases) {
    // Made anew for each row, so a failure message cannot show a reason left over from an earlier
    // one.
    std::string why;
    const auto fast = ParsePageFast(c.html, &why);
    // Fails in both directions. A reader that learns to handle a page listed as unsure breaks its
    // row too, and the flag must then be changed to true along with the reader.
    EXPECT_EQ(fast.has_value(), c.sure) << c.name << ": " << why;
    // Asks the result and not c.sure: an unsure result has no page to dereference, and a page
    // returned against the table is still compared with the tree's, which tells whether the reader
    // was right to be sure.
    if (fast) {
      // PageDifference returns an empty string for equal pages, so comparing with "" makes gtest
      // print the first differing field when they are not.
      EXPECT_EQ(PageDifference(*fast, ParsePageWithTree(c.html)), "") << c.name;
    }
  }
}

// Too deep is not the same as unsure: the fast reader must return a page, and that page must carry
// the refusal, just as the tree's does.
TEST(PageReader, refuses_what_nests_too_deep_as_the_tree_does) {
  std::string deep = "<!doctype html>";
  // The divs are never closed, so each one nests in the last. The count follows kMaxNesting, so
  // the test holds if the limit changes, and the 10 extra put the page clearly past it.
  for (std::size_t k = 0; k < kMaxNesting + 10; ++k) deep += "<div>";
  const auto fast = ParsePageFast(deep, nullptr);
  // An ASSERT, because the lines below dereference the result and must not run without one.
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->refused, "nested too deep");
  // Equal refusal texts are not enough: the runs, links, places and other compared fields of the
  // two refused pages must agree as well.
  EXPECT_EQ(PageDifference(*fast, ParsePageWithTree(deep)), "");
}

// For a page the fast reader gives up on, UnsurePage offers no runs or links and reports
// everything after the byte order mark as one place left alone.
TEST(PageReader, leaves_an_unsure_page_alone_whole) {
  // The mark is three bytes, and the text stands straight in a table, outside any cell, which is
  // also what makes the "text_in_table" row unsure.
  const std::string html = "\xEF\xBB\xBF<table>anna@x.org</table>";
  // Checks the premise: if the reader became sure of this page, it would no longer serve as an
  // example of an unsure one, and the test stops here.
  ASSERT_FALSE(ParsePageFast(html, nullptr).has_value());
  const Page page = UnsurePage(html);
  EXPECT_TRUE(page.utf8_bom);
  // The address must not turn up as an ordinary run; it appears only inside the left-alone text
  // checked below.
  EXPECT_TRUE(page.runs.empty());
  EXPECT_TRUE(page.links.empty());
  // An ASSERT, since left_alone[0] is read next and would be out of range in an empty list.
  ASSERT_EQ(page.left_alone.size(), 1u);
  EXPECT_EQ(page.left_alone[0].kind, LeftAloneKind::kRepaired);
  // The range starts past the mark and its end is exclusive: 3 bytes of mark and 25 of markup give
  // [3, 28). The parentheses around ByteRange keep the macro from splitting its arguments at the
  // comma inside the braces.
  EXPECT_EQ(page.left_alone[0].source, (ByteRange{3, html.size()}));
  // The text is the raw source, tags included, and not just the characters a reader would see: it
  // begins with "<table>", right after the mark.
  EXPECT_EQ(page.left_alone[0].texts[0].text, html.substr(3));
  // Pins the wording for this kind of place, with an empty attribute because the place is not an
  // attribute's value. PageDifference takes its descriptions from the same function.
  EXPECT_EQ(DescribePlace(LeftAloneKind::kRepaired, ""), "structure the browser repairs");
}

}  // namespace
}  // namespace brezlin::pages
