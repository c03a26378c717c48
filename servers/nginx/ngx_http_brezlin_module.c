/* An nginx body filter that protects every HTML page as it leaves the
 * server, with the same bytes `brezlin-cli protect -` writes, and a handler
 * that serves the csp styles' script and stylesheet.
 *
 *   load_module /usr/lib/nginx/modules/ngx_http_brezlin_module.so;
 *   http { brezlin on; ... }
 *
 * It fails open: whatever goes wrong, the rest of the page leaves as it came
 * and the error log gets one line saying why. */
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "stream/brezlin_stream.h"

/* r->buffered has four bits, all named by nginx's own filters; this one is
 * the image filter's, which never sees a page of ours. */
#define NGX_HTTP_BREZLIN_BUFFERED 0x08
/* What the library gives is copied into buffers of this size, which are
 * used again once sent. */
#define BREZLIN_BUFFER_SIZE 16384
/* A page is held whole until the library streams, so the limit keeps one
 * worker's memory in reason; 0 lifts it. */
#define BREZLIN_DEFAULT_MAX_SIZE ((off_t)16 << 20)

enum { BREZLIN_NO_FILE = 0, BREZLIN_SCRIPT = 1, BREZLIN_STYLESHEET = 2 };

typedef struct {
  ngx_flag_t enable;
  ngx_uint_t style;
  ngx_str_t script_url;
  ngx_str_t stylesheet_url;
  off_t max_size;
  ngx_hash_t types;
  ngx_array_t* types_keys;
  /* brezlin_script or brezlin_stylesheet in this location. */
  ngx_uint_t file;
} ngx_http_brezlin_conf_t;

typedef struct {
  brezlin_stream* stream;
  ngx_chain_t* in;
  ngx_chain_t* out;
  ngx_chain_t** last_out;
  ngx_chain_t* busy;
  ngx_chain_t* free;
  off_t fed;
  off_t max_size;
  /* From here on the page passes as it came (or has ended). */
  unsigned passing : 1;
} ngx_http_brezlin_ctx_t;

static ngx_int_t ngx_http_brezlin_init(ngx_conf_t* cf);
static void* ngx_http_brezlin_create_conf(ngx_conf_t* cf);
static char* ngx_http_brezlin_merge_conf(ngx_conf_t* cf, void* parent, void* child);
static char* ngx_http_brezlin_set_url(ngx_conf_t* cf, ngx_command_t* cmd, void* conf);
static char* ngx_http_brezlin_set_file(ngx_conf_t* cf, ngx_command_t* cmd, void* conf);

static ngx_conf_enum_t ngx_http_brezlin_styles[] = {
    {ngx_string("strong"), BREZLIN_STYLE_STRONG},
    {ngx_string("csp"), BREZLIN_STYLE_CSP},
    {ngx_string("reveal"), BREZLIN_STYLE_REVEAL},
    {ngx_string("reveal-csp"), BREZLIN_STYLE_REVEAL_CSP},
    {ngx_null_string, 0}};

#define BREZLIN_CONF_ANYWHERE \
  (NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_HTTP_LIF_CONF)

static ngx_command_t ngx_http_brezlin_commands[] = {
    {ngx_string("brezlin"), BREZLIN_CONF_ANYWHERE | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(ngx_http_brezlin_conf_t, enable), NULL},
    {ngx_string("brezlin_style"), BREZLIN_CONF_ANYWHERE | NGX_CONF_TAKE1, ngx_conf_set_enum_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(ngx_http_brezlin_conf_t, style), ngx_http_brezlin_styles},
    {ngx_string("brezlin_script_url"), BREZLIN_CONF_ANYWHERE | NGX_CONF_TAKE1,
     ngx_http_brezlin_set_url, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_brezlin_conf_t, script_url), NULL},
    {ngx_string("brezlin_stylesheet_url"), BREZLIN_CONF_ANYWHERE | NGX_CONF_TAKE1,
     ngx_http_brezlin_set_url, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_brezlin_conf_t, stylesheet_url), NULL},
    {ngx_string("brezlin_max_size"), BREZLIN_CONF_ANYWHERE | NGX_CONF_TAKE1, ngx_conf_set_off_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(ngx_http_brezlin_conf_t, max_size), NULL},
    {ngx_string("brezlin_types"), BREZLIN_CONF_ANYWHERE | NGX_CONF_1MORE, ngx_http_types_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(ngx_http_brezlin_conf_t, types_keys),
     &ngx_http_html_default_types[0]},
    {ngx_string("brezlin_script"), NGX_HTTP_LOC_CONF | NGX_CONF_NOARGS, ngx_http_brezlin_set_file,
     NGX_HTTP_LOC_CONF_OFFSET, 0, NULL},
    {ngx_string("brezlin_stylesheet"), NGX_HTTP_LOC_CONF | NGX_CONF_NOARGS,
     ngx_http_brezlin_set_file, NGX_HTTP_LOC_CONF_OFFSET, 0, NULL},
    ngx_null_command};

