// The C interface over the page stream (brezlin_stream.h). Nothing thrown
// crosses it: a failure the library reports by exception (no memory) makes
// the call an error, and the page passes on as it came.
#include "stream/brezlin_stream.h"

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "obfuscation.h"
#include "protect/protect.h"
#include "reveal.h"
#include "stream/page_stream.h"

namespace {

using brezlin::pages::Finding;
using brezlin::pages::PageStyle;
using brezlin::pages::ProtectOptions;

PageStyle StyleOf(brezlin_style style) {
  switch (style) {
    case BREZLIN_STYLE_CSP:
      return PageStyle::kCsp;
    case BREZLIN_STYLE_REVEAL:
      return PageStyle::kReveal;
    case BREZLIN_STYLE_REVEAL_CSP:
      return PageStyle::kRevealCsp;
    case BREZLIN_STYLE_STRONG:
      break;
  }
  return PageStyle::kStrong;
}

brezlin_bytes BytesOf(std::string_view bytes) { return {bytes.data(), bytes.size()}; }

}  // namespace

struct brezlin_stream {
  ProtectOptions options;
  void (*found)(void*, const brezlin_finding*) = nullptr;
  void* context = nullptr;
  std::string page;
  std::string ready;
  std::string reason;
  bool finished = false;
  bool changed = false;
  bool links_files = false;

  void Report(const std::vector<Finding>& findings) {
    if (found == nullptr) return;
    for (const Finding& finding : findings) {
      const brezlin_finding given{
          finding.address.c_str(),      finding.note.empty() ? nullptr : finding.note.c_str(),
          finding.position.line,        finding.position.column,
          finding.output_position.line, finding.output_position.column};
      found(context, &given);
    }
  }

  void Finish() {
    brezlin::pages::MemorySource source(page);
    std::vector<Finding> findings;
    const brezlin::pages::StreamProtect streamed = brezlin::pages::ProtectStream(
        source, options, brezlin::pages::ChosenStreamOptions(),
        [this](std::string_view bytes) { ready += bytes; },
        [&findings](std::vector<Finding>&& some) {
          findings.insert(findings.end(), some.begin(), some.end());
        });
    if (!streamed.whole_page) {
      changed = streamed.changed;
      links_files = streamed.links_page_files;
      Report(findings);
      return;
    }
    brezlin::pages::ProtectResult result = brezlin::pages::Protect(page, options);
    if (!result.refused.empty()) {
      reason = result.refused;
      ready = page;
      return;
    }
    changed = !result.edits.empty();
    links_files = result.links_page_files;
    ready = std::move(result.output);
    Report(result.findings);
  }
};

extern "C" {

brezlin_stream* brezlin_stream_new(const brezlin_options* options, const char** error) {
  const auto fail = [error](const char* why) -> brezlin_stream* {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  if (options == nullptr) return fail("no options");
  try {
    auto* stream = new brezlin_stream;
    stream->options.style = StyleOf(options->style);
    if (options->script_url != nullptr) stream->options.script_url = options->script_url;
    if (options->stylesheet_url != nullptr)
      stream->options.stylesheet_url = options->stylesheet_url;
    for (const std::string& url : {stream->options.script_url, stream->options.stylesheet_url}) {
      if (brezlin::pages::ScriptUrlProblem(url)) {
        delete stream;
        return fail(
            "a script or stylesheet URL may not be empty or hold spaces or control characters");
      }
    }
    stream->found = options->found;
    stream->context = options->context;
    return stream;
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

brezlin_status brezlin_stream_feed(brezlin_stream* stream, const char* data, std::size_t size,
                                   brezlin_bytes* ready) {
  if (stream == nullptr || ready == nullptr || stream->finished || (data == nullptr && size > 0))
    return BREZLIN_ERROR;
  *ready = {};
  try {
    stream->page.append(data, size);
    return BREZLIN_OK;
  } catch (const std::bad_alloc&) {
    return BREZLIN_ERROR;
  }
}

brezlin_status brezlin_stream_finish(brezlin_stream* stream, brezlin_bytes* ready) {
  if (stream == nullptr || ready == nullptr || stream->finished) return BREZLIN_ERROR;
  stream->finished = true;
  try {
    stream->Finish();
  } catch (const std::exception& failure) {
    stream->reason = failure.what();
    stream->ready = stream->page;
    stream->changed = false;
  }
  *ready = BytesOf(stream->ready);
  return BREZLIN_OK;
}

int brezlin_stream_passed(const brezlin_stream* stream) {
  return stream != nullptr && !stream->reason.empty();
}

const char* brezlin_stream_reason(const brezlin_stream* stream) {
  return stream == nullptr || stream->reason.empty() ? nullptr : stream->reason.c_str();
}

int brezlin_stream_changed(const brezlin_stream* stream) {
  return stream != nullptr && stream->changed;
}

int brezlin_stream_links_files(const brezlin_stream* stream) {
  return stream != nullptr && stream->links_files;
}

void brezlin_stream_free(brezlin_stream* stream) { delete stream; }

brezlin_bytes brezlin_script(int reveal) {
  return BytesOf(reveal ? brezlin::RevealScript() : brezlin::PageScript());
}

brezlin_bytes brezlin_stylesheet(int reveal) {
  return BytesOf(reveal ? brezlin::RevealStylesheet() : brezlin::PageStylesheet());
}

}  // extern "C"
