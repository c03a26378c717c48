/* An httpd output filter that protects every HTML page as it leaves the
 * server, with the same bytes `brezlin-cli protect -` writes, and a handler
 * that serves the csp styles' script and stylesheet.
 *
 *   LoadModule brezlin_module /usr/lib/apache2/modules/mod_brezlin.so
 *   BrezlinProtect On
 *
 * It fails open: whatever goes wrong, the rest of the page leaves as it came
 * and the error log gets one line saying why. */
#include <string.h>

/* First: the others need what it declares. */
#include "httpd.h"

#include "apr_buckets.h"
#include "apr_lib.h"
#include "apr_strings.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "util_filter.h"

#include "stream/brezlin_stream.h"

/* The one symbol the module exports: the rest of it, and all of the library
 * linked into it, is hidden. */
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA brezlin_module;

APLOG_USE_MODULE(brezlin);

#define BREZLIN_FILTER "BREZLIN"
#define SCRIPT_HANDLER "brezlin-script"
#define STYLESHEET_HANDLER "brezlin-stylesheet"
#define UNSET (-1)
/* A page is held whole until the library streams, so the limit keeps one
 * worker's memory in reason; 0 lifts it. */
#define DEFAULT_MAX_SIZE ((apr_off_t)16 << 20)

typedef struct brezlin_config {
  int protect;
  int style;
  const char* script_url;
  const char* stylesheet_url;
  apr_off_t max_size;
} brezlin_config;

typedef struct brezlin_ctx {
  brezlin_stream* stream;
  /* What is ready for the next filter. */
  apr_bucket_brigade* out;
  /* The page as it came, kept until the library has given something back:
   * until then a page that has to pass unprotected can still pass whole. */
  apr_bucket_brigade* held;
  apr_off_t fed;
  apr_off_t max_size;
  int sent;
  int passing;
} brezlin_ctx;

static ap_filter_rec_t* brezlin_filter_handle;

static void* create_config(apr_pool_t* pool, char* context) {
  brezlin_config* config = apr_pcalloc(pool, sizeof(*config));
  (void)context;
  config->protect = UNSET;
  config->style = UNSET;
  config->max_size = UNSET;
  return config;
}

static void* merge_config(apr_pool_t* pool, void* base_config, void* add_config) {
  const brezlin_config* base = base_config;
  const brezlin_config* add = add_config;
  brezlin_config* merged = apr_palloc(pool, sizeof(*merged));
  merged->protect = add->protect != UNSET ? add->protect : base->protect;
  merged->style = add->style != UNSET ? add->style : base->style;
  merged->script_url = add->script_url ? add->script_url : base->script_url;
  merged->stylesheet_url = add->stylesheet_url ? add->stylesheet_url : base->stylesheet_url;
  merged->max_size = add->max_size != UNSET ? add->max_size : base->max_size;
  return merged;
}

static const brezlin_config* config_of(const request_rec* r) {
  return ap_get_module_config(r->per_dir_config, &brezlin_module);
}

static brezlin_style style_of(const brezlin_config* config) {
  return config->style == UNSET ? BREZLIN_STYLE_STRONG : (brezlin_style)config->style;
}

static const char* script_url_of(const brezlin_config* config) {
  return config->script_url ? config->script_url : "/brezlin.js";
}

static const char* stylesheet_url_of(const brezlin_config* config) {
  return config->stylesheet_url ? config->stylesheet_url : "/brezlin.css";
}

static apr_off_t max_size_of(const brezlin_config* config) {
  return config->max_size == UNSET ? DEFAULT_MAX_SIZE : config->max_size;
}

static const char* set_style(cmd_parms* cmd, void* dir_config, const char* arg) {
  static const char* const names[] = {"strong", "csp", "reveal", "reveal-csp"};
  static const brezlin_style styles[] = {BREZLIN_STYLE_STRONG, BREZLIN_STYLE_CSP,
                                         BREZLIN_STYLE_REVEAL, BREZLIN_STYLE_REVEAL_CSP};
  brezlin_config* config = dir_config;
  size_t i;
  for (i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    if (strcasecmp(arg, names[i]) == 0) {
      config->style = styles[i];
      return NULL;
    }
  }
  return apr_pstrcat(cmd->pool, cmd->cmd->name, " takes strong, csp, reveal or reveal-csp, not ",
                     arg, NULL);
}