static ngx_http_module_t ngx_http_brezlin_module_ctx = {
    NULL,                         /* preconfiguration */
    ngx_http_brezlin_init,        /* postconfiguration */
    NULL,                         /* create main configuration */
    NULL,                         /* init main configuration */
    NULL,                         /* create server configuration */
    NULL,                         /* merge server configuration */
    ngx_http_brezlin_create_conf, /* create location configuration */
    ngx_http_brezlin_merge_conf   /* merge location configuration */
};

/* The one symbol of its own the module exports (with the module list that
 * nginx reads from every dynamic module): the rest of it, and all of the
 * library linked into it, is hidden. */
__attribute__((visibility("default")))
ngx_module_t ngx_http_brezlin_module = {NGX_MODULE_V1,
                                        &ngx_http_brezlin_module_ctx, /* module context */
                                        ngx_http_brezlin_commands,    /* module directives */
                                        NGX_HTTP_MODULE,              /* module type */
                                        NULL,                         /* init master */
                                        NULL,                         /* init module */
                                        NULL,                         /* init process */
                                        NULL,                         /* init thread */
                                        NULL,                         /* exit thread */
                                        NULL,                         /* exit process */
                                        NULL,                         /* exit master */
                                        NGX_MODULE_V1_PADDING};

static ngx_http_output_header_filter_pt ngx_http_next_header_filter;
static ngx_http_output_body_filter_pt ngx_http_next_body_filter;

static void* ngx_http_brezlin_create_conf(ngx_conf_t* cf) {
  ngx_http_brezlin_conf_t* conf = ngx_pcalloc(cf->pool, sizeof(*conf));
  if (conf == NULL) return NULL;
  conf->enable = NGX_CONF_UNSET;
  conf->style = NGX_CONF_UNSET_UINT;
  conf->max_size = NGX_CONF_UNSET;
  return conf;
}

static char* ngx_http_brezlin_merge_conf(ngx_conf_t* cf, void* parent, void* child) {
  ngx_http_brezlin_conf_t* prev = parent;
  ngx_http_brezlin_conf_t* conf = child;
  ngx_conf_merge_value(conf->enable, prev->enable, 0);
  ngx_conf_merge_uint_value(conf->style, prev->style, BREZLIN_STYLE_STRONG);
  ngx_conf_merge_str_value(conf->script_url, prev->script_url, "/brezlin.js");
  ngx_conf_merge_str_value(conf->stylesheet_url, prev->stylesheet_url, "/brezlin.css");
  ngx_conf_merge_off_value(conf->max_size, prev->max_size, BREZLIN_DEFAULT_MAX_SIZE);
  if (ngx_http_merge_types(cf, &conf->types_keys, &conf->types, &prev->types_keys, &prev->types,
                           ngx_http_html_default_types) != NGX_OK)
    return NGX_CONF_ERROR;
  return NGX_CONF_OK;
}

/* A URL the library would refuse is refused here, when nginx reads its
 * configuration, rather than on every page. */
