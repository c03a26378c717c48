// The leak finder on a page with nothing that could start an address or its
// encoding, next to reading the same bytes from a file in the page cache and
// to copying them in memory, in the same run: the finder should cost about as
// much as the read. All report bytes per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "check/leaks.h"

namespace {

// About 1 MB of markup and prose without "@", "&", "%", "\" or a Cloudflare marker.
const std::string& CleanPage() {
  static const std::string page = [] {
    std::string text = "<!doctype html>\n<html><head><title>Notes</title></head><body>\n";
    while (text.size() < (1 << 20)) {
      text +=
          "<div class=\"section\"><h2 id=\"usage\">Usage</h2>\n"
          "<p>Call <code>open()</code> with a path; it returns a file object, "
          "or raises <em>OSError</em> when the file cannot be opened. See the "
          "<a href=\"https://docs.example.org/library/io.html#io.open\">io</a> module.</p>\n"
          "<pre><span class=\"n\">f</span> = <span class=\"n\">open</span>(<span "
          "class=\"s\">'notes.txt'</span>)</pre></div>\n";
    }
    return text + "</body></html>\n";
  }();
  return page;
}

void BM_CopyPage(benchmark::State& state) {
  const std::string& page = CleanPage();
  std::string copy(page.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), page.data(), page.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_CopyPage);

void BM_ReadPageFile(benchmark::State& state) {
  const std::string& page = CleanPage();
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("brezlin-check-bench-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << page;
  for (auto _ : state) {
    std::ifstream file(path, std::ios::binary);
    std::string read(page.size(), '\0');
    file.read(read.data(), static_cast<std::streamsize>(read.size()));
    benchmark::DoNotOptimize(read.data());
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ReadPageFile);

void BM_FindLeaksWithoutCandidates(benchmark::State& state) {
  const std::string& page = CleanPage();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        brezlin::pages::FindLeaks(page, brezlin::pages::FileKind::kHtml).leaks);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_FindLeaksWithoutCandidates);

}  // namespace

BENCHMARK_MAIN();
