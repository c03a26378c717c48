// The C interface over LiveProtector (brezlin_stream.h). Nothing thrown
// crosses it: where the library throws (no memory), the page passes on as
// it came from there and the call still gives its bytes.
#include "stream/brezlin_stream.h"

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "obfuscation.h"
#include "protect/protect.h"
#include "reveal.h"
#include "stream/live_protect.h"

namespace {

using brezlin::pages::Finding;
using brezlin::pages::LiveProtector;
using brezlin::pages::PageStyle;
using brezlin::pages::ProtectOptions;

// The switch has no default, and the strong case breaks out to the return below, so a number from
// C that is none of the enumerators also ends up as kStrong.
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

// Borrows and copies nothing: the result is good only as long as the bytes behind it.
brezlin_bytes BytesOf(std::string_view bytes) { return {bytes.data(), bytes.size()}; }

// HTTP joins the values of repeated headers with commas, and a
// Content-Security-Policy value holds one policy between commas.
std::vector<std::string> Policies(const char* header) {
  std::vector<std::string> policies;
  if (header == nullptr) return policies;
  std::string_view rest = header;
  // "a, b" gives "a" and " b", since spaces stay; ",a" gives an empty policy first, "a," gives
  // just "a", and an empty header gives none, like a null one.
  while (!rest.empty()) {
    // With no comma left, find() gives npos and min() makes it the length, so the last policy is
    // the whole rest. The same bound on comma + 1 below keeps remove_prefix() within the view: for
    // "b", comma is 1 and 1 is removed, not 2.
    const std::size_t comma = std::min(rest.find(','), rest.size());
    policies.emplace_back(rest.substr(0, comma));
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  return policies;
}

}  // namespace

// The protector's callback holds the address of this struct, so a stream has to stay where it was
// allocated and must not be moved.
struct brezlin_stream {
  std::unique_ptr<LiveProtector> protector;
  void (*found)(void*, const brezlin_finding*) = nullptr;
  void* context = nullptr;
  std::string ready;
  std::string failure;  // why the page passes from a failure of ours on
  bool failed = false;
  bool finished = false;

  // Runs inside the feed, flush, finish or pass that found the addresses, before that call returns
  // its bytes.
  void Report(std::vector<Finding>&& findings) const {
    if (found == nullptr) return;
    for (const Finding& finding : findings) {
      const brezlin_finding given{
          finding.address.c_str(),      finding.note.empty() ? nullptr : finding.note.c_str(),
          finding.position.line,        finding.position.column,
          finding.output_position.line, finding.output_position.column};
      // `given` and its strings point into `findings`, so the callback has to copy what it wants
      // to keep.
      found(context, &given);
    }
  }