static char* ngx_http_brezlin_set_url(ngx_conf_t* cf, ngx_command_t* cmd, void* conf) {
  ngx_str_t* url = (ngx_str_t*)((char*)conf + cmd->offset);
  ngx_str_t* value = cf->args->elts;
  brezlin_options options;
  brezlin_stream* stream;
  const char* error = NULL;
  char* rv = ngx_conf_set_str_slot(cf, cmd, conf);
  if (rv != NGX_CONF_OK) return rv;
  /* The argument as nginx read it: its words end in a NUL. */
  ngx_memzero(&options, sizeof(options));
  options.style = BREZLIN_STYLE_CSP;
  options.no_child_processes = 1;
  if (cmd->offset == offsetof(ngx_http_brezlin_conf_t, script_url))
    options.script_url = (const char*)url->data;
  else
    options.stylesheet_url = (const char*)url->data;
  stream = url->len ? brezlin_stream_new(&options, &error) : NULL;
  if (stream == NULL) {
    ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%V\" cannot be used as a URL: %s", &value[1],
                       error ? error : "it is empty");
    return NGX_CONF_ERROR;
  }
  brezlin_stream_free(stream);
  return NGX_CONF_OK;
}

static void ngx_http_brezlin_log_passed(ngx_http_request_t* r, const char* reason) {
  ngx_log_error(NGX_LOG_WARN, r->connection->log, 0, "brezlin: page passed unprotected: %s",
                reason);
}

/* The token `token` in a comma-separated list such as Cache-Control's. */
static int ngx_http_brezlin_has_token(const ngx_str_t* list, const char* token) {
  size_t length = ngx_strlen(token);
  u_char* p = list->data;
  u_char* end = list->data + list->len;
  while (p < end) {
    u_char* item_end;
    while (p < end && (*p == ' ' || *p == '\t' || *p == ',')) ++p;
    item_end = p;
    while (item_end < end && *item_end != ',') ++item_end;
    if ((size_t)(item_end - p) >= length && ngx_strncasecmp(p, (u_char*)token, length) == 0) {
      u_char* rest = p + length;
      while (rest < item_end && (*rest == ' ' || *rest == '\t')) ++rest;
      if (rest == item_end) return 1;
    }
    p = item_end;
  }
  return 0;
}

/* Calls `each` with every header of the response named `name` until it
 * returns nonzero; returns that. */
static int ngx_http_brezlin_each_header(ngx_http_request_t* r, const char* name,
                                        int (*each)(void* data, ngx_str_t* value), void* data) {
  size_t length = ngx_strlen(name);
  ngx_list_part_t* part = &r->headers_out.headers.part;
  ngx_table_elt_t* header = part->elts;
  ngx_uint_t i;
  for (i = 0; /* void */; ++i) {
    int rc;
    if (i >= part->nelts) {
      if (part->next == NULL) return 0;
      part = part->next;
      header = part->elts;
      i = 0;
      if (part->nelts == 0) continue;
    }
    if (header[i].hash == 0 || header[i].key.len != length ||
        ngx_strncasecmp(header[i].key.data, (u_char*)name, length) != 0)
      continue;
    if ((rc = each(data, &header[i].value)) != 0) return rc;
  }
}

static int ngx_http_brezlin_no_transform(void* data, ngx_str_t* value) {
  (void)data;
  return ngx_http_brezlin_has_token(value, "no-transform");
}

typedef struct {
  ngx_pool_t* pool;
  ngx_str_t joined;
  int failed;
} ngx_http_brezlin_join_t;

static int ngx_http_brezlin_join(void* data, ngx_str_t* value) {
  ngx_http_brezlin_join_t* join = data;
  size_t size = join->joined.len + (join->joined.len ? 2 : 0) + value->len;
  u_char* p = ngx_pnalloc(join->pool, size + 1);
  u_char* q;
  if (p == NULL) {
    join->failed = 1;
    return 1;
  }
  q = ngx_cpymem(p, join->joined.data, join->joined.len);
  if (join->joined.len) q = ngx_cpymem(q, ", ", 2);
  q = ngx_cpymem(q, value->data, value->len);
  *q = '\0';
  join->joined.data = p;
  join->joined.len = size;
  return 0;
}

