// The real pages the page benchmarks read: the *.html files under the folder
// in BREZLIN_BENCH_PAGES (at most BREZLIN_BENCH_LIMIT of them, else
// `default_limit`), in path order, read into memory once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace brezlin::bench {

[[nodiscard]] const std::vector<std::string>& BenchPages(std::size_t default_limit);

}  // namespace brezlin::bench
