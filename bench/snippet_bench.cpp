// Output throughput of GenerateSnippet next to a plain memcpy of the same
// number of bytes, so the ratio between them survives a noisy machine.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "snippet.h"

namespace {

// Repeats the 30-character pattern past the wanted length, then cuts it: length 100 takes four
// copies, 120 characters, and loses the last 20.
std::string Address(std::size_t length) {
  constexpr std::string_view kPattern = "jan.kowalski+news@example.com.";
  std::string address;
  address.reserve(length);
  while (address.size() < length) address += kPattern;
  address.resize(length);
  return address;
}

void BM_GenerateSnippet(benchmark::State& state) {
  const std::string address = Address(static_cast<std::size_t>(state.range(0)));
  std::size_t output_size = 0;
  for (auto _ : state) {
    std::string snippet = brezlin::GenerateSnippet(address);
    output_size = snippet.size();
    benchmark::DoNotOptimize(snippet.data());
  }
  // Counts the bytes of the snippet, not of the address, to match what the memcpy benchmark
  // counts.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_size));
  state.counters["output_bytes"] = static_cast<double>(output_size);
}

void BM_MemcpyOfSnippetSize(benchmark::State& state) {
  // The snippet is generated once, outside the timed loop, only to learn its size.
  const std::size_t size =
      brezlin::GenerateSnippet(Address(static_cast<std::size_t>(state.range(0)))).size();
  const std::string source(size, 'x');
  for (auto _ : state) {
    // A fresh string each time, since GenerateSnippet also returns a new one; its allocation and
    // zero fill are timed along with the copy.
    std::string copy(size, '\0');
    std::memcpy(copy.data(), source.data(), size);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

// Address lengths go from 10 to 10,000,000 in steps of ten times. The memcpy benchmark below must
// keep the same range, so that each length has its counterpart.
BENCHMARK(BM_GenerateSnippet)
    ->RangeMultiplier(10)
    ->Range(10, 10'000'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyOfSnippetSize)
    ->RangeMultiplier(10)
    ->Range(10, 10'000'000)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