/* The charset the Content-Type will name, or "" for none. */
static ngx_int_t ngx_http_brezlin_charset(ngx_http_request_t* r, char** charset) {
  ngx_str_t* type = &r->headers_out.content_type;
  ngx_str_t found = ngx_null_string;
  u_char* p = type->data + r->headers_out.content_type_len;
  u_char* end = type->data + type->len;
  if (r->headers_out.content_type_len < type->len) {
    for (; p + 8 <= end; ++p) {
      if (ngx_strncasecmp(p, (u_char*)"charset=", 8) == 0) {
        found.data = p + 8;
        if (found.data < end && *found.data == '"') ++found.data;
        for (p = found.data; p < end && *p != '"' && *p != ';' && *p != ' '; ++p) { /* void */
        }
        found.len = p - found.data;
        break;
      }
    }
  } else {
    found = r->headers_out.charset;
  }
  *charset = ngx_pnalloc(r->pool, found.len + 1);
  if (*charset == NULL) return NGX_ERROR;
  ngx_memcpy(*charset, found.data, found.len);
  (*charset)[found.len] = '\0';
  return NGX_OK;
}

static void ngx_http_brezlin_free_stream(void* data) {
  ngx_http_brezlin_ctx_t* ctx = data;
  brezlin_stream_free(ctx->stream);
  ctx->stream = NULL;
}

/* Why this response is not to be protected: NULL to protect it, "" to pass
 * it in silence, else the line to log. */
static const char* ngx_http_brezlin_reason_to_pass(ngx_http_request_t* r,
                                                   const ngx_http_brezlin_conf_t* conf) {
  ngx_table_elt_t* encoding = r->headers_out.content_encoding;
  if (r->headers_out.status == NGX_HTTP_NO_CONTENT ||
      r->headers_out.status == NGX_HTTP_NOT_MODIFIED ||
      r->headers_out.status == NGX_HTTP_PARTIAL_CONTENT || r->headers_out.content_range ||
      r->headers_out.content_length_n == 0)
    return "";
  if (ngx_http_brezlin_each_header(r, "Cache-Control", ngx_http_brezlin_no_transform, NULL))
    return "";
  if (encoding && encoding->hash != 0 && encoding->value.len &&
      !(encoding->value.len == 8 &&
        ngx_strncasecmp(encoding->value.data, (u_char*)"identity", 8) == 0)) {
    u_char* line = ngx_pnalloc(r->pool, encoding->value.len + 100);
    if (line == NULL) return "";
    *ngx_snprintf(line, encoding->value.len + 99,
                  "the page is encoded (%V); decode it first (gunzip on), or ask the backend "
                  "for none",
                  &encoding->value) = '\0';
    return (const char*)line;
  }
  if (conf->max_size > 0 && r->headers_out.content_length_n > conf->max_size)
    return "the page is larger than brezlin_max_size";
  return NULL;
}

/* What a 200 for the same page would say of it, however it is sent. */
static void ngx_http_brezlin_changed_headers(ngx_http_request_t* r) {
  ngx_http_clear_content_length(r);
  ngx_http_clear_accept_ranges(r);
  ngx_http_weak_etag(r);
}

