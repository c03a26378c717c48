// Any bytes in, as a page and as a script: the leak finder does not crash,
// every finding starts inside the input and is an address, and it finds just
// what the readers find when each decodes the whole input and every page is
// parsed, so its shortcuts lose nothing. A page in another encoding is read
// as its decoded text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "check/leaks.h"
#include "html/page.h"
#include "html/page_reader.h"
#include "text/address.h"
#include "text/decode.h"
#include "text/encoding.h"

namespace {

using brezlin::pages::DecodedText;
using brezlin::pages::FileKind;
using brezlin::pages::Reader;

void Check(bool condition) {
  if (!condition) std::abort();
}

// (offset, address) -> bit set of readers.
using Findings = std::map<std::pair<std::size_t, std::string>, unsigned>;

void Add(Findings& findings, const DecodedText& view, Reader reader) {
  for (const auto span : brezlin::pages::FindAddresses(view.text)) {
    findings[{view.source[span.begin], view.text.substr(span.begin, span.end - span.begin)}] |=
        1u << static_cast<unsigned>(reader);
  }
}

Findings EveryReaderEverywhere(std::string_view bytes, FileKind kind);

// The same for a page in another encoding: its decoded text, at the offsets of `bytes`.
std::optional<Findings> EveryReaderInDecodedPage(std::string_view bytes) {
  const auto encoding = brezlin::pages::SniffEncoding(bytes);
  if (encoding.encoding.kind == brezlin::pages::EncodingKind::kUtf8) return std::nullopt;
  const auto decoded = brezlin::pages::DecodePage(bytes, encoding);
  Check(decoded.has_value());
  Findings findings;
  for (const auto& [where, readers] : EveryReaderEverywhere(decoded->text, FileKind::kHtml)) {
    findings[{brezlin::pages::PageOffset(*decoded, where.first, bytes.size()), where.second}] |=
        readers;
  }
  return findings;
}

Findings EveryReaderEverywhere(std::string_view bytes, FileKind kind) {
  DecodedText raw;
  for (std::size_t i = 0; i < bytes.size(); ++i) raw.Append(bytes[i], i);
  Findings findings;
  Add(findings, raw, Reader::kRaw);
  Add(findings, brezlin::pages::DecodeReferences(bytes), Reader::kReferences);
  Add(findings, brezlin::pages::DecodePercent(bytes), Reader::kPercent);
  Add(findings, brezlin::pages::DecodeScriptEscapes(bytes), Reader::kScriptEscapes);
  Add(findings, brezlin::pages::DecodeCfemail(bytes), Reader::kCfemail);
  if (kind == FileKind::kHtml) {
    // check reads a page whole, setting no part aside.
    const brezlin::pages::Page page = brezlin::pages::ParsePageWhole(bytes);
    Add(findings, brezlin::pages::TagStrippedText(page), Reader::kTagStripped);
    std::erase_if(findings, [&](const auto& finding) {
      return std::any_of(page.opt_outs.begin(), page.opt_outs.end(), [&](const auto& range) {
        return finding.first.first >= range.begin && finding.first.first < range.end;
      });
    });
  }
  return findings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const FileKind kind : {FileKind::kHtml, FileKind::kText}) {
    Findings found;
    for (const auto& leak : brezlin::pages::FindLeaks(bytes, kind).leaks) {
      Check(leak.offset < size);
      Check(leak.position.line >= 1 && leak.position.column >= 1);
      const auto spans = brezlin::pages::FindAddresses(leak.address);
      Check(spans.size() == 1 && spans[0].begin == 0 && spans[0].end == leak.address.size());
      unsigned readers = 0;
      for (const Reader reader : brezlin::pages::kReaders) {
        if (leak.found_by.Has(reader)) readers |= 1u << static_cast<unsigned>(reader);
      }
      // Once per place and address.
      Check(found.emplace(std::pair{leak.offset, leak.address}, readers).second);
    }
    const auto decoded = kind == FileKind::kHtml ? EveryReaderInDecodedPage(bytes) : std::nullopt;
    Check(found == (decoded ? *decoded : EveryReaderEverywhere(bytes, kind)));
  }
  return 0;
}
