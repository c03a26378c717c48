// The fast page reader next to gumbo's parse, the walk over gumbo's tree,
// the fast reader handing its texts on as check reads them (PageTexts),
// the fast reader's tokenizer alone (what the page model and the tree
// tracker cost is the difference), the nesting estimate that runs before
// either reader, and a plain scan of the bytes, all on the same pages in
// the same run: each
// iteration times each of them once, and the counters give their speeds and
// the ratios between them, which survive a noisy machine. The pages are the
// *.html files under the folder in BREZLIN_BENCH_PAGES (at most
// BREZLIN_BENCH_LIMIT of them, default 1000), read into memory first.
//   BREZLIN_BENCH_PAGES=/usr/share/doc/python3.11/html page_reader_bench
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_pages.h"
#include "html/page_reader.h"
#include "html/tokenizer.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string>& Pages() { return brezlin::bench::BenchPages(1000); }

// CPU seconds, so that other work on the machine does not count.
template <typename Read>
double Seconds(Read read) {
  const std::clock_t start = std::clock();
  for (const std::string& page : Pages()) read(page);
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

std::optional<brezlin::pages::TextModel> TextModelOf(std::string_view name) {
  using brezlin::pages::TextModel;
  if (name == "script") return TextModel::kScriptData;
  if (name == "title" || name == "textarea") return TextModel::kRcdata;
  if (name == "style" || name == "xmp" || name == "iframe" || name == "noembed" ||
      name == "noframes") {
    return TextModel::kRawtext;
  }
  return std::nullopt;
}

// Where check's reading of a page's texts would go: here they are only counted.
class CountedTexts final : public brezlin::pages::PageTexts {
 public:
  void Text(brezlin::pages::MappedText&& text) override { bytes += text.text.size(); }
  void VerbatimText(std::string_view text, std::size_t) override { bytes += text.size(); }
  void OptOut() override {}
  std::size_t bytes = 0;
};

void BM_PageReaders(benchmark::State& state) {
  if (Pages().empty()) state.SkipWithError("set BREZLIN_BENCH_PAGES to a folder of pages");
  double bytes_seconds = 0;
  double tokenizer_seconds = 0;
  double gumbo_seconds = 0;
  double tree_seconds = 0;
  double fast_seconds = 0;
  double texts_seconds = 0;
  double nesting_seconds = 0;
  std::size_t unsure = 0;
  for (auto _ : state) {
    // Reading the bytes: every "<" found, as a scanner that skips text does.
    bytes_seconds += Seconds([](const std::string& page) {
      std::size_t tags = 0;
      for (const char *at = page.data(), *end = at + page.size();
           (at = static_cast<const char*>(std::memchr(at, '<', end - at))) != nullptr; ++at) {
        ++tags;
      }
      benchmark::DoNotOptimize(tags);
    });
    // The tokens alone, with the text models the reader switches to by tag name.
    tokenizer_seconds += Seconds([](const std::string& page) {
      brezlin::pages::HtmlTokenizer tokenizer(page, 0);
      brezlin::pages::HtmlToken token;
      std::size_t tokens = 0;
      while (tokenizer.Next(token) && token.kind != brezlin::pages::HtmlTokenKind::kEnd) {
        ++tokens;
        if (token.kind == brezlin::pages::HtmlTokenKind::kStartTag) {
          if (const auto model = TextModelOf(token.name)) tokenizer.Read(*model, token.name);
        }
      }
      benchmark::DoNotOptimize(tokens);
    });
    // The nesting estimate that runs before either reader, alone.
    nesting_seconds += Seconds(
        [](const std::string& page) { benchmark::DoNotOptimize(brezlin::pages::Refusal(page)); });
    gumbo_seconds += Seconds([](const std::string& page) {
      GumboOutput* output =
          gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
      benchmark::DoNotOptimize(output);
      gumbo_destroy_output(&kGumboDefaultOptions, output);
    });
    tree_seconds += Seconds([](const std::string& page) {
      const brezlin::pages::Page read = brezlin::pages::ParsePageWithTree(page);
      benchmark::DoNotOptimize(read.runs.data());
    });
    unsure = 0;
    fast_seconds += Seconds([&unsure](const std::string& page) {
      const auto read = brezlin::pages::ParsePageFast(page, nullptr);
      unsure += read ? 0 : 1;
      benchmark::DoNotOptimize(read);
    });
    texts_seconds += Seconds([](const std::string& page) {
      CountedTexts texts;
      const auto read = brezlin::pages::ParsePageFast(page, nullptr, &texts);
      benchmark::DoNotOptimize(read);
      benchmark::DoNotOptimize(texts.bytes);
    });
  }
  double total = 0;
  for (const std::string& page : Pages()) total += static_cast<double>(page.size());
  total *= static_cast<double>(state.iterations()) / 1e6;
  state.counters["bytes_MBps"] = total / bytes_seconds;
  state.counters["gumbo_MBps"] = total / gumbo_seconds;
  state.counters["tree_MBps"] = total / tree_seconds;
  state.counters["fast_MBps"] = total / fast_seconds;
  state.counters["tokenizer_MBps"] = total / tokenizer_seconds;
  state.counters["texts_MBps"] = total / texts_seconds;
  state.counters["nesting_MBps"] = total / nesting_seconds;
  state.counters["texts_x_fast"] = fast_seconds / texts_seconds;
  state.counters["tokenizer_x_fast"] = fast_seconds / tokenizer_seconds;
  state.counters["fast_x_gumbo"] = gumbo_seconds / fast_seconds;
  state.counters["fast_x_tree"] = tree_seconds / fast_seconds;
  state.counters["bytes_x_fast"] = fast_seconds / bytes_seconds;
  state.counters["pages"] = static_cast<double>(Pages().size());
  state.counters["unsure"] = static_cast<double>(unsure);
}

BENCHMARK(BM_PageReaders)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