static ngx_int_t ngx_http_brezlin_header_filter(ngx_http_request_t* r) {
  ngx_http_brezlin_conf_t* conf = ngx_http_get_module_loc_conf(r, ngx_http_brezlin_module);
  ngx_http_brezlin_ctx_t* ctx;
  ngx_http_brezlin_join_t policies;
  ngx_pool_cleanup_t* cleanup;
  brezlin_options options;
  const char* reason;
  const char* error = NULL;
  char* charset;

  /* An included part (SSI) is protected with the page that includes it. */
  if (!conf->enable || r != r->main || ngx_http_test_content_type(r, &conf->types) == NULL)
    return ngx_http_next_header_filter(r);
  if (r->headers_out.status == NGX_HTTP_NOT_MODIFIED) {
    ngx_http_weak_etag(r);
    return ngx_http_next_header_filter(r);
  }
  reason = ngx_http_brezlin_reason_to_pass(r, conf);
  if (reason) {
    if (*reason) ngx_http_brezlin_log_passed(r, reason);
    return ngx_http_next_header_filter(r);
  }
  if (r->header_only) {
    ngx_http_brezlin_changed_headers(r);
    return ngx_http_next_header_filter(r);
  }

  ctx = ngx_pcalloc(r->pool, sizeof(*ctx));
  cleanup = ngx_pool_cleanup_add(r->pool, 0);
  if (ctx == NULL || cleanup == NULL || ngx_http_brezlin_charset(r, &charset) != NGX_OK)
    return NGX_ERROR;
  ngx_memzero(&policies, sizeof(policies));
  policies.pool = r->pool;
  ngx_http_brezlin_each_header(r, "Content-Security-Policy", ngx_http_brezlin_join, &policies);
  if (policies.failed) return NGX_ERROR;

  ngx_memzero(&options, sizeof(options));
  options.style = (brezlin_style)conf->style;
  options.script_url = (const char*)conf->script_url.data;
  options.stylesheet_url = (const char*)conf->stylesheet_url.data;
  options.charset = *charset ? charset : NULL;
  options.content_security_policy = (const char*)policies.joined.data;
  /* A worker serves many requests at once: no fork(), a page that needs
   * one passes as it came. */
  options.no_child_processes = 1;
  ctx->stream = brezlin_stream_new(&options, &error);
  if (ctx->stream == NULL) {
    ngx_http_brezlin_log_passed(r, error ? error : "the page could not be read");
    return ngx_http_next_header_filter(r);
  }
  /* A request that ends early (the client went away) frees it with its pool. */
  cleanup->handler = ngx_http_brezlin_free_stream;
  cleanup->data = ctx;
  ctx->last_out = &ctx->out;
  ctx->max_size = conf->max_size;
  ngx_http_set_ctx(r, ctx, ngx_http_brezlin_module);
  r->filter_need_in_memory = 1;
  ngx_http_brezlin_changed_headers(r);
  return ngx_http_next_header_filter(r);
}

static ngx_chain_t* ngx_http_brezlin_append_buf(ngx_http_request_t* r,
                                                ngx_http_brezlin_ctx_t* ctx) {
  ngx_chain_t* cl = ngx_alloc_chain_link(r->pool);
  ngx_buf_t* b = ngx_calloc_buf(r->pool);
  if (cl == NULL || b == NULL) return NULL;
  cl->buf = b;
  cl->next = NULL;
  *ctx->last_out = cl;
  ctx->last_out = &cl->next;
  return cl;
}

/* Copies bytes the library gave (its own only until the next call) into
 * buffers of ours; the last one stands for `from`, the buffer they came
 * of, which is let go only once they are sent, as nginx's filters do. */
static ngx_int_t ngx_http_brezlin_add_ready(ngx_http_request_t* r, ngx_http_brezlin_ctx_t* ctx,
                                            brezlin_bytes ready, ngx_buf_t* from) {
  ngx_buf_t* b = NULL;
  while (ready.size > 0) {
    ngx_chain_t* cl;
    size_t size;
    if (ctx->free) {
      cl = ctx->free;
      ctx->free = cl->next;
      cl->next = NULL;
      b = cl->buf;
      *ctx->last_out = cl;
      ctx->last_out = &cl->next;
    } else {
      cl = ngx_alloc_chain_link(r->pool);
      if (cl == NULL) return NGX_ERROR;
      cl->buf = b = ngx_create_temp_buf(r->pool, BREZLIN_BUFFER_SIZE);
      if (b == NULL) return NGX_ERROR;
      b->tag = (ngx_buf_tag_t)&ngx_http_brezlin_module;
      cl->next = NULL;
      *ctx->last_out = cl;
      ctx->last_out = &cl->next;
    }
    b->pos = b->last = b->start;
    b->shadow = NULL;
    b->recycled = 0;
    b->flush = 0;
    size = ngx_min(ready.size, (size_t)(b->end - b->start));
    b->last = ngx_cpymem(b->last, ready.data, size);
    ready.data += size;
    ready.size -= size;
  }
  if (from) {
    if (b) {
      b->shadow = from;
      b->recycled = from->recycled;
    } else {
      /* The library keeps these bytes itself. */
      from->pos = from->last;
    }
  }
  return NGX_OK;
}