/* A URL the library would refuse is refused here, when the server starts,
 * rather than on every page. */
static const char* url_problem(cmd_parms* cmd, const char* url) {
  const char* p;
  if (*url == '\0') return apr_pstrcat(cmd->pool, cmd->cmd->name, " may not be empty", NULL);
  for (p = url; *p; ++p) {
    if (apr_isspace(*p) || apr_iscntrl(*p))
      return apr_pstrcat(cmd->pool, cmd->cmd->name,
                         " may not hold spaces or control characters: ", url, NULL);
  }
  return NULL;
}

static const char* set_script_url(cmd_parms* cmd, void* dir_config, const char* arg) {
  brezlin_config* config = dir_config;
  const char* problem = url_problem(cmd, arg);
  if (problem) return problem;
  config->script_url = arg;
  return NULL;
}

static const char* set_stylesheet_url(cmd_parms* cmd, void* dir_config, const char* arg) {
  brezlin_config* config = dir_config;
  const char* problem = url_problem(cmd, arg);
  if (problem) return problem;
  config->stylesheet_url = arg;
  return NULL;
}

static const char* set_max_size(cmd_parms* cmd, void* dir_config, const char* arg) {
  brezlin_config* config = dir_config;
  char* end;
  apr_off_t size;
  if (apr_strtoff(&size, arg, &end, 10) != APR_SUCCESS || size < 0 || end == arg) goto bad;
  switch (apr_toupper(*end)) {
    case '\0':
      break;
    case 'K':
      size <<= 10;
      ++end;
      break;
    case 'M':
      size <<= 20;
      ++end;
      break;
    case 'G':
      size <<= 30;
      ++end;
      break;
    default:
      goto bad;
  }
  if (*end != '\0') goto bad;
  config->max_size = size;
  return NULL;
bad:
  return apr_pstrcat(cmd->pool, cmd->cmd->name,
                     " takes a size in bytes, or with K, M or G (0: no limit), not ", arg, NULL);
}

static const char* set_protect(cmd_parms* cmd, void* dir_config, int on) {
  brezlin_config* config = dir_config;
  (void)cmd;
  config->protect = on;
  return NULL;
}

static const command_rec brezlin_commands[] = {
    AP_INIT_FLAG("BrezlinProtect", set_protect, NULL, RSRC_CONF | ACCESS_CONF | OR_FILEINFO,
                 "On to protect the addresses on every HTML page"),
    AP_INIT_TAKE1("BrezlinStyle", set_style, NULL, RSRC_CONF | ACCESS_CONF | OR_FILEINFO,
                  "strong (default), csp, reveal or reveal-csp"),
    AP_INIT_TAKE1("BrezlinScriptURL", set_script_url, NULL, RSRC_CONF | ACCESS_CONF | OR_FILEINFO,
                  "where pages of the csp styles find the script (default /brezlin.js)"),
    AP_INIT_TAKE1("BrezlinStylesheetURL", set_stylesheet_url, NULL,
                  RSRC_CONF | ACCESS_CONF | OR_FILEINFO,
                  "where pages of the csp styles find the stylesheet (default /brezlin.css)"),
    AP_INIT_TAKE1("BrezlinMaxSize", set_max_size, NULL, RSRC_CONF | ACCESS_CONF | OR_FILEINFO,
                  "pages larger than this pass unprotected (default 16M, 0: no limit)"),
    {NULL}};

/* The media type alone, compared without its parameters. */
static int has_media_type(const char* content_type, const char* type) {
  size_t length = strlen(type);
  if (content_type == NULL || strncasecmp(content_type, type, length) != 0) return 0;
  content_type += length;
  return *content_type == '\0' || *content_type == ';' || apr_isspace(*content_type);
}

