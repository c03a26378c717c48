/* Protecting a page as it passes, for programs that cannot hold it whole:
 * a web server's output filter, `brezlin-cli protect -`. A C interface, so
 * that a server module written in C links it without C++ across the line:
 * no exception leaves it, every error is a value, and what a call returns
 * stays the stream's until the next call on it.
 *
 *   brezlin_options options = {0};
 *   options.style = BREZLIN_STYLE_STRONG;
 *   brezlin_stream *page = brezlin_stream_new(&options);
 *   brezlin_bytes ready;
 *   while (read a piece) {
 *     brezlin_stream_feed(page, piece, piece_size, &ready);
 *     send(ready.data, ready.size);
 *   }
 *   brezlin_stream_finish(page, &ready);
 *   send(ready.data, ready.size);
 *   if (brezlin_stream_passed(page)) log(brezlin_stream_reason(page));
 *   brezlin_stream_free(page);
 *
 * The bytes sent, joined, are what `brezlin-cli protect -` writes for the
 * same page and options, however the page was cut into pieces. */
#ifndef BREZLIN_STREAM_H
#define BREZLIN_STREAM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum brezlin_style {
  BREZLIN_STYLE_STRONG = 0,
  BREZLIN_STYLE_CSP = 1,
  BREZLIN_STYLE_REVEAL = 2,
  BREZLIN_STYLE_REVEAL_CSP = 3
} brezlin_style;

/* One address the page holds, as brezlin-cli lists it. */
typedef struct brezlin_finding {
  const char* address;
  /* NULL for an address that was protected; else why it was left alone. */
  const char* note;
  /* Where it starts in the page, and in what is sent (lines from 1, columns
   * in characters from 1). */
  size_t line, column;
  size_t output_line, output_column;
} brezlin_finding;

typedef struct brezlin_options {
  brezlin_style style;
  /* For the csp styles: where pages find the script and the stylesheet
   * (brezlin_script(), brezlin_stylesheet()); NULL for "/brezlin.js" and
   * "/brezlin.css". */
  const char* script_url;
  const char* stylesheet_url;
  /* The charset of the response's Content-Type, or NULL: as in browsers, it
   * outranks what the page declares. */
  const char* charset;
  /* The response's Content-Security-Policy headers, joined by ", " as HTTP
   * joins them, or NULL: the style is chosen as the page's own policies
   * would choose it. */
  const char* content_security_policy;
  /* Called with each address as the page passes, or NULL. */
  void (*found)(void* context, const brezlin_finding* finding);
  void* context;
  /* Nonzero in a threaded server: the library then never starts a child
   * process, and a page it would have tried in one passes as it came. */
  int no_child_processes;
} brezlin_options;

typedef struct brezlin_bytes {
  const char* data;
  size_t size;
} brezlin_bytes;

typedef struct brezlin_stream brezlin_stream;

typedef enum brezlin_status {
  BREZLIN_OK = 0,
  /* Wrong use (NULL, a feed after finish) or no memory: nothing was taken,
   * nothing is given. */
  BREZLIN_ERROR = 1
} brezlin_status;

/* A stream for one page, or NULL when `options` are wrong (a URL a script
 * cannot have) or there is no memory; `error`, when given, then says why. */
brezlin_stream* brezlin_stream_new(const brezlin_options* options, const char** error);

/* Takes the next `size` bytes of the page; `ready` gets the bytes that can
 * be sent now (maybe none). */
brezlin_status brezlin_stream_feed(brezlin_stream* stream, const char* data, size_t size,
                                   brezlin_bytes* ready);

/* The server flushes: `ready` gets all that can be sent now, which may
 * hold back less than a feed would. */
brezlin_status brezlin_stream_flush(brezlin_stream* stream, brezlin_bytes* ready);

/* The page has ended: `ready` gets the rest. */
brezlin_status brezlin_stream_finish(brezlin_stream* stream, brezlin_bytes* ready);

/* From here on the page passes as it came, for `why` (a limit of the
 * caller's, such as a size): `ready` gets what was held back, as it came. */
brezlin_status brezlin_stream_pass(brezlin_stream* stream, const char* why, brezlin_bytes* ready);

/* Whether some of the page was passed on as it came, rather than
 * protected, and why (NULL when not): the page is never cut short or
 * doubled for it, so a server fails open. */
typedef enum brezlin_passed {
  BREZLIN_PROTECTED = 0,
  /* Some of it: past what the streaming reader could follow, or a limit. */
  BREZLIN_PASSED_PART = 1,
  /* Not a page protect reads as HTML (a NUL byte, nested too deep, ...). */
  BREZLIN_PASSED_REFUSED = 2
} brezlin_passed;
brezlin_passed brezlin_stream_passed(const brezlin_stream* stream);
const char* brezlin_stream_reason(const brezlin_stream* stream);

/* Whether what was sent changed the page, and whether it links the csp
 * style's two files (which must then be served). */
int brezlin_stream_changed(const brezlin_stream* stream);
int brezlin_stream_links_files(const brezlin_stream* stream);

void brezlin_stream_free(brezlin_stream* stream);

/* The csp styles' script and stylesheet (reveal: the reveal-csp style's),
 * as `brezlin-cli script` and `stylesheet` write them. */
brezlin_bytes brezlin_script(int reveal);
brezlin_bytes brezlin_stylesheet(int reveal);

#ifdef __cplusplus
}
#endif

#endif