/* From here the page leaves as it came: what the library held back goes
 * first, as it came. */
static ngx_int_t ngx_http_brezlin_pass_from_here(ngx_http_request_t* r, ngx_http_brezlin_ctx_t* ctx,
                                                 const char* reason) {
  brezlin_bytes ready;
  ngx_http_brezlin_log_passed(r, reason);
  ctx->passing = 1;
  if (ctx->stream && brezlin_stream_pass(ctx->stream, reason, &ready) == BREZLIN_OK &&
      ngx_http_brezlin_add_ready(r, ctx, ready, NULL) != NGX_OK)
    return NGX_ERROR;
  ngx_http_brezlin_free_stream(ctx);
  return NGX_OK;
}

static ngx_int_t ngx_http_brezlin_special(ngx_http_request_t* r, ngx_http_brezlin_ctx_t* ctx,
                                          ngx_buf_t* from) {
  ngx_chain_t* cl = ngx_http_brezlin_append_buf(r, ctx);
  if (cl == NULL) return NGX_ERROR;
  cl->buf->last_buf = from->last_buf;
  cl->buf->last_in_chain = from->last_in_chain;
  cl->buf->flush = from->flush;
  cl->buf->sync = !from->last_buf && !from->flush;
  return NGX_OK;
}

/* One buffer of the page, fed to the library; NGX_DECLINED when the page
 * passes as it came from this buffer on. */
static ngx_int_t ngx_http_brezlin_take(ngx_http_request_t* r, ngx_http_brezlin_ctx_t* ctx,
                                       ngx_buf_t* b) {
  brezlin_bytes ready;
  size_t size = b->last - b->pos;
  if (size > 0) {
    const char* reason = NULL;
    if (ctx->max_size > 0 && ctx->fed + (off_t)size > ctx->max_size)
      reason = "the page is larger than brezlin_max_size";
    else if (!ngx_buf_in_memory(b))
      reason = "a part of the page was not in memory";
    else if (brezlin_stream_feed(ctx->stream, (const char*)b->pos, size, &ready) != BREZLIN_OK)
      reason = "out of memory";
    if (reason)
      return ngx_http_brezlin_pass_from_here(r, ctx, reason) == NGX_OK ? NGX_DECLINED : NGX_ERROR;
    ctx->fed += size;
    if (ngx_http_brezlin_add_ready(r, ctx, ready, b) != NGX_OK) return NGX_ERROR;
  }
  if (b->last_buf) {
    if (brezlin_stream_finish(ctx->stream, &ready) != BREZLIN_OK)
      return ngx_http_brezlin_pass_from_here(r, ctx, "the page could not be finished");
    if (ngx_http_brezlin_add_ready(r, ctx, ready, NULL) != NGX_OK) return NGX_ERROR;
    if (brezlin_stream_passed(ctx->stream))
      ngx_http_brezlin_log_passed(r, brezlin_stream_reason(ctx->stream));
    ngx_http_brezlin_free_stream(ctx);
    ctx->passing = 1;
  } else if (b->flush) {
    if (brezlin_stream_flush(ctx->stream, &ready) != BREZLIN_OK)
      return ngx_http_brezlin_pass_from_here(r, ctx, "out of memory");
    if (ngx_http_brezlin_add_ready(r, ctx, ready, NULL) != NGX_OK) return NGX_ERROR;
  }
  if (ngx_buf_special(b) || b->last_in_chain) return ngx_http_brezlin_special(r, ctx, b);
  return NGX_OK;
}