static const char* charset_of(apr_pool_t* pool, const char* content_type) {
  const char* p = content_type ? strchr(content_type, ';') : NULL;
  while (p) {
    ++p;
    while (apr_isspace(*p)) ++p;
    if (strncasecmp(p, "charset", 7) == 0) {
      const char* value = p + 7;
      while (apr_isspace(*value)) ++value;
      if (*value == '=') {
        size_t length;
        ++value;
        while (apr_isspace(*value)) ++value;
        if (*value == '"') {
          ++value;
          length = strcspn(value, "\"");
        } else {
          length = strcspn(value, "; \t");
        }
        return length ? apr_pstrmemdup(pool, value, length) : NULL;
      }
    }
    p = strchr(p, ';');
  }
  return NULL;
}

static int gather_header(void* gathered, const char* key, const char* value) {
  (void)key;
  APR_ARRAY_PUSH((apr_array_header_t*)gathered, const char*) = value;
  return 1;
}

/* Every Content-Security-Policy the response carries, as one value. */
static const char* policies_of(const request_rec* r) {
  apr_array_header_t* policies = apr_array_make(r->pool, 2, sizeof(const char*));
  apr_table_do(gather_header, policies, r->headers_out, "Content-Security-Policy", NULL);
  apr_table_do(gather_header, policies, r->err_headers_out, "Content-Security-Policy", NULL);
  const char* joined = NULL;
  int i;
  for (i = 0; i < policies->nelts; ++i) {
    const char* policy = APR_ARRAY_IDX(policies, i, const char*);
    joined = joined ? apr_pstrcat(r->pool, joined, ", ", policy, NULL) : policy;
  }
  return joined;
}

static const char* header_of(const request_rec* r, const char* name) {
  const char* value = apr_table_get(r->headers_out, name);
  return value ? value : apr_table_get(r->err_headers_out, name);
}

static int has_token(apr_pool_t* pool, const char* list, const char* token) {
  return list != NULL && ap_find_token(pool, list, token);
}

/* The encoding of the body, or NULL for none. */
static const char* encoding_of(const request_rec* r) {
  const char* encodings[3];
  size_t i;
  encodings[0] = apr_table_get(r->headers_out, "Content-Encoding");
  encodings[1] = apr_table_get(r->err_headers_out, "Content-Encoding");
  encodings[2] = r->content_encoding;
  for (i = 0; i < 3; ++i) {
    const char* list = encodings[i];
    char* token;
    if (list == NULL) continue;
    while ((token = ap_get_list_item(r->pool, &list)) != NULL) {
      if (strcasecmp(token, "identity") != 0) return token;
    }
  }
  return NULL;
}

static void log_passed(const request_rec* r, const char* reason) {
  ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r, "page passed unprotected: %s", reason);
}

/* Why this response is not to be protected: NULL to protect it, "" to pass
 * it in silence, else the line to log. */
static const char* reason_to_pass(const request_rec* r, const brezlin_config* config) {
  const char* encoding;
  const char* length;
  if (config->protect == 0 || r->main != NULL) return "";
  if (r->status == HTTP_NO_CONTENT || r->status == HTTP_NOT_MODIFIED) return "";
  if (!has_media_type(r->content_type, "text/html")) return "";
  if (has_token(r->pool, header_of(r, "Cache-Control"), "no-transform")) return "";
  /* The handler sent a part of the page (a proxied 206): a part cannot be
   * read as a page. */
  if (header_of(r, "Content-Range")) return "";
  encoding = encoding_of(r);
  if (encoding)
    return apr_psprintf(r->pool,
                        "the page is encoded (%s); decode it first with "
                        "SetOutputFilter INFLATE;" BREZLIN_FILTER ";DEFLATE",
                        encoding);
  length = header_of(r, "Content-Length");
  if (length && max_size_of(config) > 0) {
    apr_off_t size;
    if (apr_strtoff(&size, length, NULL, 10) == APR_SUCCESS && size > max_size_of(config))
      return apr_psprintf(r->pool, "the page is larger than BrezlinMaxSize (%s bytes)", length);
  }
  return NULL;
}

/* What a 200 for the same page would say of it, so that a cache that
 * revalidates keeps the protected copy. */
static void weaken_etag(request_rec* r) {
  const char* etag = apr_table_get(r->headers_out, "ETag");
  if (etag && strncmp(etag, "W/", 2) != 0)
    apr_table_setn(r->headers_out, "ETag", apr_pstrcat(r->pool, "W/", etag, NULL));
}

static apr_status_t free_stream(void* data) {
  brezlin_ctx* ctx = data;
  brezlin_stream_free(ctx->stream);
  ctx->stream = NULL;
  return APR_SUCCESS;
}

