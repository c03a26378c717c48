// What a server module pays per page: the stream interface over a 30 KB
// page (the one bench/apache_bench.py serves) with 10 mail links and with
// none, fed in 8 KB pieces as httpd and nginx hand them on, against copying
// the page in the same pieces.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "stream/brezlin_stream.h"

namespace {

std::string Paragraph(int n, const std::string& address) {
  std::string text = "<p>Paragraph " + std::to_string(n) +
                     " of the page: the opening hours, the way to the shop, a few words on the "
                     "weather and the week's offers, as sites write them.";
  if (!address.empty()) {
    text += " Questions go to <a href=\"mailto:" + address + "\">" + address + "</a>.";
  }
  return text + "</p>\n";
}

// `size` is a target, not a cap: the paragraph count is worked out from a short, linkless
// paragraph, so longer numbers and links can take the page past it.
std::string ShopPage(std::size_t size, int addresses) {
  const std::string head =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Shop</title></head><body>\n";
  const std::string tail = "</body></html>\n";
  const int count = std::max<int>(
      1, static_cast<int>((size - head.size() - tail.size()) / Paragraph(0, "").size()));
  std::string body;
  for (int n = 0; n < count; ++n) {
    // Spreads the links evenly over the page. With 100 paragraphs and 10 addresses the remainder
    // is below 10 at n = 0, 10, 20 and so on up to 90, which makes exactly 10 links.
    const bool linked = addresses > 0 && (n * addresses) % count < addresses;
    body += Paragraph(n, linked ? "shop" + std::to_string(n) + "@example.org" : "");
  }
  // Spaces fill a page that came out short; a longer one is left as it is.
  if (head.size() + body.size() + tail.size() < size)
    body.append(size - head.size() - body.size() - tail.size(), ' ');
  return head + body + tail;
}

constexpr std::size_t kPiece = 8192;

void BM_StreamPage(benchmark::State& state) {
  const std::string page = ShopPage(30 * 1024, static_cast<int>(state.range(0)));
  brezlin_options options{};
  options.style = BREZLIN_STYLE_STRONG;
  options.no_child_processes = 1;
  std::size_t sent = 0;
  for (auto _ : state) {
    // A new stream for every page, so creating and freeing it is part of the measured cost.
    brezlin_stream* stream = brezlin_stream_new(&options, nullptr);
    brezlin_bytes ready{};
    for (std::size_t at = 0; at < page.size(); at += kPiece) {
      brezlin_stream_feed(stream, page.data() + at, std::min(kPiece, page.size() - at), &ready);
      sent += ready.size;
    }
    // The end of the page can yield output too, so its bytes are counted like those of each feed.
    brezlin_stream_finish(stream, &ready);
    sent += ready.size;
    brezlin_stream_free(stream);
  }
  benchmark::DoNotOptimize(sent);
  // Speed is given in bytes of the page fed in, not of the output, so it compares directly with
  // BM_CopyPage.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
// The argument is the number of mail links in the page.
BENCHMARK(BM_StreamPage)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_CopyPage(benchmark::State& state) {
  const std::string page = ShopPage(30 * 1024, 10);
  std::vector<char> out(page.size());
  for (auto _ : state) {
    for (std::size_t at = 0; at < page.size(); at += kPiece) {
      std::memcpy(out.data() + at, page.data() + at, std::min(kPiece, page.size() - at));
    }
    // These two make the compiler treat the copied bytes as used; otherwise it could drop the
    // copying.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_CopyPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
