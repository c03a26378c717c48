#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "check/leaks.h"
#include "html/page.h"
#include "html/page_reader.h"
#include "obfuscation.h"
#include "protect/protect.h"
#include "reveal.h"
#include "site/file_tree.h"
#include "text/address.h"
#include "text/encoding.h"

namespace brezlin::pages {
namespace {

// Every address `check` would report in `page`: what a harvester could read.
std::set<std::string> Harvested(std::string_view page) {
  std::set<std::string> addresses;
  for (const Leak& leak : FindLeaks(page, FileKind::kHtml).leaks) addresses.insert(leak.address);
  return addresses;
}

namespace fs = std::filesystem;
using namespace std::literals;

const fs::path kSite = fs::path(BREZLIN_FIXTURES) / "site";

std::string Contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

std::vector<fs::path> FixturePages() {
  std::vector<fs::path> pages;
  for (const auto& entry : fs::recursive_directory_iterator(kSite)) {
    if (HasExtension(entry.path().filename().string(), {".html", ".htm"})) {
      pages.push_back(entry.path());
    }
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

ProtectOptions Style(PageStyle style) {
  ProtectOptions options;
  options.style = style;
  return options;
}

std::set<std::string> Protected(const ProtectResult& result) {
  std::set<std::string> addresses;
  for (const Finding& finding : result.findings) {
    if (finding.note.empty()) addresses.insert(finding.address);
  }
  return addresses;
}

std::set<std::string> LeftAlone(const ProtectResult& result) {
  std::set<std::string> addresses;
  for (const Finding& finding : result.findings) {
    if (!finding.note.empty()) addresses.insert(finding.address);
  }
  return addresses;
}

// The input with `edits` applied, from the edits alone.
std::string Spliced(std::string_view input, const std::vector<Edit>& edits) {
  std::string output;
  std::size_t cursor = 0;
  for (const Edit& edit : edits) {
    EXPECT_LE(cursor, edit.source.begin);
    EXPECT_LE(edit.source.begin, edit.source.end);
    output.append(input.substr(cursor, edit.source.begin - cursor));
    output.append(edit.text);
    cursor = edit.source.end;
  }
  return output.append(input.substr(cursor));
}

TEST(Protect, fixture_pages_keep_every_byte_outside_their_edits_and_lose_every_protected_address) {
  for (const PageStyle style : {PageStyle::kStrong, PageStyle::kCsp}) {
    for (const fs::path& page : FixturePages()) {
      const std::string input = Contents(page);
      const ProtectResult result = Protect(input, Style(style));
      const std::string name = page.filename().string();
      EXPECT_EQ(Spliced(input, result.edits), result.output) << name;
      const std::set<std::string> harvested = Harvested(result.output);
      for (const std::string& address : Protected(result)) {
        EXPECT_FALSE(harvested.contains(address)) << name << ": " << address;
      }
      for (const std::string& address : LeftAlone(result)) {
        EXPECT_FALSE(Protected(result).contains(address)) << name << ": " << address;
      }
      const ProtectResult again = Protect(result.output, Style(style));
      EXPECT_TRUE(again.edits.empty()) << name;
      EXPECT_EQ(again.output, result.output) << name;
      EXPECT_EQ(LeftAlone(again), LeftAlone(result)) << name;
    }
  }
}

// Our style and script go just before the first change, which may be in the
// middle of text a tool that strips tags runs together: an address left
// alone across that place ("c@d.org" + "a@b.co" past a comment, the first
// text not matched byte for byte because of a control character) must read
// the same to the second run, or that run protects what the first left.
TEST(Protect, a_second_run_changes_nothing_where_an_address_was_left_alone_across_our_elements) {
  constexpr std::string_view kPages[] = {
      "<p>\x18"
      "c@d.org<!---->a@b.co a@b.co",
      "p&#64;b.co \x18<td>c@d.org</td></0<p>a&#64;b.co a&#64;b.co",
  };
  for (const PageStyle style :
       {PageStyle::kStrong, PageStyle::kCsp, PageStyle::kReveal, PageStyle::kRevealCsp}) {
    for (const std::string_view page : kPages) {
      const ProtectResult result = Protect(page, Style(style));
      ASSERT_FALSE(result.edits.empty()) << page;
      ASSERT_FALSE(LeftAlone(result).empty()) << page;
      const ProtectResult again = Protect(result.output, Style(style));
      EXPECT_TRUE(again.edits.empty()) << page;
      EXPECT_EQ(LeftAlone(again), LeftAlone(result)) << page;
    }
  }
}

TEST(Protect, leaves_pages_in_other_encodings_and_pages_without_addresses_as_they_are) {
  const std::string cases[] = {
      Contents(kSite / "legacy" / "shift_jis.html"),
      Contents(kSite / "plain.html"),
      std::string("\xFF\xFE<\0p\0>\0a\0@\0b\0.\0o\0r\0g\0", 20),
      "<p>no candidate at all, not even parsed: <b <<< & %4",
      // Nothing check could read, so not parsed: the nesting is no error.
      [] {
        std::string page = "<style> @media print { p { color: red } }</style><p>&#182;";
        for (std::size_t i = 0; i <= kMaxNesting; ++i) page += "<div>";
        return page;
      }(),
  };
  for (const std::string& input : cases) {
    const ProtectResult result = Protect(input, {});
    EXPECT_TRUE(result.edits.empty()) << input;
    EXPECT_EQ(result.output, input);
    EXPECT_TRUE(result.refused.empty()) << input;
  }
  EXPECT_EQ(Protect("<p>a\0b@example.org"sv, {}).refused, "holds a NUL byte: not an HTML page");
}

TEST(Protect, reads_every_page_that_may_hold_a_mail_link_whatever_its_letters) {
  for (const std::string_view input :
       {"<a href=\"MAILTO:\">write</a>", "<a href=\"&#109;ailto:\">write</a>",
        "<a href=\"mai&#x6C;&#x0074o:\">write</a>", "<a href=\"&#x4D;&#65;ILTO:?\">write</a>",
        "<a href=\"mai\tl\r\nto:\">write</a>", "<a href=\"MAI&Tab;LTO&NewLine;:\">write</a>",
        "<a href=\"&#1; mailto:\">write</a>"}) {
    EXPECT_FALSE(Protect(input, {}).edits.empty()) << input;
  }
}

// The parser's time grows with the square of one element's attributes: past
// the limit a page whose html or body has them is not parsed, and every
// address in it is listed.
TEST(Protect, leaves_a_page_whose_body_has_too_many_attributes_as_it_is_and_lists_its_addresses) {
  const auto attributes = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=x";
    return text;
  };
  const std::string one = "<p" + attributes(kMaxAttributes) + ">jan@example.com</p>";
  EXPECT_EQ(Protected(Protect(one, {})), std::set<std::string>{"jan@example.com"});
  // Repeated <body> tags add up on one element.
  const std::string page = "<body" + attributes(600) + "><body" + attributes(600) +
                           ">jan@example.com <a href=\"mailto:bob@example.org\">b</a>";
  const ProtectResult result = Protect(page, {});
  EXPECT_TRUE(result.refused.empty());
  EXPECT_EQ(result.output, page);
  EXPECT_EQ(LeftAlone(result), (std::set<std::string>{"jan@example.com", "bob@example.org"}));
  for (const Finding& finding : result.findings) {
    EXPECT_EQ(finding.note, "left alone: " + std::string(kTooManyAttributes));
  }
  EXPECT_EQ(FindLeaks(page, FileKind::kHtml).refused, kTooManyAttributes);
}

// A visitor's post that no reader may be given as it is (too deep, too many
// attributes, markup the tree builder fails on) costs only itself: the page
// around it is protected, its addresses are listed, and nothing of it changes.
TEST(Protect, sets_aside_a_part_that_cannot_be_read_and_protects_the_rest) {
  const std::string owner = "<p>Mail <a href=\"mailto:owner@example.org\">me</a></p>\n";
  std::string many;
  for (std::size_t i = 0; i <= kMaxAttributes; ++i) many += " data-a" + std::to_string(i) + "=x";
  const auto repeated = [](std::string_view text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
  };
  struct Case {
    const char* name;
    std::string post;
    std::string_view why;
    std::set<std::string> protected_in_post = {};
  };
  const Case cases[] = {
      {"table_in_mathml_text",
       "<math><mtext><table><tr><td>c@example.net</td></tr></table></mtext></math>",
       kMisreadForeignName},
      {"select_in_mathml_text",
       "<math><mtext><select><option>c@example.net</option></select></mtext></math>",
       kMisreadForeignName},
      {"template_in_svg", "<svg><g><template>c@example.net</template></g></svg>",
       kMisreadForeignName},
      {"divs_too_deep", repeated("<div>", 600) + "c@example.net" + repeated("</div>", 600),
       kNestedTooDeep},
      {"divs_as_deep_as_browsers_build",
       repeated("<div>", 509) + "c@example.net" + repeated("</div>", 509), kNestedTooDeep},
      {"divs_closed_by_their_container",
       "<section>" + repeated("<div>", 600) + "c@example.net</section>", kNestedTooDeep},
      {"too_many_attributes",
       "<p" + many + " title=\"c@example.net\">d@example.net</p>",
       kTooManyAttributes,
       {"d@example.net"}},
  };
  for (const Case& c : cases) {
    const std::string page = owner + "<div class=post>" + c.post + "</div>\n" + owner;
    const ProtectResult result = Protect(page, {});
    EXPECT_TRUE(result.refused.empty()) << c.name;
    std::set<std::string> protected_addresses = c.protected_in_post;
    protected_addresses.insert("owner@example.org");
    EXPECT_EQ(Protected(result), protected_addresses) << c.name;
    EXPECT_EQ(LeftAlone(result), std::set<std::string>{"c@example.net"}) << c.name;
    for (const Finding& finding : result.findings) {
      if (!finding.note.empty()) {
        EXPECT_EQ(finding.note, "left alone: " + std::string(c.why)) << c.name;
      }
    }
    // The owner's links, before the post and after it.
    EXPECT_EQ(result.output.find("mailto:owner"), std::string::npos) << c.name;
    const std::size_t post = page.find("<div class=post>");
    const std::size_t post_out = result.output.find("<div class=post>");
    EXPECT_EQ(result.output.substr(post_out, c.post.size()), page.substr(post, c.post.size()))
        << c.name;
    EXPECT_TRUE(Protect(result.output, {}).edits.empty()) << c.name;
  }
}

TEST(Protect, mail_links_lose_only_their_href_and_keep_everything_else) {
  const std::string input =
      "<p><a class=\"m\" title=\"T\" href=\"MAILTO:a&#64;example.org?subject=x&amp;body=y\" "
      "id=i>write</a></p>";
  const ProtectResult strong = Protect(input, Style(PageStyle::kStrong));
  ASSERT_EQ(strong.edits.size(), 2u);
  EXPECT_EQ(strong.edits[0].text,
            std::string(PageInlineStylesheet()) + std::string(InlinePageScript()));
  EXPECT_TRUE(strong.edits[1].text.starts_with(std::string(kHrefAttribute) + "=\""));
  EXPECT_TRUE(strong.output.ends_with("\" id=i>write</a></p>"));

  const ProtectResult csp = Protect(input, Style(PageStyle::kCsp));
  EXPECT_EQ(csp.output.find("<script>"), std::string::npos);
  EXPECT_EQ(csp.output.find("<style>"), std::string::npos);
  EXPECT_EQ(csp.output.find("<link rel=\"stylesheet\" href=\"/brezlin.css\">"
                            "<script src=\"/brezlin.js\"></script>"),
            3u);  // just before the link, the first change
}

// The page's text as the browser joins it, with our decoys and elements left
// out: what the page script gives back.
std::vector<std::string> TextWithoutDecoys(std::string_view protected_html) {
  std::string html(protected_html);
  std::vector<std::string> ours = *FileElements({}, "");
  for (const std::string_view element : {PageInlineStylesheet(), InlinePageScript(),
                                         PageInlineRevealStylesheet(), InlineRevealScript()}) {
    ours.emplace_back(element);
  }
  for (const std::string& element : ours) {
    for (std::size_t at; (at = html.find(element)) != std::string::npos;)
      html.erase(at, element.size());
  }
  std::vector<std::string> stretches;
  const Page page = ParsePage(html);
  std::size_t stretch = 0;
  for (const TextRun& run : page.runs) {
    if (run.decoy) continue;
    if (stretches.empty() || run.stretch != stretch) stretches.emplace_back();
    stretch = run.stretch;
    stretches.back() += run.text.text;
  }
  return stretches;
}

// Each address in text gets an element of its own to become a button;
// inside a mail link, the link is the control and its text gets none. The
// head gets the reveal pieces, once; the page reads as before to a harvester.
TEST(Protect, reveal_styles_give_each_address_in_text_its_own_element) {
  const std::string page =
      "<head><title>t</title></head><p>Mail anna@example.org or "
      "<a href=\"mailto:bob@example.org\">bob@example.org</a>, "
      "<a href=\"/c\">eve@example.org</a>; <b>al</b>ice@example.org</p>";
  for (const PageStyle style : {PageStyle::kReveal, PageStyle::kRevealCsp}) {
    const ProtectResult result = Protect(page, Style(style));
    const std::string& out = result.output;
    std::size_t elements = 0;
    for (std::size_t at = 0; (at = out.find("<brezlin-reveal ", at)) != std::string::npos; ++at) {
      ++elements;
    }
    // anna and eve; bob's link is the control, and alice crosses elements.
    EXPECT_EQ(elements, 2u) << out;
    EXPECT_NE(out.find("<a data-brezlin-href=\""), std::string::npos) << out;
    EXPECT_NE(out.find("\">bob<brezlin-decoy>"), std::string::npos) << out;
    // Our elements just before the first change, at the start of its text.
    if (style == PageStyle::kReveal) {
      EXPECT_TRUE(out.starts_with("<head><title>t</title></head><p>" +
                                  std::string(PageInlineRevealStylesheet()) +
                                  std::string(InlineRevealScript()) + "Mail "));
    } else {
      EXPECT_TRUE(
          out.starts_with("<head><title>t</title></head><p><link rel=\"stylesheet\" "
                          "href=\"/brezlin.css\"><script src=\"/brezlin.js\"></script>Mail "));
    }
    EXPECT_EQ(Harvested(out), std::set<std::string>{}) << out;
    // The element is inline: the text reads as one stretch, as before.
    EXPECT_EQ(TextWithoutDecoys(out), TextWithoutDecoys(page));
    EXPECT_EQ(Protect(out, Style(style)).edits.size(), 0u);
  }
}

// Pages where protecting went wrong before, each with what must be protected,
// what must be listed as left alone, and markup that must come through.
TEST(Protect, crafted_pages_keep_their_elements_and_text_and_list_what_a_harvester_still_reads) {
  struct Case {
    const char* name;
    std::string_view html;
    std::set<std::string> protect;
    std::set<std::string> left_alone;
    std::string_view kept;  // markup the output must still hold
  };
  // clang-format off
  const Case cases[] = {
      {"adjacent_addresses_in_inline_markup", "<p><span>bob@example.com</span><span>anna@example.org</span></p>",
       {"anna@example.org"}, {}, "</span><span>"},
      {"inline_element_between_two_addresses", "<p>bob@example.com<em>or</em>anna@example.org</p>",
       {"anna@example.org"}, {}, "<em>or</em>"},
      {"address_split_by_a_comment", "<p>anna@exa<!-- x -->mple.org</p>", {"anna@example.org"}, {}, "<!-- x -->"},
      {"sphinx_at_sign", "<p>anna<span>&#64;</span>example<span>&#46;</span>org</p>",
       {"anna@example.org"}, {}, "<span>"},
      {"styled_element_inside", "<p>anna@exa<span style=\"color:red\">mple</span>.org</p>",
       {"anna@example.org"}, {}, "<span style=\"color:red\">"},
      {"word_break_opportunity", "<p>anna@example.<wbr>org</p>", {"anna@example.org"}, {}, "<wbr>"},
      {"crossing_at_the_at_sign", "<p><b>anna@</b>example.org</p>", {"anna@example.org"}, {}, "<b>"},
      {"doxygen_hidden_span",
       "<style>.obfuscator{display:none}</style><p>michaelni@gmx<span class=\"obfuscator\">.nosp@m.</span>.at</p>",
       {}, {}, "<span class=\"obfuscator\">"},
      {"inline_display_none", "<p>anna@<span style=\"display:none\">nope.</span>example.org</p>",
       {}, {}, "<span style=\"display:none\">"},
      {"second_at_sign_after_an_address", "<p>user@domain.tld@autoreply.<a>mydomain</a>.tld</p>",
       {"user@domain.tld"}, {}, "<a>mydomain</a>"},
      {"around_a_link", "<p>anna<a href=\"mailto:x@y.org\">@</a>example.org</p>",
       {"anna@example.org", "x@y.org"}, {}, "</a>"},
      {"link_without_end_tag", "<p><a href=\"mailto:anna@example.org\">write<p>more", {"anna@example.org"}, {}, ""},
      {"misnested_link", "<b><a href=\"mailto:anna@example.org\">x</b>y</a>", {"anna@example.org"}, {}, "</b>y</a>"},
      {"link_in_a_table", "<table><a href=\"mailto:anna@example.org\">x</a><tr><td>y</table>",
       {"anna@example.org"}, {}, ""},
      {"area", "<map name=m><area href=\"mailto:anna@example.org\" alt=write></map>", {"anna@example.org"}, {}, ""},
      {"address_right_after_the_head", "<html><head></head>anna@example.org", {"anna@example.org"}, {}, ""},
      {"second_href_in_the_start_tag", "<a href=\"mailto:anna@example.org\" href=\"mailto:bob@example.org\">x</a>",
       {}, {"anna@example.org", "bob@example.org"}, ""},
      {"left_alone_address_running_on_from_a_protected_one",
       "<p>y@z@w.or?g<b>q@<i>r.org</b></i><table>u<tr></table>", {"z@w.or"}, {"?gq@r.orgu"}, ""},
      {"link_inside_noscript", "<body><noscript><a href=\"mailto:anna@example.org\">write</a></noscript>",
       {}, {"anna@example.org"}, ""},
      {"text_the_parser_moves_out_of_a_table", "<table>anna@example.org<tr><td>x</td></tr></table>",
       {}, {"anna@example.org"}, ""},
      {"frameset_text", "<frameset>anna@example.org</frameset>", {}, {"anna@example.org"}, ""},
      {"unterminated_attribute", "<p title=\"x>anna@example.org</p>", {}, {"anna@example.org"}, ""},
      {"script_escape_in_text", "<pre>guido\\@imperia.net</pre>", {}, {"guido@imperia.net"}, ""},
      {"text_directly_in_the_body", "<body>Write to jan@example.com</body>\n", {"jan@example.com"}, {}, "</body>\n"},
      {"unclosed_p_ended_by_the_body", "<p>Write to jan@example.com</body></html>", {"jan@example.com"}, {},
       "</body></html>"},
      {"reference_right_after_a_less_than_sign", "<p>a <&#x62@w.gr", {"b@w.gr"}, {}, "a <"},
      {"ignored_tags_inside_an_address", "<p>jan@exa</span>mple.c<body class=x>om</p>", {"jan@example.com"}, {},
       "</span>mple"},
      // A tool that drops every tag reads these as addresses.
      {"split_by_a_line_break", "<p>jan@example<br>.com</p>", {"jan@example.com"}, {}, "<br>"},
      {"split_by_an_image", "<p>jan@exa<img src=x.png alt=\"\">mple.com</p>", {"jan@example.com"}, {},
       "<img src=x.png alt=\"\">"},
      {"split_by_an_input_and_a_rule", "<p>jan@<input name=x>example<hr>.com</p>", {"jan@example.com"}, {},
       "<input name=x>"},
      {"split_by_paragraphs", "<p>jan@example</p><p>.com</p>", {"jan@example.com"}, {}, "</p><p>"},
      {"split_by_list_items", "<ul><li>jan@</li><li>example.com</li></ul>", {"jan@example.com"}, {},
       "</li><li>"},
      {"cells_either_side", "<table><tr><td>Contact</td><td>jan@example.com</td><td>more</td></tr></table>",
       {"jan@example.com"}, {}, "<td>Contact</td>"},
      // Encoded, so not left alone, whatever check reads in the page as written.
      {"mailto_with_only_a_query", "<a href=\"mailto:?to=anna@example.org&amp;cc=bob@example.org\">x</a>",
       {"mailto:?to=anna@example.org&cc=bob@example.org"}, {}, ">x</a>"},
      {"percent_encoded_letters", "<a href=\"mailto:%61nna@example.org\">x</a>", {"anna@example.org"}, {}, ""},
      {"two_addresses_in_code", "<code>ceo@up.stairs&amp;sec@base.ment</code>",
       {"ceo@up.stairs", "&sec@base.ment"}, {}, "<code>"},
      {"reference_right_before_an_ignored_tag", "<p>anna&#64;</span>example.org</p>", {"anna@example.org"}, {},
       "</span>"},
      // Pages the tree builder repairs: the head's elements go where they
      // part no text, and a link moved before its table is still a link.
      {"link_moved_before_its_table", "<table><td><a href=mailto:anna@example.org>a</td><a href=mailto:bob@example.com>b</a></table>",
       {"anna@example.org", "bob@example.com"}, {}, "</td>"},
      {"line_break_before_text_moved_out_of_a_table", "<table>\r\nx<a href=\"mailto:anna@example.org\">a</a></table>",
       {"anna@example.org"}, {}, "\r\n"},
      {"white_space_after_a_dropped_tag", "<td>\n<a href=\"mailto:anna@example.org\">a</a> b", {"anna@example.org"}, {}, "<td>\n<"},
      {"percent_in_a_web_link", "<a href=\"https://x.org/?to=anna%40example.org\">x</a>", {},
       {"anna@example.org"}, ""},
      // What the URL parser drops: C0 controls and spaces around the URL, tabs and newlines in it.
      {"controls_and_spaces_around_the_url", "<a href=\"&#1; &#x1F;mailto:anna@example.org&#11; &#31;\">a</a>",
       {"anna@example.org"}, {}, ">a</a>"},
      {"newline_before_the_url", "<a href=\"&#10;mailto:anna@example.org\">a</a>", {"anna@example.org"}, {}, ""},
      {"tabs_and_newlines_in_the_scheme", "<a href=\"mai\tl&#13;to&NewLine;:anna@example.org\">a</a>",
       {"anna@example.org"}, {}, ""},
      {"tab_in_the_address", "<a href=\"MailTo:anna@exa&Tab;mple.org\">a</a>", {"anna@example.org"}, {}, ""},
      {"area_with_a_space_before_the_url", "<map name=m><area href=\" mailto:anna@example.org\" alt=a></map>",
       {"anna@example.org"}, {}, ""},
  };
  // clang-format on
  for (const PageStyle style : {PageStyle::kStrong, PageStyle::kCsp}) {
    for (const Case& c : cases) {
      const ProtectResult result = Protect(c.html, Style(style));
      const std::set<std::string> harvested = Harvested(result.output);
      for (const std::string& address : c.protect) {
        EXPECT_TRUE(Protected(result).contains(address)) << c.name << ": " << address;
        EXPECT_FALSE(harvested.contains(address)) << c.name << ": " << address;
      }
      for (const std::string& address : c.left_alone) {
        EXPECT_TRUE(LeftAlone(result).contains(address)) << c.name << ": " << address;
      }
      if (c.left_alone.empty()) {
        EXPECT_EQ(LeftAlone(result), c.left_alone) << c.name;
      }
      // Whatever a harvester reads was listed where check reports it, and
      // none of it is made of our decoys.
      for (const Leak& leak : FindLeaks(result.output, FileKind::kHtml).leaks) {
        EXPECT_TRUE(std::any_of(result.findings.begin(), result.findings.end(),
                                [&leak](const Finding& finding) {
                                  // At its place or in the link that holds it.
                                  return !finding.note.empty() &&
                                         finding.output_offset <= leak.offset &&
                                         finding.output_position.line == leak.position.line &&
                                         finding.output_position.column <= leak.position.column;
                                }))
            << c.name << ": " << leak.address;
      }
      EXPECT_NE(result.output.find(c.kept), std::string::npos) << c.name << ": " << result.output;
      EXPECT_EQ(TextWithoutDecoys(result.output), TextWithoutDecoys(c.html)) << c.name;
      EXPECT_TRUE(Protect(result.output, Style(style)).edits.empty()) << c.name;
      if (!c.protect.empty()) {
        EXPECT_NE(result.output.find(style == PageStyle::kCsp ? std::string_view("<script src=")
                                                              : InlinePageScript()),
                  std::string::npos)
            << c.name;
      }
    }
  }
}

TEST(Protect, our_elements_go_just_before_the_first_change_once_and_urls_are_escaped) {
  ProtectOptions options = Style(PageStyle::kCsp);
  options.script_url = "/js/brezlin.js?v=1&x=\"2\"";
  const std::string tags =
      "<link rel=\"stylesheet\" href=\"/brezlin.css\">"
      "<script src=\"/js/brezlin.js?v=1&amp;x=&quot;2&quot;\"></script>";
  const ProtectResult first =
      Protect("<head><title>t</title></head><p>Mail a@example.org", options);
  EXPECT_TRUE(first.output.starts_with("<head><title>t</title></head><p>" + tags + "Mail a"))
      << first.output;
  // A new address after those protected before: the elements are there already.
  const ProtectResult second = Protect(first.output + " b@example.org", options);
  EXPECT_EQ(second.output.find(tags), second.output.rfind(tags));
  EXPECT_NE(second.output.find(tags), std::string::npos);
  // A change inside a link's start tag has them before that tag.
  const ProtectResult link = Protect("<p>See <a title=\"x<y\" href=\"mailto:a@example.org\">me</a>",
                                     Style(PageStyle::kStrong));
  EXPECT_TRUE(link.output.starts_with("<p>See " + std::string(PageInlineStylesheet()) +
                                      std::string(InlinePageScript()) + "<a title=\"x<y\""))
      << link.output;
}

// Nothing protect adds goes into the head, so whatever stands there (a tag
// manager "as high as possible" before the encoding declaration, text, a
// template placeholder, a tracking pixel) cannot be in the way; linked files
// are asked for as a <base href> resolves them, or the page is left alone
// where that depends on the page's own URL.
TEST(Protect, our_elements_leave_the_head_as_it_is_and_allow_for_a_base) {
  const std::string tag_manager =
      "<script>(function(w,d,s){var j=d.createElement(s);j.async=true;j.src='gtm.js';"
      "d.head.appendChild(j)})(window,document,'script');</script>";
  struct Case {
    const char* name;
    std::string head;
    std::string_view script_url;  // as the page asks for "../brezlin.js"; empty: left alone
  };
  // clang-format off
  const Case cases[] = {
      {"tag_manager_before_the_declaration", tag_manager + "<meta charset=\"utf-8\"><title>t</title><script src=app.js></script>", "../brezlin.js"},
      {"http_equiv_after_a_script", "<script async src=gtm.js></script><meta http-equiv=Content-Type content=\"text/html; charset=windows-1252\"><script src=app.js></script>", "../brezlin.js"},
      {"template_placeholder", "<meta charset=utf-8><title>{{title}}</title>{{title}}<script src=app.js></script>", "../brezlin.js"},
      {"no_break_space", "<meta charset=utf-8>&nbsp;<script src=app.js></script>", "../brezlin.js"},
      {"div", "<meta charset=utf-8><div>x</div><script src=app.js></script>", "../brezlin.js"},
      {"img", "<meta charset=utf-8><img src=x.gif><script src=app.js></script>", "../brezlin.js"},
      {"custom_element", "<meta charset=utf-8><my-banner></my-banner><script src=app.js></script>", "../brezlin.js"},
      {"tracking_pixel", "<meta charset=utf-8><noscript><img height=1 width=1 src=\"px.gif?id=1\"></noscript><script src=app.js></script>", "../brezlin.js"},
      {"declaration_in_a_title", "<title><meta charset=utf-8></title><script src=app.js></script>", "../brezlin.js"},
      {"base_one_folder_down", "<meta charset=utf-8><base href=\"deeper/\"><title>t</title>", "../../brezlin.js"},
      {"base_before_the_declaration", "<base href=\"./a/b/index.html\"><meta charset=utf-8><title>t</title>", "../../../brezlin.js"},
      {"base_of_the_same_page", "<base href=\"\"><meta charset=utf-8><title>t</title>", "../brezlin.js"},
      {"base_inside_a_template", "<meta charset=utf-8><template><base href=\"deeper/\"></template><title>t</title>", "../brezlin.js"},
      {"base_of_another_origin", "<meta charset=utf-8><base href=\"https://cdn.example/\"><title>t</title>", ""},
      {"base_from_the_root", "<meta charset=utf-8><base href=\"/docs/\"><title>t</title>", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string head = "<!doctype html><html><head>" + c.head + "</head><body><p>";
    const std::string page =
        head +
        "Mail <a href=\"mailto:anna@example.org\">anna</a> or jan@example.com</p></body></html>";
    const SniffedEncoding encoding = SniffEncoding(page);
    for (const PageStyle style :
         {PageStyle::kStrong, PageStyle::kCsp, PageStyle::kReveal, PageStyle::kRevealCsp}) {
      ProtectOptions options = Style(style);
      // As for a page one folder down from the files.
      options.script_url = "../brezlin.js";
      options.stylesheet_url = "../brezlin.css";
      const bool files = style == PageStyle::kCsp || style == PageStyle::kRevealCsp;
      const std::string what = std::string(c.name) + (files ? " (files)" : " (inline)");
      const ProtectResult result = Protect(page, options);
      if (files && c.script_url.empty()) {
        EXPECT_EQ(result.output, page) << what;
        for (const Finding& finding : result.findings) {
          EXPECT_NE(finding.note.find("its <base href> sends browsers elsewhere"),
                    std::string::npos)
              << what << ": " << finding.note;
        }
        continue;
      }
      EXPECT_EQ(Protected(result), (std::set<std::string>{"anna@example.org", "jan@example.com"}))
          << what << ": " << (result.findings.empty() ? "" : result.findings.front().note);
      const std::string ours =
          files ? "<link rel=\"stylesheet\" href=\"" +
                      std::string(c.script_url.substr(0, c.script_url.size() - 2)) +
                      "css\">"
                      "<script src=\"" +
                      std::string(c.script_url) + "\"></script>"
                : std::string(style == PageStyle::kReveal ? PageInlineRevealStylesheet()
                                                          : PageInlineStylesheet());
      // Before the link, the first change.
      EXPECT_TRUE(result.output.starts_with(head + "Mail " + ours))
          << what << ": " << result.output;
      const SniffedEncoding after = SniffEncoding(result.output);
      EXPECT_EQ(after.encoding.name, encoding.encoding.name) << what;
      EXPECT_EQ(after.declared, encoding.declared) << what;
      EXPECT_TRUE(Protect(result.output, options).edits.empty()) << what;
    }
  }
}

// What protect adds before a late declaration must not push it out of the
// 1,024 bytes a browser looks at: the small csp elements can stand there,
// the strong style's cannot, and the page stays as it is.
TEST(Protect, a_change_before_a_late_declaration_keeps_it_within_reach_or_leaves_the_page) {
  const std::string page =
      "<html><head></head><body><p>a@example.org</p><script>read()</script>"
      "<meta charset=utf-8><p>b@example.org</p>";
  const ProtectResult csp = Protect(page, Style(PageStyle::kCsp));
  EXPECT_EQ(Protected(csp), (std::set<std::string>{"a@example.org", "b@example.org"}));
  EXPECT_TRUE(csp.output.starts_with("<html><head></head><body><p><link rel=\"stylesheet\""));
  const ProtectResult strong = Protect(page, Style(PageStyle::kStrong));
  EXPECT_EQ(strong.output, page);
  for (const Finding& finding : strong.findings) {
    EXPECT_EQ(finding.note,
              "left alone: what protect adds would move the page's encoding declaration");
  }
}

// A policy of the page's own decides what its head can get: inline elements,
// our files from its origin, or nothing (the page stays, its addresses listed).
TEST(Protect, follows_the_pages_own_content_security_policy) {
  enum Head { kInline, kFiles, kNothing };
  struct Case {
    std::string_view policy;
    Head strong;
    Head csp;
  };
  // clang-format off
  const Case cases[] = {
      {"default-src 'self'", kFiles, kFiles},
      {"DEFAULT-SRC 'SELF' ; script-src 'self' 'unsafe-inline'", kFiles, kFiles},  // style-src falls back
      {"default-src 'self' 'unsafe-inline'", kInline, kFiles},
      {"img-src 'none'", kInline, kFiles},
      {"default-src 'none'", kNothing, kNothing},
      {"default-src 'none'; script-src 'self'; style-src 'self'", kFiles, kFiles},
      {"script-src-elem 'none'; script-src 'unsafe-inline' 'self'", kNothing, kNothing},
      // A nonce or a hash makes 'unsafe-inline' count for nothing.
      {"default-src 'self' 'unsafe-inline' 'nonce-abc'", kFiles, kFiles},
      {"default-src 'self' 'unsafe-inline'; style-src 'unsafe-inline' 'sha256-x'", kNothing, kNothing},
      // 'strict-dynamic' leaves scripts only to nonces and hashes.
      {"script-src 'strict-dynamic' 'nonce-a' 'unsafe-inline' 'self'", kNothing, kNothing},
      {"default-src *", kFiles, kFiles},
      {"default-src 'self'; default-src 'unsafe-inline'", kFiles, kFiles},  // the first one counts
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string page = "<html><head><meta http-equiv=Content-Security-Policy content=\"" +
                             std::string(c.policy) +
                             "\"></head><p>jan@example.com <a href=\"mailto:b@example.org\">b</a>";
    for (const PageStyle style : {PageStyle::kStrong, PageStyle::kCsp}) {
      const Head head = style == PageStyle::kStrong ? c.strong : c.csp;
      const ProtectResult result = Protect(page, Style(style));
      const std::string what = std::string(c.policy) + (style == PageStyle::kCsp ? " csp" : "");
      EXPECT_EQ(result.output.find("<script>") != std::string::npos, head == kInline) << what;
      EXPECT_EQ(result.output.find("<script src=\"/brezlin.js\">") != std::string::npos,
                head == kFiles)
          << what;
      EXPECT_EQ(result.links_page_files, head == kFiles) << what;
      if (head == kNothing) {
        EXPECT_EQ(result.output, page) << what;
        EXPECT_EQ(LeftAlone(result), (std::set<std::string>{"jan@example.com", "b@example.org"}))
            << what;
      }
    }
  }
  // Only a policy in the head counts, and only under its own name.
  for (const std::string_view page :
       {"<body><meta http-equiv=content-security-policy content=\"default-src 'none'\">a@b.org",
        "<head><meta name=content-security-policy content=\"default-src 'none'\"></head>a@b.org"}) {
    EXPECT_NE(Protect(page, {}).output.find("<script>"), std::string::npos) << page;
  }
  // Files from another origin need the policy to name it.
  ProtectOptions cdn = Style(PageStyle::kCsp);
  cdn.script_url = "https://cdn.example.net/brezlin.js";
  const std::string policy = "<head><meta http-equiv=content-security-policy content=\"";
  EXPECT_TRUE(
      Protect(policy + "default-src 'self' https://*.example.net\">a@b.org", cdn).links_page_files);
  EXPECT_FALSE(Protect(policy + "default-src 'self' https://cdn.example.com\">a@b.org", cdn)
                   .links_page_files);
}

// protect's positions are the page's as written; check, run after it, reads
// the output: each finding carries both, so a CI log can be cross-checked.
TEST(Protect, findings_give_their_place_in_the_output_where_check_reports_them) {
  const std::string page =
      "<head></head>\n<p>anna@example.org <span title=\"bob@example.org\">x</span></p>";
  for (const PageStyle style : {PageStyle::kStrong, PageStyle::kCsp}) {
    const ProtectResult result = Protect(page, Style(style));
    const std::vector<Leak> leaks = FindLeaks(result.output, FileKind::kHtml).leaks;
    ASSERT_EQ(leaks.size(), 1u);
    const auto bob = std::find_if(result.findings.begin(), result.findings.end(),
                                  [](const Finding& f) { return f.address == "bob@example.org"; });
    ASSERT_NE(bob, result.findings.end());
    EXPECT_EQ(bob->position.line, 2u);
    EXPECT_EQ(bob->position.column, 34u);
    EXPECT_EQ(bob->output_offset, leaks[0].offset);
    EXPECT_EQ(bob->output_position.line, leaks[0].position.line);
    EXPECT_EQ(bob->output_position.column, leaks[0].position.column);
    EXPECT_NE(bob->output_position.column, bob->position.column);
  }
  // Unchanged, the places agree.
  const ProtectResult unchanged = Protect("<p title=\"bob@example.org\">x", {});
  ASSERT_EQ(unchanged.findings.size(), 1u);
  EXPECT_EQ(unchanged.findings[0].output_offset, unchanged.findings[0].offset);
}

TEST(Protect, places_findings_through_many_edits_where_check_reports_them) {
  // Addresses left alone before, between and after protected ones, and the
  // harvester model's reading of the output matched back to each of them.
  std::string page = "<head></head>\n<p title=\"t@example.org\">";
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    page += "a" + n + "@example.org <b title=\"x" + n + "@example.org\">y</b>\n";
  }
  page += "<a href=\"mailto:m@example.org\" title=\"z@example.org\">m</a></p>";
  const ProtectResult result = Protect(page, {});
  ASSERT_EQ(result.edits.size(), 8u);  // the head, six addresses, the link
  const std::vector<Leak> leaks = FindLeaks(result.output, FileKind::kHtml).leaks;
  ASSERT_EQ(leaks.size(), 8u);
  for (const Leak& leak : leaks) {
    const auto listed = std::find_if(result.findings.begin(), result.findings.end(),
                                     [&](const Finding& f) { return f.address == leak.address; });
    ASSERT_NE(listed, result.findings.end()) << leak.address;
    EXPECT_EQ(listed->note, "left alone in the title attribute") << leak.address;
    EXPECT_EQ(page.substr(listed->offset, leak.address.size()), leak.address);
    EXPECT_EQ(listed->output_offset, leak.offset) << leak.address;
    EXPECT_EQ(listed->output_position.line, leak.position.line) << leak.address;
  }
}

TEST(Protect, script_urls_must_make_sense) {
  EXPECT_FALSE(ScriptUrlProblem("/brezlin.js"));
  EXPECT_FALSE(ScriptUrlProblem("https://cdn.example.org/b.js?v=1&x=2"));
  for (const std::string_view bad : {"", "/a b.js", "/a\nb.js", "/a\tb.js", "/a\x7F"}) {
    EXPECT_TRUE(ScriptUrlProblem(bad)) << bad;
  }
}

TEST(MailtoAddresses, reads_each_address_of_a_mailto_url) {
  struct Case {
    std::string_view url;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"mailto:a@b.org", {"a@b.org"}},
      {" MailTo:a%40b.org ", {"a@b.org"}},
      {"\x01\x1F\nmai\tl\rto:a@b.\torg\x0B ", {"a@b.org"}},
      {"mailto\x7F:a@b.org", {}},
      {"\xC2\xA0mailto:a@b.org", {}},
      {"mailto:a@b.org,%20c@d.org?subject=x,y", {"a@b.org", "c@d.org"}},
      {"mailto:?to=a@b.org", {}},
      {"https://a@b.org", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(MailtoAddresses(c.url), c.addresses) << c.url;
}

}  // namespace
}  // namespace brezlin::pages
