#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "address.h"
#include "file_tree.h"
#include "leaks.h"
#include "obfuscation.h"
#include "protect.h"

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

TEST(Protect, leaves_pages_in_other_encodings_and_pages_without_addresses_as_they_are) {
  const std::string cases[] = {
      Contents(kSite / "legacy" / "shift_jis.html"),
      Contents(kSite / "plain.html"),
      std::string("\xFF\xFE<\0p\0>\0a\0@\0b\0.\0o\0r\0g\0", 20),
      "<p>no candidate at all, not even parsed: <b <<< & %4",
  };
  for (const std::string& input : cases) {
    const ProtectResult result = Protect(input, {});
    EXPECT_TRUE(result.edits.empty()) << input;
    EXPECT_EQ(result.output, input);
    EXPECT_TRUE(result.refused.empty()) << input;
  }
  EXPECT_EQ(Protect("<p>a\0b@example.org"sv, {}).refused, "holds a NUL byte: not an HTML page");
}

TEST(Protect, mail_links_lose_only_their_href_and_keep_everything_else) {
  const std::string input =
      "<p><a class=\"m\" title=\"T\" href=\"MAILTO:a&#64;example.org?subject=x&amp;body=y\" "
      "id=i>write</a></p>";
  const ProtectResult strong = Protect(input, Style(PageStyle::kStrong));
  ASSERT_EQ(strong.edits.size(), 2u);
  EXPECT_TRUE(strong.edits[0].text.starts_with(std::string(kHrefAttribute) + "=\""));
  EXPECT_EQ(strong.edits[1].text, InlineDecoder());
  EXPECT_TRUE(strong.output.starts_with("<p><a class=\"m\" title=\"T\" data-brezlin-href=\""));
  EXPECT_TRUE(strong.output.ends_with("\" id=i>write</a>" + std::string(InlineDecoder()) + "</p>"));

  const ProtectResult csp = Protect(input, Style(PageStyle::kCsp));
  EXPECT_EQ(csp.output.find("<script>"), std::string::npos);
  EXPECT_EQ(csp.output.find("<script src=\"/brezlin.js\" defer></script>"), 0u);
}

TEST(Protect, strong_style_leaves_a_link_without_an_end_tag_for_the_csp_style) {
  const std::string input = "<p><a href=\"mailto:a@example.org\">write<p>more";
  const ProtectResult strong = Protect(input, Style(PageStyle::kStrong));
  EXPECT_TRUE(strong.edits.empty());
  ASSERT_EQ(strong.findings.size(), 1u);
  EXPECT_EQ(strong.findings[0].note,
            "left alone: the link has no end tag for the script to follow");
  EXPECT_FALSE(Protect(input, Style(PageStyle::kCsp)).edits.empty());
}

TEST(Protect, addresses_split_across_inline_elements_are_protected_without_cutting_an_element) {
  struct Case {
    const char* name;
    std::string_view html;
    std::string_view note;
  };
  const Case cases[] = {
      {"docutils", "<p>a<span>&#64;</span>example<span>&#46;</span>org</p>", ""},
      {"nested_inline", "<p><em>a<b>@</b>example.org</em></p>", ""},
      {"crossing_at_the_at_sign", "<p><b>a@</b>example.org</p>",
       "left alone: split across elements that do not nest"},
      // Highlighted code: only the part around the "@" needs its decoys.
      {"crossing_around_the_at_sign", "<p><i>x=</i><b>'a@example.</b>org</p>", ""},
      {"around_a_link", "<p>a<a href=\"mailto:x@y.org\">@</a>example.org</p>",
       "left alone: split around a link"},
  };
  for (const Case& c : cases) {
    const ProtectResult result = Protect(c.html, {});
    const auto text =
        std::find_if(result.findings.begin(), result.findings.end(),
                     [](const Finding& f) { return f.address.ends_with("a@example.org"); });
    ASSERT_NE(text, result.findings.end()) << c.name;
    EXPECT_EQ(text->note, c.note) << c.name;
    if (c.note.empty()) {
      EXPECT_FALSE(Harvested(result.output).contains(text->address)) << c.name;
      EXPECT_FALSE(Harvested(result.output).contains("a@example.org")) << c.name;
    }
  }
}

TEST(Protect, csp_script_goes_into_the_head_once_and_its_url_is_escaped) {
  ProtectOptions options = Style(PageStyle::kCsp);
  options.script_url = "/js/brezlin.js?v=1&x=\"2\"";
  const std::string tag = "<script src=\"/js/brezlin.js?v=1&amp;x=&quot;2&quot;\" defer></script>";
  const ProtectResult first = Protect("<head><title>t</title></head><p>a@example.org", options);
  EXPECT_EQ(first.output.substr(0, first.output.find("</head>")), "<head><title>t</title>" + tag);
  // A new address on a page protected before: the script is there already.
  const ProtectResult second = Protect(first.output + " b@example.org", options);
  EXPECT_EQ(second.output.find(tag), second.output.rfind(tag));
  EXPECT_NE(second.output.find(tag), std::string::npos);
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
      {"mailto:a@b.org,%20c@d.org?subject=x,y", {"a@b.org", "c@d.org"}},
      {"mailto:?to=a@b.org", {}},
      {"https://a@b.org", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(MailtoAddresses(c.url), c.addresses) << c.url;
}

}  // namespace
}  // namespace brezlin::pages
