// ParsePageWithTree(): the page as gumbo's tree builder reads it. Only the
// files of this folder see gumbo's types.
#include <gumbo.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>

#if !defined(__EMSCRIPTEN__)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "html/page.h"
#include "html/page_reader.h"
#include "html/tag_scan.h"
#include "html/tree_reader/nesting_estimate.h"
#include "html/tree_reader/tree_memory.h"
#include "html/tree_reader/walker.h"

namespace brezlin::pages {

namespace {

// Whether `html` has "<svg" or "<math" somewhere before the start tag of an
// element whose name gumbo picks an insertion mode by, reading every "<" as
// a tag: the markup its failed assertion needs, wherever the estimate above
// may have lost track of what gumbo keeps open.
bool MayTripGumbo(std::string_view html) {
  bool foreign = false;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    std::size_t end = at + 1;
    while (end < html.size() && !IsHtmlSpace(html[end]) && html[end] != '/' && html[end] != '>') {
      ++end;
    }
    if (end == html.size()) break;
    const GumboTag tag = gumbo_tagn_enum(html.data() + at + 1, static_cast<unsigned>(end - at - 1));
    if (foreign && NamesInsertionMode(tag)) return true;
    foreign = foreign || tag == GUMBO_TAG_SVG || tag == GUMBO_TAG_MATH;
  }
  return false;
}

GumboOptions TreeOptions() {
  GumboOptions options = kGumboDefaultOptions;
  // Gumbo copies its stack of open elements into each error it keeps: with
  // many unclosed elements that is memory by the square of their number.
  options.max_errors = 0;
  return options;
}

thread_local bool child_processes_forbidden = false;

}  // namespace

ChildProcessesForbidden::ChildProcessesForbidden() : before_(child_processes_forbidden) {
  child_processes_forbidden = true;
}

ChildProcessesForbidden::~ChildProcessesForbidden() { child_processes_forbidden = before_; }

// Tried in a child process: gumbo's assertions stay on in the library as
// built, and a failed one would end this process and every page with it.
// Where no child can be made (a browser), the page counts as one it fails on.
bool TreeBuilderSurvives(std::string_view html) {
  const GumboOptions options = TreeOptions();
#if defined(__EMSCRIPTEN__)
  (void)html;
  (void)options;
  return false;
#else
  if (child_processes_forbidden) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // Its message is not ours to print, and a fuzzer's handler is not its.
    std::signal(SIGABRT, SIG_DFL);
    std::signal(SIGSEGV, SIG_DFL);
    if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDERR_FILENO);
    TreeMemory memory;
    const GumboOptions own = memory.With(options);
    gumbo_parse_with_options(&own, html.data(), html.size());
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

Page ParsePageWithTree(std::string_view bytes) {
  Page page;
  std::size_t skipped = 0;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    page.utf8_bom = true;
    skipped = 3;
  }
  const std::string_view body = bytes.substr(skipped);
  page.refused = Refusal(body);
  if (!page.refused.empty()) return page;
  if (MayTripGumbo(body) && !TreeBuilderSurvives(body)) {
    page.refused = std::string(kMisreadForeignName);
    return page;
  }
  // Frees the output with everything else when it goes, not by recursion.
  TreeMemory memory;
  const GumboOptions options = memory.With(TreeOptions());
  const GumboOutput* output = gumbo_parse_with_options(&options, body.data(), body.size());
  WalkTree(output->document, bytes, skipped, page);
  return page;
}

}  // namespace brezlin::pages
