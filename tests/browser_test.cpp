// Renders snippets in headless Chromium: the only judge of a snippet that
// matters is a real browser.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "snippet.h"

namespace brezlin {
namespace {

// The address is an owned string, not a view, because one of the cases is put together at run
// time.
struct BrowserCase {
  const char* name;
  std::string address;
};

std::vector<BrowserCase> Cases() {
  std::string long_address;
  while (long_address.size() < 288) long_address += "very.long.name";
  // The loop adds 14 characters a round and stops after 21 rounds at 294. The cut to 288 leaves
  // room for the 12 characters of "@example.com".
  long_address = long_address.substr(0, 288) + "@example.com";  // 300 characters
  // Most rows carry characters that mean something in HTML, in a script string or in a URL, so a
  // snippet that escapes for one of these layers but not the next shows up as a broken page.
  return {
      {"plain", "jan.kowalski@example.com"},
      {"polish_letters", "\xC5\x82ukasz.\xC5\xBC\xC3\xB3\xC5\x82w@przyk\xC5\x82\x61\x64.pl"},
      {"emoji", "\xF0\x9F\x98\x80@example.com"},
      {"apostrophe", "o'brien@example.com"},
      {"double_quote", "x\" onmouseover=\"alert(1)@example.com"},
      {"backslash", "a\\b\\'c@example.com"},
      {"end_of_script", "</script><b>x</b>@example.com"},
      {"comment_and_script_start", "<!--<script>@example.com"},
      {"ampersand", "a&b&amp;c&#64;@example.com"},
      {"comment_end", "-->@example.com"},
      {"line_separator", "a\xE2\x80\xA8\x62@example.com"},
      {"dots_and_at_together", ".@..@"},
      {"three_hundred_characters", long_address},
  };
}

// JSON that is safe inside a script element: "<" never stands raw.
std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (const char c : text) {
    // Without the cast, the bytes of a UTF-8 letter would be negative where char is signed, pass
    // the test for below 0x20 and come out as escapes.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (c == '<' || byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      json += escape;
    } else {
      json += c;
    }
  }
  return json + "\"";
}

// Case i is tied together by its index alone: the box "case-i", entry i of the expected array and
// line i of the report. The expected addresses travel as JSON, apart from the snippets, so the
// page script compares against text that the generator never touched.
std::string Page(const std::vector<BrowserCase>& cases) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>t</title></head>\n<body>\n";
  std::string expected = "[";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The span after each snippet shows that the page goes on: if the snippet left a tag or script
    // open, the span would no longer be the last element of its box.
    page += "<div id=\"case-" + std::to_string(i) + "\">" + GenerateSnippet(cases[i].address) +
            "<span class=\"after\">after</span></div>\n";
    if (i > 0) expected += ',';
    expected += JsonString(cases[i].address);
  }
  page += "<script id=\"expected\" type=\"application/json\">" + expected + "]</script>\n";
  // This is a raw string, so the \n in the script stays a backslash and an n in the page source.
  // The script must come after the boxes and the JSON, since it looks them up as soon as it runs.
  page += R"(<script>
const expected = JSON.parse(document.getElementById('expected').textContent);
const lines = expected.map((address, i) => {
  const box = document.getElementById('case-' + i);
  const links = box ? box.querySelectorAll('a') : [];
  const after = box && box.lastElementChild;
  const got = {
    links: links.length,
    href: links[0] ? links[0].getAttribute('href') : null,
    text: links[0] ? links[0].textContent : null,
    after: after ? after.outerHTML : null,
  };
  const ok = got.links === 1 && got.href === 'mailto:' + address.replace(/[%#?]/g, encodeURIComponent) && got.text === address &&
             got.after === '<span class="after">after</span>';
  return 'case ' + i + ': ' + (ok ? 'ok' : 'FAIL ' + JSON.stringify(got));
});
const report = document.createElement('pre');
report.id = 'report';
report.textContent = 'BEGIN\n' + lines.join('\n') + '\nEND';
document.body.appendChild(report);
</script>
</body></html>
)";
  return page;
}

// A variable that is set but empty is used as it is, and the test then fails because no such file
// exists.
std::string Chromium() {
  const char* configured = std::getenv("BREZLIN_CHROMIUM");
  return configured ? configured : "/usr/bin/chromium";
}

// Everything between the report's markers, or why there is none.
std::string DumpReport(const std::filesystem::path& page, const std::filesystem::path& profile) {
  // The browser's own messages go to a log in the profile folder, so the pipe carries only the
  // page. The time limit turns a hanging browser into a missing report instead of a hanging test.
  const std::string command =
      "timeout 120 '" + Chromium() +
      "' --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
      " --disable-background-networking --disable-component-update --disable-sync"
      " --user-data-dir='" +
      profile.string() + "' --dump-dom 'file://" + page.string() + "' 2>'" +
      (profile / "chromium.log").string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "cannot start: " + command;
  std::string dom;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) dom.append(buffer, n);
  const int status = pclose(pipe);
  // The dumped page also holds the script's source, but there BEGIN is followed by a backslash,
  // not by a real line feed. Only the finished report matches.
  const std::size_t begin = dom.find("BEGIN\n");
  const std::size_t end = dom.find("\nEND");
  if (begin == std::string::npos || end == std::string::npos) {
    return "no report (exit status " + std::to_string(status) + ") from: " + command;
  }
  return dom.substr(begin + 6, end - begin - 6);
}

TEST(Browser, each_snippet_writes_one_mail_link_showing_the_address_and_the_page_goes_on) {
  if (!std::filesystem::exists(Chromium())) {
    FAIL() << Chromium() << " is missing: install Debian's chromium or set BREZLIN_CHROMIUM";
  }
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/brezlin-browser-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::vector<BrowserCase> cases = Cases();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the browser opens it.
  std::ofstream(dir / "page.html", std::ios::binary) << Page(cases);

  std::istringstream report(DumpReport(dir / "page.html", dir));
  std::vector<std::string> lines;
  for (std::string line; std::getline(report, line);) lines.push_back(line);
  // Stops the test before lines[i] could run past the end, and prints the reason that DumpReport
  // gave in place of a report.
  ASSERT_EQ(lines.size(), cases.size()) << report.str();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], "case " + std::to_string(i) + ": ok") << cases[i].name;
  }
  // After a failure the folder stays, with the page and the browser's log in it.
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brezlin