static ngx_int_t ngx_http_brezlin_output(ngx_http_request_t* r, ngx_http_brezlin_ctx_t* ctx) {
  ngx_int_t rc = NGX_OK;
  ngx_chain_t* cl;
  /* The library kept all it was given: nothing to send, nothing to wait for. */
  if (ctx->out || ctx->busy) rc = ngx_http_next_body_filter(r, ctx->out);
  if (ctx->busy == NULL) {
    ctx->busy = ctx->out;
  } else {
    for (cl = ctx->busy; cl->next; cl = cl->next) { /* void */
    }
    cl->next = ctx->out;
  }
  ctx->out = NULL;
  ctx->last_out = &ctx->out;
  while (ctx->busy) {
    ngx_buf_t* b;
    cl = ctx->busy;
    b = cl->buf;
    if (ngx_buf_size(b) != 0) break;
    if (b->shadow) b->shadow->pos = b->shadow->last;
    ctx->busy = cl->next;
    if (b->tag == (ngx_buf_tag_t)&ngx_http_brezlin_module) {
      cl->next = ctx->free;
      ctx->free = cl;
    }
  }
  if (ctx->in || (ctx->stream && ctx->fed > 0))
    r->buffered |= NGX_HTTP_BREZLIN_BUFFERED;
  else
    r->buffered &= ~NGX_HTTP_BREZLIN_BUFFERED;
  return rc;
}

static ngx_int_t ngx_http_brezlin_body_filter(ngx_http_request_t* r, ngx_chain_t* in) {
  ngx_http_brezlin_ctx_t* ctx = ngx_http_get_module_ctx(r, ngx_http_brezlin_module);
  ngx_int_t rc;

  if (ctx == NULL || (ctx->passing && ctx->busy == NULL && ctx->out == NULL))
    return ngx_http_next_body_filter(r, in);
  if (in == NULL && ctx->in == NULL && ctx->busy == NULL) return ngx_http_next_body_filter(r, in);
  if (in && ngx_chain_add_copy(r->pool, &ctx->in, in) != NGX_OK) return NGX_ERROR;

  while (ctx->in) {
    ngx_chain_t* cl = ctx->in;
    if (ctx->passing) {
      /* The rest as it came, after what the library gave. */
      *ctx->last_out = ctx->in;
      while (*ctx->last_out) ctx->last_out = &(*ctx->last_out)->next;
      ctx->in = NULL;
      break;
    }
    rc = ngx_http_brezlin_take(r, ctx, cl->buf);
    if (rc == NGX_ERROR) return NGX_ERROR;
    /* Else this buffer goes on as it came, with the rest. */
    if (rc == NGX_OK) ctx->in = cl->next;
  }
  return ngx_http_brezlin_output(r, ctx);
}

/* The path a configured URL names on this server; 0 for another server's. */
static int ngx_http_brezlin_names_path(const ngx_str_t* url, const ngx_str_t* path) {
  size_t length = 0;
  if (url->len == 0 || url->data[0] != '/' || (url->len > 1 && url->data[1] == '/')) return 0;
  while (length < url->len && url->data[length] != '?' && url->data[length] != '#') ++length;
  return length == path->len && ngx_strncmp(url->data, path->data, length) == 0;
}