static void end_stream(request_rec* r, brezlin_ctx* ctx) {
  apr_pool_cleanup_run(r->pool, ctx, free_stream);
}

/* Adds bytes the library gave: they are its own only until the next call. */
static void add_ready(ap_filter_t* f, brezlin_ctx* ctx, brezlin_bytes ready) {
  if (ready.size == 0) return;
  APR_BRIGADE_INSERT_TAIL(ctx->out,
                          apr_bucket_heap_create(ready.data, ready.size, NULL, f->c->bucket_alloc));
  if (!ctx->sent) {
    ctx->sent = 1;
    apr_brigade_cleanup(ctx->held);
  }
}

/* From here the page leaves as it came. What the library holds goes first:
 * the page as it came while nothing was sent, else what the library held
 * back, as it came. */
static void pass_from_here(ap_filter_t* f, brezlin_ctx* ctx, const char* reason) {
  log_passed(f->r, reason);
  ctx->passing = 1;
  if (ctx->stream == NULL) return;
  if (ctx->sent) {
    brezlin_bytes ready;
    if (brezlin_stream_pass(ctx->stream, reason, &ready) == BREZLIN_OK) add_ready(f, ctx, ready);
  } else {
    APR_BRIGADE_CONCAT(ctx->out, ctx->held);
  }
  end_stream(f->r, ctx);
}

static brezlin_ctx* start(ap_filter_t* f, const brezlin_config* config) {
  request_rec* r = f->r;
  brezlin_ctx* ctx = apr_pcalloc(r->pool, sizeof(*ctx));
  brezlin_options options;
  const char* error = NULL;
  memset(&options, 0, sizeof(options));
  options.style = style_of(config);
  options.script_url = script_url_of(config);
  options.stylesheet_url = stylesheet_url_of(config);
  options.charset = charset_of(r->pool, r->content_type);
  options.content_security_policy = policies_of(r);
  /* Workers may be threads: no fork(), a page that needs one passes as it came. */
  options.no_child_processes = 1;
  ctx->out = apr_brigade_create(r->pool, f->c->bucket_alloc);
  ctx->held = apr_brigade_create(r->pool, f->c->bucket_alloc);
  ctx->max_size = max_size_of(config);
  ctx->stream = brezlin_stream_new(&options, &error);
  if (ctx->stream == NULL) {
    ctx->passing = 1;
    log_passed(r, error ? error : "the page could not be read");
    return ctx;
  }
  /* A request that ends early (the client went away) frees it with its pool. */
  apr_pool_cleanup_register(r->pool, ctx, free_stream, apr_pool_cleanup_null);
  apr_table_unset(r->headers_out, "Content-Length");
  apr_table_unset(r->headers_out, "Content-MD5");
  weaken_etag(r);
  return ctx;
}

static apr_status_t pass_out(ap_filter_t* f, brezlin_ctx* ctx) {
  apr_status_t rv;
  if (APR_BRIGADE_EMPTY(ctx->out)) return APR_SUCCESS;
  rv = ap_pass_brigade(f->next, ctx->out);
  apr_brigade_cleanup(ctx->out);
  return rv;
}

static void feed(ap_filter_t* f, brezlin_ctx* ctx, apr_bucket* e, apr_size_t size) {
  brezlin_bytes ready;
  const char* data;
  APR_BUCKET_REMOVE(e);
  if (ctx->max_size > 0 && ctx->fed + (apr_off_t)size > ctx->max_size) {
    pass_from_here(f, ctx, "the page is larger than BrezlinMaxSize");
    APR_BRIGADE_INSERT_TAIL(ctx->out, e);
    return;
  }
  /* Kept before it is fed: without its copy, a page that must pass later
   * could not pass whole. */
  if (!ctx->sent && apr_bucket_setaside(e, f->r->pool) != APR_SUCCESS) {
    pass_from_here(f, ctx, "the page could not be kept");
    APR_BRIGADE_INSERT_TAIL(ctx->out, e);
    return;
  }
  /* Read again: setting it aside may have moved the bytes. */
  if (apr_bucket_read(e, &data, &size, APR_BLOCK_READ) != APR_SUCCESS ||
      brezlin_stream_feed(ctx->stream, data, size, &ready) != BREZLIN_OK) {
    pass_from_here(f, ctx, "out of memory");
    APR_BRIGADE_INSERT_TAIL(ctx->out, e);
    return;
  }
  ctx->fed += (apr_off_t)size;
  add_ready(f, ctx, ready);
  if (ctx->sent) {
    apr_bucket_delete(e);
  } else {
    APR_BRIGADE_INSERT_TAIL(ctx->held, e);
  }
}