  // Runs `step`; where it throws, the bytes given to it go on as they came.
  template <typename Step>
  brezlin_status Run(std::string_view given, brezlin_bytes* out, Step step) {
    // Ends the life of the bytes the previous call gave out, which pointed into `ready`.
    ready.clear();
    // After a failure the protector is not called again: a feed gives back its own bytes, flush
    // and finish give none, and both report BREZLIN_OK.
    if (!failed) {
      try {
        step();
      } catch (const std::exception& thrown) {
        failed = true;
        failure = std::string("cannot protect the rest: ") + thrown.what();
        ready.clear();
        // What the protector holds back goes as it came, if it can still
        // give it; the page then goes on unchanged.
        try {
          protector->PassOn(failure, ready);
        } catch (const std::exception&) {
          ready.clear();
        }
        ready.append(given);
        *out = BytesOf(ready);
        return BREZLIN_ERROR;
      }
    } else {
      ready.assign(given);
    }
    *out = BytesOf(ready);
    return BREZLIN_OK;
  }
};

extern "C" {

brezlin_stream* brezlin_stream_new(const brezlin_options* options, const char** error) {
  // Each `why` is a string literal, so the caller may keep the pointer and has nothing to free. On
  // success *error is left untouched.
  const auto fail = [error](const char* why) -> brezlin_stream* {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  if (options == nullptr) return fail("no options");
  try {
    ProtectOptions protect;
    protect.style = StyleOf(options->style);
    // A null URL keeps the default of ProtectOptions; the loop below checks defaults and given
    // URLs alike, whatever the style.
    if (options->script_url != nullptr) protect.script_url = options->script_url;
    if (options->stylesheet_url != nullptr) protect.stylesheet_url = options->stylesheet_url;
    for (const std::string& url : {protect.script_url, protect.stylesheet_url}) {
      if (brezlin::pages::ScriptUrlProblem(url)) {
        return fail(
            "a script or stylesheet URL may not be empty or hold spaces or control characters");
      }
    }
    if (options->charset != nullptr) protect.charset = options->charset;
    protect.header_policies = Policies(options->content_security_policy);
    brezlin::pages::LiveOptions live = brezlin::pages::ChosenLiveOptions();
    // Turned round so that zeroed options allow child processes.
    live.child_processes = options->no_child_processes == 0;
    auto stream = std::make_unique<brezlin_stream>();
    stream->found = options->found;
    stream->context = options->context;
    // A plain pointer, as `stream` gives up ownership at release() while the object stays at the
    // same address. The stream owns the protector and so the callback, which cannot outlive it.
    brezlin_stream* reported = stream.get();
    stream->protector = std::make_unique<LiveProtector>(
        protect, live,
        [reported](std::vector<Finding>&& findings) { reported->Report(std::move(findings)); });
    return stream.release();
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

brezlin_status brezlin_stream_feed(brezlin_stream* stream, const char* data, std::size_t size,
                                   brezlin_bytes* ready) {
  // The null test of `stream` has to come before `finished` is read. Null data with size 0 is a
  // valid empty piece. On this error *ready is not written.
  if (stream == nullptr || ready == nullptr || stream->finished || (data == nullptr && size > 0))
    return BREZLIN_ERROR;
  const std::string_view given(data, size);
  return stream->Run(given, ready, [&] { stream->protector->Feed(given, stream->ready); });
}

brezlin_status brezlin_stream_flush(brezlin_stream* stream, brezlin_bytes* ready) {
  if (stream == nullptr || ready == nullptr || stream->finished) return BREZLIN_ERROR;
  // Unlike a feed, this tries a cut even when less than a segment's worth of bytes waits. The
  // stream stays open for more.
  return stream->Run({}, ready, [&] { stream->protector->Flush(stream->ready); });
}

brezlin_status brezlin_stream_finish(brezlin_stream* stream, brezlin_bytes* ready) {
  if (stream == nullptr || ready == nullptr || stream->finished) return BREZLIN_ERROR;
  // Set before the step runs, so the stream is over even when finishing fails, and each later
  // feed, flush, finish or pass is turned away.
  stream->finished = true;
  return stream->Run({}, ready, [&] { stream->protector->Finish(stream->ready); });
}

brezlin_status brezlin_stream_pass(brezlin_stream* stream, const char* why, brezlin_bytes* ready) {
  if (stream == nullptr || ready == nullptr || stream->finished) return BREZLIN_ERROR;
  return stream->Run({}, ready, [&] {
    // This does not set `failed`: later feeds still go through the protector, which lists their
    // addresses as left alone. A second pass changes nothing, so the first reason stays.
    stream->protector->PassOn(why != nullptr ? why : "passed on as it came", stream->ready);
  });
}

brezlin_passed brezlin_stream_passed(const brezlin_stream* stream) {
  if (stream == nullptr) return BREZLIN_PROTECTED;
  // Refusal comes first, as a refused page has a reason in passed() too and would otherwise count
  // as passed in part. It is only found out while finishing, so ask after brezlin_stream_finish().
  if (stream->protector->refused()) return BREZLIN_PASSED_REFUSED;
  return stream->failed || !stream->protector->passed().empty() ? BREZLIN_PASSED_PART
                                                                : BREZLIN_PROTECTED;
}

// The text belongs to the stream and goes with it; copy it before brezlin_stream_free().
const char* brezlin_stream_reason(const brezlin_stream* stream) {
  if (stream == nullptr) return nullptr;
  if (stream->failed) return stream->failure.c_str();
  const std::string& passed = stream->protector->passed();
  return passed.empty() ? nullptr : passed.c_str();
}

int brezlin_stream_changed(const brezlin_stream* stream) {
  return stream != nullptr && stream->protector->changed();
}

// Can turn from 0 to 1 as later segments are protected, so the answer is final only after finish.
int brezlin_stream_links_files(const brezlin_stream* stream) {
  return stream != nullptr && stream->protector->links_page_files();
}

// Null is fine, as for delete. The bytes last given out go with the stream, so send them first.
void brezlin_stream_free(brezlin_stream* stream) { delete stream; }

brezlin_bytes brezlin_script(int reveal) {
  return BytesOf(reveal ? brezlin::RevealScript() : brezlin::PageScript());
}

brezlin_bytes brezlin_stylesheet(int reveal) {
  return BytesOf(reveal ? brezlin::RevealStylesheet() : brezlin::PageStylesheet());
}

}  // extern "C"