static ngx_int_t ngx_http_brezlin_send_file(ngx_http_request_t* r, ngx_uint_t which) {
  ngx_http_brezlin_conf_t* conf = ngx_http_get_module_loc_conf(r, ngx_http_brezlin_module);
  int reveal = conf->style == BREZLIN_STYLE_REVEAL || conf->style == BREZLIN_STYLE_REVEAL_CSP;
  brezlin_bytes file =
      which == BREZLIN_STYLESHEET ? brezlin_stylesheet(reveal) : brezlin_script(reveal);
  uint32_t hash = 2166136261u;
  ngx_table_elt_t* etag;
  ngx_chain_t out;
  ngx_buf_t* b;
  ngx_int_t rc;
  size_t i;

  if (!(r->method & (NGX_HTTP_GET | NGX_HTTP_HEAD))) return NGX_HTTP_NOT_ALLOWED;
  if ((rc = ngx_http_discard_request_body(r)) != NGX_OK) return rc;
  for (i = 0; i < file.size; ++i) hash = (hash ^ (unsigned char)file.data[i]) * 16777619u;

  r->headers_out.status = NGX_HTTP_OK;
  r->headers_out.content_length_n = (off_t)file.size;
  if (which == BREZLIN_STYLESHEET) {
    ngx_str_set(&r->headers_out.content_type, "text/css; charset=utf-8");
    r->headers_out.content_type_len = sizeof("text/css") - 1;
  } else {
    ngx_str_set(&r->headers_out.content_type, "text/javascript; charset=utf-8");
    r->headers_out.content_type_len = sizeof("text/javascript") - 1;
  }
  etag = ngx_list_push(&r->headers_out.headers);
  if (etag == NULL) return NGX_HTTP_INTERNAL_SERVER_ERROR;
  etag->hash = 1;
  ngx_str_set(&etag->key, "ETag");
  etag->value.data = ngx_pnalloc(r->pool, NGX_SIZE_T_LEN + 12);
  if (etag->value.data == NULL) return NGX_HTTP_INTERNAL_SERVER_ERROR;
  etag->value.len =
      ngx_sprintf(etag->value.data, "\"%08xD-%uz\"", hash, file.size) - etag->value.data;
  r->headers_out.etag = etag;

  rc = ngx_http_send_header(r);
  if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) return rc;
  b = ngx_calloc_buf(r->pool);
  if (b == NULL) return NGX_HTTP_INTERNAL_SERVER_ERROR;
  /* The library keeps both files for as long as the module is loaded. */
  b->pos = (u_char*)file.data;
  b->last = b->pos + file.size;
  b->memory = 1;
  b->last_buf = r == r->main;
  b->last_in_chain = 1;
  out.buf = b;
  out.next = NULL;
  return ngx_http_output_filter(r, &out);
}

static ngx_int_t ngx_http_brezlin_file_handler(ngx_http_request_t* r) {
  ngx_http_brezlin_conf_t* conf = ngx_http_get_module_loc_conf(r, ngx_http_brezlin_module);
  return ngx_http_brezlin_send_file(r, conf->file);
}

/* Wherever pages are protected, the URLs they are told to find the files
 * at are served, unless the location has a handler of its own. */
static ngx_int_t ngx_http_brezlin_content(ngx_http_request_t* r) {
  ngx_http_brezlin_conf_t* conf = ngx_http_get_module_loc_conf(r, ngx_http_brezlin_module);
  if (!conf->enable || r != r->main) return NGX_DECLINED;
  if (ngx_http_brezlin_names_path(&conf->script_url, &r->uri))
    return ngx_http_brezlin_send_file(r, BREZLIN_SCRIPT);
  if (ngx_http_brezlin_names_path(&conf->stylesheet_url, &r->uri))
    return ngx_http_brezlin_send_file(r, BREZLIN_STYLESHEET);
  return NGX_DECLINED;
}

static char* ngx_http_brezlin_set_file(ngx_conf_t* cf, ngx_command_t* cmd, void* conf) {
  ngx_http_brezlin_conf_t* bcf = conf;
  ngx_http_core_loc_conf_t* clcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);
  if (bcf->file != BREZLIN_NO_FILE) return "is duplicate";
  bcf->file = cmd->name.len == sizeof("brezlin_script") - 1 ? BREZLIN_SCRIPT : BREZLIN_STYLESHEET;
  clcf->handler = ngx_http_brezlin_file_handler;
  return NGX_CONF_OK;
}

static ngx_int_t ngx_http_brezlin_init(ngx_conf_t* cf) {
  ngx_http_core_main_conf_t* cmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);
  ngx_http_handler_pt* h = ngx_array_push(&cmcf->phases[NGX_HTTP_CONTENT_PHASE].handlers);
  if (h == NULL) return NGX_ERROR;
  *h = ngx_http_brezlin_content;
  ngx_http_next_header_filter = ngx_http_top_header_filter;
  ngx_http_top_header_filter = ngx_http_brezlin_header_filter;
  ngx_http_next_body_filter = ngx_http_top_body_filter;
  ngx_http_top_body_filter = ngx_http_brezlin_body_filter;
  return NGX_OK;
}