/* The backend flushes, or has nothing more yet: all that the library can
 * give now goes with it. */
static void flush_ready(ap_filter_t* f, brezlin_ctx* ctx) {
  brezlin_bytes ready;
  if (ctx->stream != NULL && brezlin_stream_flush(ctx->stream, &ready) == BREZLIN_OK)
    add_ready(f, ctx, ready);
}

static void finish(ap_filter_t* f, brezlin_ctx* ctx) {
  brezlin_bytes ready;
  if (brezlin_stream_finish(ctx->stream, &ready) != BREZLIN_OK) {
    pass_from_here(f, ctx, "the page could not be finished");
    return;
  }
  add_ready(f, ctx, ready);
  if (brezlin_stream_passed(ctx->stream)) log_passed(f->r, brezlin_stream_reason(ctx->stream));
  end_stream(f->r, ctx);
}

static apr_status_t brezlin_filter(ap_filter_t* f, apr_bucket_brigade* bb) {
  request_rec* r = f->r;
  brezlin_ctx* ctx = f->ctx;
  apr_status_t rv;

  if (APR_BRIGADE_EMPTY(bb)) return APR_SUCCESS;
  if (ctx == NULL) {
    const brezlin_config* config = config_of(r);
    const char* reason = reason_to_pass(r, config);
    if (reason) {
      if (*reason) log_passed(r, reason);
      if (r->status == HTTP_NOT_MODIFIED && config->protect != 0 && r->main == NULL &&
          has_media_type(r->content_type, "text/html"))
        weaken_etag(r);
      ap_remove_output_filter(f);
      return ap_pass_brigade(f->next, bb);
    }
    f->ctx = ctx = start(f, config);
  }

  while (!APR_BRIGADE_EMPTY(bb)) {
    apr_bucket* e = APR_BRIGADE_FIRST(bb);
    const char* data;
    apr_size_t size;

    if (ctx->passing) {
      APR_BRIGADE_CONCAT(ctx->out, bb);
      break;
    }
    if (APR_BUCKET_IS_EOS(e)) {
      finish(f, ctx);
      APR_BUCKET_REMOVE(e);
      APR_BRIGADE_INSERT_TAIL(ctx->out, e);
      ctx->passing = 1;
      continue;
    }
    if (APR_BUCKET_IS_FLUSH(e)) {
      flush_ready(f, ctx);
      APR_BUCKET_REMOVE(e);
      APR_BRIGADE_INSERT_TAIL(ctx->out, e);
      if ((rv = pass_out(f, ctx)) != APR_SUCCESS) return rv;
      continue;
    }
    if (APR_BUCKET_IS_METADATA(e)) {
      APR_BUCKET_REMOVE(e);
      APR_BRIGADE_INSERT_TAIL(ctx->out, e);
      continue;
    }
    /* A backend that has nothing more yet: what is ready goes now, rather
     * than waiting with it. */
    rv = apr_bucket_read(e, &data, &size, APR_NONBLOCK_READ);
    if (APR_STATUS_IS_EAGAIN(rv)) {
      flush_ready(f, ctx);
      APR_BRIGADE_INSERT_TAIL(ctx->out, apr_bucket_flush_create(f->c->bucket_alloc));
      if ((rv = pass_out(f, ctx)) != APR_SUCCESS) return rv;
      rv = apr_bucket_read(e, &data, &size, APR_BLOCK_READ);
    }
    if (rv != APR_SUCCESS) {
      ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r, "reading the page from a %s bucket failed",
                    e->type->name);
      return rv;
    }
    feed(f, ctx, e, size);
  }
  return pass_out(f, ctx);
}

