// protect on real pages next to gumbo's own parse of the same pages, in the
// same run, so the ratio between them survives a noisy machine. The pages
// are the *.html files under the folder in BREZLIN_BENCH_PAGES (at most
// BREZLIN_BENCH_LIMIT of them, default 400), read into memory first.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_pages.h"
#include "protect/protect.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string>& Pages() { return brezlin::bench::BenchPages(400); }

std::int64_t TotalBytes() {
  std::int64_t total = 0;
  for (const std::string& page : Pages()) total += static_cast<std::int64_t>(page.size());
  return total;
}

void BM_GumboParse(benchmark::State& state) {
  if (Pages().empty()) state.SkipWithError("set BREZLIN_BENCH_PAGES to a folder of pages");
  for (auto _ : state) {
    for (const std::string& page : Pages()) {
      GumboOutput* output =
          gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
      benchmark::DoNotOptimize(output);
      gumbo_destroy_output(&kGumboDefaultOptions, output);
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["pages"] = static_cast<double>(Pages().size());
}

void BM_Protect(benchmark::State& state) {
  if (Pages().empty()) state.SkipWithError("set BREZLIN_BENCH_PAGES to a folder of pages");
  brezlin::pages::ProtectOptions options;
  options.style = static_cast<brezlin::pages::PageStyle>(state.range(0));
  std::size_t edits = 0;
  for (auto _ : state) {
    edits = 0;
    for (const std::string& page : Pages()) {
      const brezlin::pages::ProtectResult result = brezlin::pages::Protect(page, options);
      edits += result.edits.size();
      benchmark::DoNotOptimize(result.output.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["edits"] = static_cast<double>(edits);
}

BENCHMARK(BM_GumboParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Protect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
