/* The scripts' HTTP/1.1 stack over Debian's http-parser 2.9.
 *
 * The parser record is the library's followed by the chunk mode: with mode 1 (the default) a
 * chunked body is reported per chunk (chunk header with the size readable through
 * http_parser_get_content_length, chunk data, chunk complete; the final zero-size chunk gives no
 * chunk header), never through the body operation; with mode 0 chunked data goes to the body
 * operation as in the library.
 *
 * Script modules "http_parser", "http_response_message" and "http_builder" (objects boxed with
 * class 0). Body and chunk buffers grow as bytes arrive, up to luac_httpstack_setbodylimit
 * (64 MiB by default); past it parsing stops with the error "body limit (N bytes) exceeded".
 * A parser lists at most LUAC_HTTP_LISTED_MAX messages that the script has not taken, and
 * those that are complete hold at most LUAC_HTTP_LISTED_BYTES_MAX bytes together (what comes
 * past that is one message more, itself within the body limit); past either, parsing
 * stops with "message limit (N messages not taken) exceeded" or "message limit (N bytes not
 * taken) exceeded", so that a peer pipelining messages nobody takes cannot grow the process. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_HTTP_STACK_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_HTTP_STACK_H_

#include <stddef.h>
#include <stdint.h>

#include <http_parser.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

typedef struct luac_http_parser {
  http_parser lib;     /* the library's record; lib.data is the user-data pointer */
  uint32_t chunk_mode; /* 1: chunks reported per chunk; 0: chunked data as body */
  /* private to the wrapper */
  const struct luac_http_parser_settings* settings;
} luac_http_parser;

typedef int (*luac_http_cb)(luac_http_parser* p);
typedef int (*luac_http_data_cb)(luac_http_parser* p, const char* at, size_t length);

/* The eleven operations, in this order; any may be NULL. A non-zero result stops parsing with
 * the library's callback error. */
typedef struct luac_http_parser_settings {
  luac_http_cb on_message_begin;
  luac_http_data_cb on_url;
  luac_http_data_cb on_status;
  luac_http_data_cb on_header_field;
  luac_http_data_cb on_header_value;
  luac_http_cb on_headers_complete;
  luac_http_cb on_chunk_header;
  luac_http_data_cb on_chunk_data;
  luac_http_cb on_chunk_complete;
  luac_http_data_cb on_body;
  luac_http_cb on_message_complete;
} luac_http_parser_settings;

/* A new zero-filled record (system allocator); NULL when memory runs out. The argument is
 * ignored. */
ZARVO_API luac_http_parser* http_parser_new(void* unused);
ZARVO_API void http_parser_release(luac_http_parser* p); /* NULL ignored */
ZARVO_API void http_parser_on_body_when_chunked(luac_http_parser* p);
/* 1 when the current message uses chunked transfer encoding, else 0. */
ZARVO_API int http_parser_if_chunked_encoding(const luac_http_parser* p);
/* The declared Content-Length once the head is complete; the chunk size during a chunk header;
 * 2^64-1 when a message has no Content-Length. */
ZARVO_API uint64_t http_parser_get_content_length(const luac_http_parser* p);

/* The library's init (the user-data pointer kept) with the chunk mode set to 1. */
ZARVO_API void luac_http_parser_init(luac_http_parser* p, enum http_parser_type type);
/* The library's execute through the eleven operations; the number of bytes parsed. */
ZARVO_API size_t luac_http_parser_execute(luac_http_parser* p,
                                          const luac_http_parser_settings* settings,
                                          const char* data, size_t len);

#define LUAC_HTTP_LISTED_MAX 1024u
#define LUAC_HTTP_LISTED_BYTES_MAX (64u << 20)

/* The most bytes a body or a chunk may hold (default 64 MiB, at most 0x7fffffff). */
ZARVO_API void luac_httpstack_setbodylimit(uint32_t bytes);
ZARVO_API uint32_t luac_httpstack_getbodylimit(void);

ZARVO_API int luaopen_http_parser(struct lua_State* L);
ZARVO_API int luaopen_http_response_message(struct lua_State* L);
ZARVO_API int luaopen_http_builder(struct lua_State* L);
/* Registers "http_builder", "http_parser" and "http_response_message" as globals, in this
 * order; the stack is left as it was (0 results, so it also serves as a Lua C function). */
ZARVO_API int luac_loadhttpstack(struct lua_State* L);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_HTTP_STACK_H_ */