static void brezlin_insert_filter(request_rec* r) {
  ap_filter_t* f;
  if (config_of(r)->protect != 1 || r->main != NULL) return;
  /* Named already, as in SetOutputFilter INFLATE;BREZLIN;DEFLATE. */
  for (f = r->output_filters; f; f = f->next) {
    if (f->frec == brezlin_filter_handle) return;
  }
  ap_add_output_filter_handle(brezlin_filter_handle, NULL, r, r->connection);
}

/* The path a configured URL names on this server, or NULL for a URL on
 * another one. */
static int names_path(const char* url, const char* path) {
  size_t length;
  if (url[0] != '/' || url[1] == '/') return 0;
  length = strcspn(url, "?#");
  return strncmp(url, path, length) == 0 && path[length] == '\0';
}

/* The csp styles' files, from the module itself: at SetHandler
 * brezlin-script or brezlin-stylesheet, and wherever the pages are told to
 * find them. */
static int brezlin_handler(request_rec* r) {
  const brezlin_config* config = config_of(r);
  int stylesheet;
  int reveal;
  brezlin_bytes file;
  apr_bucket_brigade* bb;
  apr_uint32_t hash = 2166136261u;
  apr_size_t i;
  int status;

  if (r->handler && strcmp(r->handler, SCRIPT_HANDLER) == 0) {
    stylesheet = 0;
  } else if (r->handler && strcmp(r->handler, STYLESHEET_HANDLER) == 0) {
    stylesheet = 1;
  } else if (config->protect == 1 && r->main == NULL && r->uri != NULL &&
             names_path(script_url_of(config), r->uri)) {
    stylesheet = 0;
  } else if (config->protect == 1 && r->main == NULL && r->uri != NULL &&
             names_path(stylesheet_url_of(config), r->uri)) {
    stylesheet = 1;
  } else {
    return DECLINED;
  }

  r->allowed |= AP_METHOD_BIT << M_GET;
  if (r->method_number != M_GET) return HTTP_METHOD_NOT_ALLOWED;

  reveal = config->style == BREZLIN_STYLE_REVEAL || config->style == BREZLIN_STYLE_REVEAL_CSP;
  file = stylesheet ? brezlin_stylesheet(reveal) : brezlin_script(reveal);
  for (i = 0; i < file.size; ++i) hash = (hash ^ (unsigned char)file.data[i]) * 16777619u;
  ap_set_content_type(r, stylesheet ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8");
  apr_table_setn(r->headers_out, "ETag",
                 apr_psprintf(r->pool, "\"%08x-%" APR_SIZE_T_FMT "\"", hash, file.size));
  ap_set_content_length(r, (apr_off_t)file.size);
  if ((status = ap_meets_conditions(r)) != OK) return status;
  if (r->header_only) return OK;

  bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
  /* The library keeps both files for as long as the module is loaded. */
  APR_BRIGADE_INSERT_TAIL(
      bb, apr_bucket_immortal_create(file.data, file.size, r->connection->bucket_alloc));
  APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(r->connection->bucket_alloc));
  return ap_pass_brigade(r->output_filters, bb) == APR_SUCCESS ? OK : AP_FILTER_ERROR;
}

static void register_hooks(apr_pool_t* pool) {
  (void)pool;
  /* After the filters named by SetOutputFilter, AddOutputFilter and
   * AddOutputFilterByType (INCLUDES among them), so that the page is read
   * as it will be sent; as a resource filter it still runs before DEFLATE
   * and the byte-range filter. */
  brezlin_filter_handle =
      ap_register_output_filter(BREZLIN_FILTER, brezlin_filter, NULL, AP_FTYPE_RESOURCE);
  ap_hook_insert_filter(brezlin_insert_filter, NULL, NULL, APR_HOOK_LAST);
  ap_hook_handler(brezlin_handler, NULL, NULL, APR_HOOK_MIDDLE);
}

module AP_MODULE_DECLARE_DATA brezlin_module = {STANDARD20_MODULE_STUFF,
                                                create_config,    /* per-directory config */
                                                merge_config,     /* merge per-directory config */
                                                NULL,             /* per-server config */
                                                NULL,             /* merge per-server config */
                                                brezlin_commands, /* directives */
                                                register_hooks,   /* hooks */
                                                AP_MODULE_FLAG_NONE};
