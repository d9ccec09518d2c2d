#include "luac_framework/luac/luac_http_stack.h"

#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <lauxlib.h>
#include <lua.h>

#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/common/list/Qorvqueue.h"
#include "luac_framework/lib/common/rbuffer/luac_rbuffer.h"
#include "luac_framework/lib/common/rbuffer/rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/luac/luac.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_module_util.h"

#define PARSER_META "http_parser_meta"
#define MESSAGE_META "http_response_message_meta"
#define BUILDER_META "http_builder_meta"
#define RBUFFER_META "rbuffer_meta"
#define HTTP_CLASS 0
#define NAME_MAX_LEN 63
#define VALUE_MAX_LEN 1023
#define URL_FIELD_MAX 256
#define BUFFER_MAX 0x7fffffffu
#define FIRST_GROWTH 65536u

static _Atomic uint32_t g_body_limit = 64u << 20;

void luac_httpstack_setbodylimit(uint32_t bytes) {
  atomic_store(&g_body_limit, bytes > BUFFER_MAX ? BUFFER_MAX : bytes);
}

uint32_t luac_httpstack_getbodylimit(void) { return atomic_load(&g_body_limit); }

static inline uint32_t BodyLimit(void) {
  return atomic_load_explicit(&g_body_limit, memory_order_relaxed);
}

/* Why a script parser stopped, when it was not the library's own error. */
enum {
  STOP_NONE = 0,
  STOP_BODY,        /* a body or chunk past the body limit */
  STOP_LISTED,      /* LUAC_HTTP_LISTED_MAX messages not taken */
  STOP_LISTED_BYTES /* the completed messages not taken hold LUAC_HTTP_LISTED_BYTES_MAX */
};

/* ---- the wrapper over the library ---- */

/* The record's private flag: the chunk being reported is the final zero-size one. */
#define LAST_CHUNK_FLAG 0x80000000u

static luac_http_parser* W(http_parser* p) { return (luac_http_parser*)p; }

static int T_begin(http_parser* p) {
  luac_http_cb f = W(p)->settings->on_message_begin;
  return f != NULL ? f(W(p)) : 0;
}
static int T_url(http_parser* p, const char* at, size_t n) {
  luac_http_data_cb f = W(p)->settings->on_url;
  return f != NULL ? f(W(p), at, n) : 0;
}
static int T_status(http_parser* p, const char* at, size_t n) {
  luac_http_data_cb f = W(p)->settings->on_status;
  return f != NULL ? f(W(p), at, n) : 0;
}
static int T_field(http_parser* p, const char* at, size_t n) {
  luac_http_data_cb f = W(p)->settings->on_header_field;
  return f != NULL ? f(W(p), at, n) : 0;
}
static int T_value(http_parser* p, const char* at, size_t n) {
  luac_http_data_cb f = W(p)->settings->on_header_value;
  return f != NULL ? f(W(p), at, n) : 0;
}
static int T_headers(http_parser* p) {
  luac_http_cb f = W(p)->settings->on_headers_complete;
  return f != NULL ? f(W(p)) : 0;
}
static int T_complete(http_parser* p) {
  luac_http_cb f = W(p)->settings->on_message_complete;
  return f != NULL ? f(W(p)) : 0;
}
/* The library also reports the final zero-size chunk: in chunk mode it is kept from the
 * caller, header and complete alike. */
static int T_chunk_header(http_parser* p) {
  luac_http_parser* w = W(p);
  if ((w->chunk_mode & 1u) != 0) {
    if (p->content_length == 0) {
      w->chunk_mode |= LAST_CHUNK_FLAG;
      return 0;
    }
    w->chunk_mode &= ~LAST_CHUNK_FLAG;
  }
  luac_http_cb f = w->settings->on_chunk_header;
  return f != NULL ? f(w) : 0;
}
static int T_chunk_complete(http_parser* p) {
  luac_http_parser* w = W(p);
  if ((w->chunk_mode & LAST_CHUNK_FLAG) != 0) {
    w->chunk_mode &= ~LAST_CHUNK_FLAG;
    return 0;
  }
  luac_http_cb f = w->settings->on_chunk_complete;
  return f != NULL ? f(w) : 0;
}
/* Chunk bytes arrive through the library's body callback with F_CHUNKED set. */
static int T_body(http_parser* p, const char* at, size_t n) {
  luac_http_parser* w = W(p);
  luac_http_data_cb f = ((p->flags & F_CHUNKED) != 0 && (w->chunk_mode & 1u) != 0)
                            ? w->settings->on_chunk_data
                            : w->settings->on_body;
  return f != NULL ? f(w, at, n) : 0;
}

static const http_parser_settings kLibSettings = {
    .on_message_begin = T_begin,
    .on_url = T_url,
    .on_status = T_status,
    .on_header_field = T_field,
    .on_header_value = T_value,
    .on_headers_complete = T_headers,
    .on_body = T_body,
    .on_message_complete = T_complete,
    .on_chunk_header = T_chunk_header,
    .on_chunk_complete = T_chunk_complete,
};

luac_http_parser* http_parser_new(void* unused) {
  (void)unused;
  return (luac_http_parser*)calloc(1, sizeof(luac_http_parser));
}

void http_parser_release(luac_http_parser* p) { free(p); }

void http_parser_on_body_when_chunked(luac_http_parser* p) {
  if (p != NULL) p->chunk_mode = 0;
}

int http_parser_if_chunked_encoding(const luac_http_parser* p) {
  return p != NULL && (p->lib.flags & F_CHUNKED) != 0 ? 1 : 0;
}

uint64_t http_parser_get_content_length(const luac_http_parser* p) {
  return p == NULL ? 0 : p->lib.content_length;
}

void luac_http_parser_init(luac_http_parser* p, enum http_parser_type type) {
  if (p == NULL) return;
  http_parser_init(&p->lib, type); /* keeps lib.data */
  p->chunk_mode = 1;
}

size_t luac_http_parser_execute(luac_http_parser* p, const luac_http_parser_settings* settings,
                                const char* data, size_t len) {
  static const luac_http_parser_settings kNone;
  if (p == NULL) return 0;
  p->settings = settings != NULL ? settings : &kNone;
  return http_parser_execute(&p->lib, &kLibSettings, data, len);
}

/* ---- growing byte stores ---- */

/* Bytes kept for a message: linear memory-layer storage holding [start, end). Appends grow it
 * (doubling) up to the body limit; the oldest bytes are taken from the front. A whole store is
 * handed to a byte buffer without copying. */
typedef struct ByteStore {
  uint8_t* mem;
  uint32_t cap;
  uint32_t start;
  uint32_t end;
} ByteStore;

#define STORE_FIRST 16384u

static uint32_t StoreSize(const ByteStore* s) { return s->end - s->start; }

static void StoreFree(ByteStore* s) {
  if (s->mem != NULL) ZarvoMemory_DebugFree(__FILE__, __LINE__, s->mem);
  memset(s, 0, sizeof *s);
}

/* Appends n bytes; first is the capacity of a new store (the declared length when known). -1
 * past the body limit or when memory runs out. */
static int StoreAppendSlow(ByteStore* s, const char* at, size_t n, uint64_t first) {
  const uint64_t limit = BodyLimit();
  const uint64_t have = StoreSize(s);
  const uint64_t want = have + n;
  if (want > limit) return -1;
  if (n == 0) return 0;
  if ((uint64_t)s->end + n > s->cap) {
    if (s->start != 0) { /* the taken front is reused first */
      memmove(s->mem, s->mem + s->start, (size_t)have);
      s->start = 0;
      s->end = (uint32_t)have;
    }
    if (want > s->cap) {
      uint64_t cap =
          s->cap != 0 ? s->cap : (first != 0 && first < FIRST_GROWTH ? first : STORE_FIRST);
      while (cap < want) cap *= 2;
      if (cap > limit) cap = limit;
      uint8_t* grown =
          (uint8_t*)ZarvoMemory_DebugRealloc(__FILE__, __LINE__, s->mem, (uint32_t)cap);
      if (grown == NULL) return -1;
      s->mem = grown;
      s->cap = (uint32_t)cap;
    }
  }
  memcpy(s->mem + s->end, at, n);
  s->end += (uint32_t)n;
  return 0;
}

/* The common case inline: the bytes fit in the room already there. */
static inline int StoreAppend(ByteStore* s, const char* at, size_t n, uint64_t first) {
  if (n == 0 || n > (size_t)(s->cap - s->end) || (uint64_t)StoreSize(s) + n > BodyLimit()) {
    return StoreAppendSlow(s, at, n, first);
  }
  memcpy(s->mem + s->end, at, n);
  s->end += (uint32_t)n;
  return 0;
}

/* Takes the n oldest bytes (n <= size) into a new byte buffer: the whole storage when they are
 * all of it and fill at least half of it, else a copy. NULL when memory runs out. */
static rbuffer* StoreTake(ByteStore* s, uint32_t n) {
  if (n == StoreSize(s) && n != 0 && n >= s->cap / 2) {
    rbuffer* buf = rbuffer_new(0);
    if (buf == NULL) return NULL;
    rbuffer_set_mem(buf, s->mem, s->cap);
    rbuffer_writedone(buf, s->end);
    rbuffer_readdone(buf, s->start);
    s->mem = NULL;
    s->cap = s->start = s->end = 0;
    return buf;
  }
  rbuffer* buf = rbuffer_new(n);
  if (buf == NULL || (n != 0 && rbuffer_spacesize(buf) != n)) {
    rbuffer_release(buf);
    return NULL;
  }
  rbuffer_write(buf, s->mem + s->start, n);
  s->start += n;
  if (s->start == s->end) s->start = s->end = 0;
  return buf;
}

/* ---- what the script's objects hold outside its heap ---- */

/* The memory that the messages and parsers of one state hold outside its heap, shared by all of
 * them: the collector does not see it, so it is made to run once that memory has grown, since the
 * last collection (or since it was least), by as much as the heap holds, at least HELD_FLOOR and
 * at most HELD_BOUND whatever the heap's size. (A collection then costs in proportion to what
 * came, and a small heap keeps little garbage beside it.) A
 * message handed to another state keeps its account: the fields are atomic and the account lives
 * while an object or the state refers to it. */
typedef struct HeldBytes {
  _Atomic int64_t held; /* bytes now held */
  _Atomic int64_t low;  /* the least held since the last collection */
  _Atomic uint32_t refs;
} HeldBytes;

#define HELD_FLOOR ((int64_t)4 << 20)
#define HELD_BOUND ((int64_t)32 << 20)

static HeldBytes* HeldNew(void) {
  HeldBytes* h = (HeldBytes*)calloc(1, sizeof *h);
  if (h != NULL) atomic_store(&h->refs, 1);
  return h;
}

static HeldBytes* HeldRef(HeldBytes* h) {
  if (h != NULL) atomic_fetch_add(&h->refs, 1);
  return h;
}

static void HeldUnref(HeldBytes* h) {
  if (h != NULL && atomic_fetch_sub(&h->refs, 1) == 1) free(h);
}

static void HeldAdd(HeldBytes* h, int64_t delta) {
  if (h == NULL || delta == 0) return;
  const int64_t now = atomic_fetch_add(&h->held, delta) + delta;
  if (delta > 0) return;
  int64_t low = atomic_load(&h->low);
  while (now < low && !atomic_compare_exchange_weak(&h->low, &low, now)) {
  }
}

/* Runs the collector when the memory held has grown by the bound. Not when the script stopped
 * the collector, nor inside a finalizer (where the collector is stopped as well). The caller
 * touches no object after it: a finalizer may have released any of them. */
static void CollectIfHeld(lua_State* L, HeldBytes* h) {
  if (h == NULL) return;
  const int64_t grown = atomic_load(&h->held) - atomic_load(&h->low);
  if (grown < HELD_FLOOR) return;
  if (grown < HELD_BOUND && grown < (int64_t)lua_gc(L, LUA_GCCOUNT, 0) << 10) return;
  if (!lua_gc(L, LUA_GCISRUNNING, 0)) return;
  lua_gc(L, LUA_GCCOLLECT, 0);
  atomic_store(&h->low, atomic_load(&h->held));
}

/* ---- messages ---- */

/* A header: name and value inside the message's header text (cut to NAME_MAX_LEN and
 * VALUE_MAX_LEN bytes). */
typedef struct HeaderRef {
  uint32_t name_at;
  uint32_t name_len;
  uint32_t value_at;
  uint32_t value_len;
} HeaderRef;

/* First room inside the message itself; more comes from the memory layer, doubling. */
#define CHUNKS_INLINE 16u     /* chunk lengths (a power of two) */
#define HEADERS_INLINE 8u     /* headers */
#define HEAD_TEXT_INLINE 256u /* bytes of header names and values */

typedef struct HttpMessage {
  cOOPBase base;
  cOOPInterface itf;
  HeldBytes* account;
  uint32_t counted;                /* what it counts in its account */
  struct HttpMessage* next_listed; /* in a parser's list */
  uint32_t status;
  int new_header;
  ByteStore body;
  uint64_t content_length;
  int chunked;
  int keep_alive;
  int completed;
  int listed;            /* in a parser's list */
  uint32_t held_bytes;   /* what it counts in its parser's total while completed and listed */
  uint32_t chunk_have;   /* its bytes so far, at the end of the chunk store */
  ByteStore chunk_bytes; /* the received chunks, then the one being received */
  uint32_t* chunk_lens;  /* ring of the received chunks' lengths, oldest first */
  uint32_t chunk_cap;    /* a power of two */
  uint32_t chunk_head;
  uint32_t chunk_count;
  HeaderRef* headers; /* in arrival order */
  uint32_t header_count;
  uint32_t header_cap;
  char* head_text; /* names and values, one after another as they arrive */
  uint32_t head_len;
  uint32_t head_cap;
  /* the first room of the three arrays above (not cleared when the message is made) */
  uint32_t chunks_inline[CHUNKS_INLINE];
  HeaderRef headers_inline[HEADERS_INLINE];
  char head_text_inline[HEAD_TEXT_INLINE];
} HttpMessage;

static void FreeUnlessInline(void* mem, const void* inline_room) {
  if (mem != inline_room) ZarvoMemory_DebugFree(__FILE__, __LINE__, mem);
}

/* The memory a message holds. */
static uint32_t MessageBytes(const HttpMessage* m) {
  uint64_t n = sizeof *m + (uint64_t)m->body.cap + m->chunk_bytes.cap;
  if (m->chunk_lens != m->chunks_inline) n += (uint64_t)m->chunk_cap * sizeof *m->chunk_lens;
  if (m->headers != m->headers_inline) n += (uint64_t)m->header_cap * sizeof *m->headers;
  if (m->head_text != m->head_text_inline) n += m->head_cap;
  return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

/* Tells the account what the message holds now (after its memory grew or was handed over). */
static void Recount(HttpMessage* m) {
  const uint32_t now = MessageBytes(m);
  HeldAdd(m->account, (int64_t)now - (int64_t)m->counted);
  m->counted = now;
}

static uint32_t MessageRelease(void* obj) {
  HttpMessage* m = (HttpMessage*)obj;
  const uint32_t left = cOOPBase_Release(obj);
  if (left != 0) return left;
  HeldAdd(m->account, -(int64_t)m->counted);
  HeldUnref(m->account);
  StoreFree(&m->body);
  StoreFree(&m->chunk_bytes);
  FreeUnlessInline(m->chunk_lens, m->chunks_inline);
  FreeUnlessInline(m->headers, m->headers_inline);
  FreeUnlessInline(m->head_text, m->head_text_inline);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, m);
  return 0;
}

static HttpMessage* MessageNew(HeldBytes* account) {
  HttpMessage* m = (HttpMessage*)ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *m);
  if (m == NULL) return NULL;
  memset(m, 0, offsetof(HttpMessage, chunks_inline));
  cOOPBase_Init(&m->base, &m->itf, MessageRelease, NULL);
  m->account = HeldRef(account);
  m->new_header = 1;
  m->chunk_lens = m->chunks_inline;
  m->chunk_cap = CHUNKS_INLINE;
  m->headers = m->headers_inline;
  m->header_cap = HEADERS_INLINE;
  m->head_text = m->head_text_inline;
  m->head_cap = HEAD_TEXT_INLINE;
  Recount(m);
  return m;
}

/* Makes room for need items of unit bytes in an array whose first room is inline, doubling;
 * -1 when memory runs out (the array is then as it was). */
static int GrowArray(void** mem, uint32_t* cap, const void* inline_room, uint32_t unit,
                     uint32_t used, uint64_t need) {
  uint64_t want = *cap;
  while (want < need) want *= 2;
  if (want * unit > BUFFER_MAX) return -1;
  void* grown = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, (uint32_t)(want * unit));
  if (grown == NULL) return -1;
  memcpy(grown, *mem, (size_t)used * unit);
  FreeUnlessInline(*mem, inline_room);
  *mem = grown;
  *cap = (uint32_t)want;
  return 0;
}

/* Records a received chunk of n bytes (already at the end of the chunk store). */
static int PushChunk(HttpMessage* m, uint32_t n) {
  if (m->chunk_count == m->chunk_cap) {
    /* the ring is made straight (oldest first) before it grows */
    const uint32_t cap = m->chunk_cap;
    uint32_t* lens = m->chunk_lens;
    if ((uint64_t)cap * 2 * sizeof *lens > BUFFER_MAX) return -1;
    uint32_t* grown =
        (uint32_t*)ZarvoMemory_DebugAlloc(__FILE__, __LINE__, cap * 2 * (uint32_t)sizeof *lens);
    if (grown == NULL) return -1;
    for (uint32_t i = 0; i < m->chunk_count; ++i) grown[i] = lens[(m->chunk_head + i) & (cap - 1)];
    FreeUnlessInline(lens, m->chunks_inline);
    m->chunk_lens = grown;
    m->chunk_cap = cap * 2;
    m->chunk_head = 0;
    Recount(m);
  }
  m->chunk_lens[(m->chunk_head + m->chunk_count) & (m->chunk_cap - 1)] = n;
  ++m->chunk_count;
  return 0;
}

/* Bytes of the received chunks (the store less the chunk being received). */
static uint32_t ChunkedBytes(const HttpMessage* m) {
  return StoreSize(&m->chunk_bytes) - m->chunk_have;
}

static void AppendCut(char* dst, uint32_t* len, uint32_t max, const char* at, size_t n) {
  const size_t room = max - *len;
  const size_t take = n < room ? n : room;
  memcpy(dst + *len, at, take);
  *len += (uint32_t)take;
  dst[*len] = '\0';
}

/* Adds bytes to the last header's name or value (*len, cut at max), which ends the header
 * text; -1 when memory runs out. */
static int AppendHeadText(HttpMessage* m, uint32_t* len, uint32_t max, const char* at, size_t n) {
  const size_t room = max - *len;
  const uint32_t take = (uint32_t)(n < room ? n : room);
  if (take == 0) return 0;
  if (m->head_len + take > m->head_cap) {
    if (GrowArray((void**)&m->head_text, &m->head_cap, m->head_text_inline, 1, m->head_len,
                  (uint64_t)m->head_len + take) != 0) {
      return -1;
    }
    Recount(m);
  }
  memcpy(m->head_text + m->head_len, at, take);
  m->head_len += take;
  *len += take;
  return 0;
}

/* ---- parser object ---- */

typedef struct HttpParser {
  cOOPBase base;
  cOOPInterface itf;
  luac_http_parser* rec;
  HttpMessage* target;   /* the message given to the current parse, while not completed */
  HttpMessage* building; /* the message being built; owned by the list once listed */
  HttpMessage* first;    /* the list, oldest first */
  HttpMessage* last;
  uint32_t listed;
  uint64_t listed_bytes; /* memory of the completed messages in the list */
  int stop;              /* STOP_*: why the parse stopped, besides the library's errors */
  uint32_t stop_limit;   /* the limit it names */
  HeldBytes* account;    /* its state's */
} HttpParser;

/* Stops the parse for a limit (the callback then returns -1). */
static int StopFor(http_parser* p, int why, uint32_t limit);

/* The script parser runs the library's record with its own callbacks: the same routing as the
 * wrapper's chunk mode (chunk bytes come through the body callback with F_CHUNKED set), one
 * call less per event. A chunk is listed when its last bytes come in. The final zero-size
 * chunk needs no special case here: its header only resets the chunk being received. */
static HttpParser* P(http_parser* p) { return (HttpParser*)p->data; }
static HttpMessage* Target(http_parser* p) {
  HttpParser* hp = P(p);
  return hp->target != NULL ? hp->target : hp->building;
}

static void DropBuilding(HttpParser* hp) {
  if (hp->building != NULL && !hp->building->listed) MessageRelease(hp->building);
  hp->building = NULL;
}

static int OnBegin(http_parser* p) {
  HttpParser* hp = P(p);
  DropBuilding(hp);
  hp->building = MessageNew(hp->account);
  return hp->building == NULL ? -1 : 0;
}

static int OnField(http_parser* p, const char* at, size_t n) {
  HttpMessage* m = P(p)->building;
  if (m == NULL) return 0;
  if (m->new_header) {
    if (m->header_count == m->header_cap) {
      if (GrowArray((void**)&m->headers, &m->header_cap, m->headers_inline, sizeof(HeaderRef),
                    m->header_count, (uint64_t)m->header_count + 1) != 0) {
        return -1;
      }
      Recount(m);
    }
    HeaderRef* added = &m->headers[m->header_count++];
    added->name_at = added->value_at = m->head_len;
    added->name_len = added->value_len = 0;
    m->new_header = 0;
  }
  HeaderRef* h = &m->headers[m->header_count - 1];
  if (AppendHeadText(m, &h->name_len, NAME_MAX_LEN, at, n) != 0) return -1;
  h->value_at = m->head_len;
  return 0;
}

static int OnValue(http_parser* p, const char* at, size_t n) {
  HttpMessage* m = P(p)->building;
  if (m == NULL) return 0;
  m->new_header = 1;
  if (m->header_count == 0) return 0;
  HeaderRef* h = &m->headers[m->header_count - 1];
  return AppendHeadText(m, &h->value_len, VALUE_MAX_LEN, at, n);
}

static int OnHeaders(http_parser* p) {
  HttpParser* hp = P(p);
  HttpMessage* m = hp->building;
  if (m == NULL) return 0;
  m->chunked = (p->flags & F_CHUNKED) != 0;
  /* Without Content-Length the library's counter holds 2^64-1. */
  const uint64_t length = p->content_length;
  m->content_length = m->chunked || length == UINT64_MAX ? 0 : length;
  if (m->content_length > BodyLimit()) return StopFor(p, STOP_BODY, BodyLimit());
  /* The list is bounded: a peer that pipelines messages nobody takes stops the parse. */
  if (hp->listed >= LUAC_HTTP_LISTED_MAX) return StopFor(p, STOP_LISTED, LUAC_HTTP_LISTED_MAX);
  if (hp->listed_bytes >= LUAC_HTTP_LISTED_BYTES_MAX)
    return StopFor(p, STOP_LISTED_BYTES, LUAC_HTTP_LISTED_BYTES_MAX);
  m->status = p->type == HTTP_REQUEST ? 0 : p->status_code;
  m->keep_alive = http_should_keep_alive(p);
  m->next_listed = NULL;
  if (hp->last != NULL) {
    hp->last->next_listed = m;
  } else {
    hp->first = m;
  }
  hp->last = m;
  ++hp->listed;
  m->listed = 1;
  return 0;
}

static int OnChunkHeader(http_parser* p) {
  HttpMessage* m = Target(p);
  if (m == NULL) return 0;
  m->chunk_bytes.end -= m->chunk_have; /* a chunk left unfinished is dropped */
  m->chunk_have = 0;
  return p->content_length > BodyLimit() ? StopFor(p, STOP_BODY, BodyLimit()) : 0;
}

/* A chunk's last bytes are in: it is listed. */
static void ChunkDone(HttpMessage* m) {
  if (m->chunk_have != 0 && PushChunk(m, m->chunk_have) != 0) {
    m->chunk_bytes.end -= m->chunk_have; /* released when it cannot be listed */
  }
  m->chunk_have = 0;
}

/* OnBody's other cases: a store that must grow or has reached the body limit, empty data, a
 * chunk whose lengths' ring is full. */
static __attribute__((noinline)) int OnBodySlow(http_parser* p, HttpMessage* m, const char* at,
                                                size_t n) {
  if ((p->flags & F_CHUNKED) == 0) {
    const int grew = StoreAppend(&m->body, at, n, m->content_length);
    Recount(m);
    if (grew == 0) return 0;
    return StoreSize(&m->body) + n > BodyLimit() ? StopFor(p, STOP_BODY, BodyLimit()) : -1;
  }
  const int grew = StoreAppend(&m->chunk_bytes, at, n, 0);
  Recount(m);
  if (grew != 0) {
    return StoreSize(&m->chunk_bytes) + n > BodyLimit() ? StopFor(p, STOP_BODY, BodyLimit()) : -1;
  }
  m->chunk_have += (uint32_t)n;
  /* The library counts the chunk's bytes down as it reports them: 0 once all are in (its
   * completion callback would come later, one call more per chunk). */
  if (p->content_length == 0) ChunkDone(m);
  return 0;
}

/* Body bytes, or chunk bytes with F_CHUNKED set. The common case, bytes that fit the room the
 * store has, is written out here with no call but the copy (the library calls this for every
 * piece of every chunk). */
static int OnBody(http_parser* p, const char* at, size_t n) {
  HttpMessage* m = Target(p);
  if (m == NULL) return 0;
  const int chunked = (p->flags & F_CHUNKED) != 0;
  ByteStore* s = chunked ? &m->chunk_bytes : &m->body;
  const int chunk_done = chunked && p->content_length == 0;
  if (n == 0 || n > (size_t)(s->cap - s->end) || (uint64_t)StoreSize(s) + n > BodyLimit() ||
      (chunk_done && m->chunk_count == m->chunk_cap)) {
    return OnBodySlow(p, m, at, n);
  }
  uint8_t* dst = s->mem + s->end;
  s->end += (uint32_t)n;
  if (chunked) {
    m->chunk_have += (uint32_t)n;
    if (chunk_done) { /* as ChunkDone, with room in the ring */
      m->chunk_lens[(m->chunk_head + m->chunk_count) & (m->chunk_cap - 1)] = m->chunk_have;
      ++m->chunk_count;
      m->chunk_have = 0;
    }
  }
  memcpy(dst, at, n);
  return 0;
}

static int OnComplete(http_parser* p) {
  HttpParser* hp = P(p);
  HttpMessage* m = Target(p);
  if (m == NULL) return 0;
  m->completed = 1;
  if (m == hp->target) hp->target = NULL;
  if (m == hp->building) hp->building = NULL; /* the list (or the script) holds it */
  if (m->listed) {
    m->held_bytes = MessageBytes(m);
    hp->listed_bytes += m->held_bytes;
  }
  return 0;
}

static int StopFor(http_parser* p, int why, uint32_t limit) {
  HttpParser* hp = P(p);
  hp->stop = why;
  hp->stop_limit = limit;
  return -1;
}

static const http_parser_settings kParserSettings = {
    .on_message_begin = OnBegin,
    .on_header_field = OnField,
    .on_header_value = OnValue,
    .on_headers_complete = OnHeaders,
    .on_body = OnBody,
    .on_message_complete = OnComplete,
    .on_chunk_header = OnChunkHeader,
};

static size_t Execute(HttpParser* hp, const char* data, size_t len) {
  return http_parser_execute(&hp->rec->lib, &kParserSettings, data, len);
}

/* The oldest listed message, taken from the list; NULL when none. */
static HttpMessage* Unlist(HttpParser* hp) {
  HttpMessage* m = hp->first;
  if (m == NULL) return NULL;
  hp->first = m->next_listed;
  if (hp->first == NULL) hp->last = NULL;
  --hp->listed;
  hp->listed_bytes -= m->held_bytes;
  m->held_bytes = 0;
  m->next_listed = NULL;
  m->listed = 0;
  return m;
}

/* What a parser itself holds. */
#define PARSER_BYTES (sizeof(HttpParser) + sizeof(luac_http_parser))

static uint32_t ParserRelease(void* obj) {
  HttpParser* hp = (HttpParser*)obj;
  const uint32_t left = cOOPBase_Release(obj);
  if (left != 0) return left;
  DropBuilding(hp); /* a listed one goes with the list */
  HttpMessage* m;
  while ((m = Unlist(hp)) != NULL) MessageRelease(m);
  http_parser_release(hp->rec);
  HeldAdd(hp->account, -(int64_t)PARSER_BYTES);
  HeldUnref(hp->account);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, hp);
  return 0;
}

static HttpParser* ParserNew(HeldBytes* account) {
  HttpParser* hp = (HttpParser*)ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *hp);
  if (hp == NULL) return NULL;
  memset(hp, 0, sizeof *hp);
  hp->rec = http_parser_new(NULL);
  if (hp->rec == NULL) {
    ZarvoMemory_DebugFree(__FILE__, __LINE__, hp);
    return NULL;
  }
  cOOPBase_Init(&hp->base, &hp->itf, ParserRelease, NULL);
  hp->account = HeldRef(account);
  HeldAdd(account, (int64_t)PARSER_BYTES);
  hp->rec->lib.data = hp;
  luac_http_parser_init(hp->rec, HTTP_BOTH);
  return hp;
}

/* ---- script side: shared helpers ---- */

/* Every function of the three modules carries their metatables as upvalues, so that checking
 * an argument is one metatable comparison (no name lookup). Boxes with these metatables are
 * made only by NewBox. The fourth upvalue, shared by all of them in a state, holds the state's
 * account of the memory held outside its heap and remembers the parser box checked last: a script
 * parses many pieces with one parser, and that box needs no metatable check again until it is
 * released or collected (which forgets it). A box its script releases takes its kind's metatable
 * without "__gc" (upvalues 5 to 7), so that collecting it runs nothing; then come the byte buffers'
 * metatable and the box mark table. */
enum {
  UP_PARSER = 1,
  UP_MESSAGE = 2,
  UP_BUILDER = 3,
  META_COUNT = 3,
  UP_LAST_PARSER = 4,
  UP_RELEASED = 5 /* + kind - 1 */,
  UP_RBUFFER = 8,
  UP_MARK = 9,
  UP_COUNT = 9
};

typedef struct LastParser {
  const void* box;
  HeldBytes* account; /* NULL once the state closes */
} LastParser;

static LastParser* Last(lua_State* L) {
  return (LastParser*)lua_touserdata(L, lua_upvalueindex(UP_LAST_PARSER));
}

/* The object of a box with the metatable of upvalue up, or NULL. (A light userdata has no
 * metatable of ours; a box of ours is sized for the box.) */
static void* ToObject(lua_State* L, int index, int up) {
  const luacAdapter* box = (const luacAdapter*)lua_touserdata(L, index);
  if (box == NULL || !lua_getmetatable(L, index)) return NULL;
  const void* meta = lua_topointer(L, -1); /* tables compare by identity */
  lua_settop(L, -2);
  return meta == lua_topointer(L, lua_upvalueindex(up)) && box->cls == HTTP_CLASS ? box->obj : NULL;
}

/* At collection; 1 when the argument was a live object of upvalue up's kind. */
static int CollectBox(lua_State* L, int up) {
  if (ToObject(L, 1, up) == NULL) return 0;
  luacAdapter_ReleaseL((luacAdapter*)lua_touserdata(L, 1));
  return 1;
}

/* The script's release. */
static int ReleaseBox(lua_State* L, int up) {
  if (CollectBox(L, up)) {
    lua_pushvalue(L, lua_upvalueindex(UP_RELEASED + up - UP_PARSER));
    lua_setmetatable(L, 1);
  }
  return 0;
}

/* An empty box with the metatable of upvalue up on the stack (may raise; nothing native is
 * held yet). */
static luacAdapter* NewBox(lua_State* L, int up) {
  luacAdapter* box = luac_newbox_marked(L, lua_upvalueindex(UP_MARK));
  lua_pushvalue(L, lua_upvalueindex(up));
  lua_setmetatable(L, -2);
  return box;
}

/* An empty byte-buffer box on the stack (may raise). */
static luacAdapter* NewBufferBox(lua_State* L) {
  luacAdapter* box = luac_newbox_marked(L, lua_upvalueindex(UP_MARK));
  lua_pushvalue(L, lua_upvalueindex(UP_RBUFFER));
  lua_setmetatable(L, -2);
  return box;
}

/* Pushes a byte-buffer object holding buf (an empty box for NULL); the box must be on the stack
 * already, made by NewBufferBox. */
static int BoxBuffer(luacAdapter* box, rbuffer* buf) {
  luacAdapter_Box(box, LUAC_CLASS_RBUFFER, buf);
  return 1;
}

/* ---- http_response_message ---- */

static HttpMessage* ToMessage(lua_State* L, int index) {
  return (HttpMessage*)ToObject(L, index, UP_MESSAGE);
}

static int M_statuscode(lua_State* L) {
  HttpMessage* m = ToMessage(L, 1);
  if (m == NULL) return 0;
  lua_pushinteger(L, (lua_Integer)m->status);
  return 1;
}

static int M_shouldclose(lua_State* L) {
  HttpMessage* m = ToMessage(L, 1);
  if (m == NULL) return 0;
  lua_pushboolean(L, !m->keep_alive);
  return 1;
}

static int M_chunked(lua_State* L) {
  HttpMessage* m = ToMessage(L, 1);
  if (m == NULL) return 0;
  lua_pushboolean(L, m->chunked);
  return 1;
}

static int M_completed(lua_State* L) {
  HttpMessage* m = ToMessage(L, 1);
  if (m == NULL) return 0;
  lua_pushboolean(L, m->completed);
  return 1;
}

static int M_getheader(lua_State* L) {
  HttpMessage* m = ToMessage(L, 1);
  size_t len = 0;
  const char* name = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &len) : NULL;
  if (m == NULL || name == NULL) return 0;
  for (uint32_t i = 0; i < m->header_count; ++i) {
    const HeaderRef* h = &m->headers[i];
    if (h->name_len >= len && strncasecmp(m->head_text + h->name_at, name, len) == 0) {
      lua_pushlstring(L, m->head_text + h->value_at, h->value_len);
      return 1;
    }
  }
  return 0;
}

static int M_getbody(lua_State* L) {
  HttpMessage* m = ToMessage(L, 1);
  if (m == NULL) return 0;
  if (!m->chunked || !m->completed) {
    luacAdapter* box = NewBufferBox(L);
    rbuffer* body = StoreSize(&m->body) != 0 ? StoreTake(&m->body, StoreSize(&m->body)) : NULL;
    StoreFree(&m->body);
    Recount(m); /* the buffer is the script's now */
    return BoxBuffer(box, body);
  }
  const uint32_t total = ChunkedBytes(m);
  if (total == 0) return 0;
  luacAdapter* box = NewBufferBox(L);
  rbuffer* all = StoreTake(&m->chunk_bytes, total);
  if (all == NULL) return 0;
  m->chunk_head = m->chunk_count = 0;
  Recount(m);
  return BoxBuffer(box, all);
}

static int M_get_a_chunk(lua_State* L) {
  HttpMessage* m = ToMessage(L, 1);
  if (m == NULL || m->chunk_count == 0) return 0;
  luacAdapter* box = NewBufferBox(L);
  rbuffer* part = StoreTake(&m->chunk_bytes, m->chunk_lens[m->chunk_head]);
  if (part == NULL) return 0;
  Recount(m);
  m->chunk_head = (m->chunk_head + 1) & (m->chunk_cap - 1);
  --m->chunk_count;
  return BoxBuffer(box, part);
}

static int M_release(lua_State* L) { return ReleaseBox(L, UP_MESSAGE); }
static int M_gc(lua_State* L) {
  CollectBox(L, UP_MESSAGE);
  return 0;
}

static const luaL_Reg kMessageMethods[] = {
    {"statuscode", M_statuscode},
    {"shouldclose", M_shouldclose},
    {"chunked", M_chunked},
    {"completed", M_completed},
    {"getheader", M_getheader},
    {"getbody", M_getbody},
    {"get_a_chunk", M_get_a_chunk},
    {"release", M_release},
    {"__gc", M_gc},
    {NULL, NULL},
};

/* ---- http_parser ---- */

static inline __attribute__((always_inline)) HttpParser* ToParser(lua_State* L, int index) {
  const luacAdapter* box = (const luacAdapter*)lua_touserdata(L, index);
  if (box == NULL) return NULL;
  LastParser* last = Last(L);
  if (box != last->box) {
    if (ToObject(L, index, UP_PARSER) == NULL) return NULL;
    last->box = box;
  }
  return box->cls == HTTP_CLASS ? (HttpParser*)box->obj : NULL; /* NULL once released */
}

static int P_new(lua_State* L) {
  luacAdapter* box = NewBox(L, UP_PARSER);
  HeldBytes* account = Last(L)->account;
  HttpParser* hp = ParserNew(account);
  if (hp == NULL) return 0;
  luacAdapter_Box(box, HTTP_CLASS, hp);
  CollectIfHeld(L, account);
  return 1;
}

static int P_parseurl(lua_State* L) {
  const int at = lua_type(L, 1) == LUA_TSTRING ? 1 : 2; /* also callable as a method */
  size_t len = 0;
  const char* url = lua_type(L, at) == LUA_TSTRING ? lua_tolstring(L, at, &len) : NULL;
  if (url == NULL || len == 0) return 0;
  struct http_parser_url u;
  http_parser_url_init(&u);
  if (http_parser_parse_url(url, len, 0, &u) != 0) return 0;
  for (int f = 0; f < UF_MAX; ++f) {
    if ((u.field_set & (1u << f)) != 0 && u.field_data[f].len <= URL_FIELD_MAX) {
      lua_pushlstring(L, url + u.field_data[f].off, u.field_data[f].len);
    } else {
      lua_pushnil(L);
    }
  }
  return UF_MAX;
}

/* Feeds the readable bytes of the byte buffer at index (both runs of its ring); other types
 * feed nothing. Kept out of P_parse, whose common case is a text. */
static __attribute__((noinline)) void ExecuteBuffer(HttpParser* hp, lua_State* L, int index) {
  uint8_t* run[2];
  uint32_t n[2];
  const int runs = luac_buffer_runs(luac_tobuffer(L, index), run, n);
  for (int i = 0; i < runs; ++i) {
    if (Execute(hp, (const char*)run[i], n[i]) != n[i]) break;
  }
}

/* The library's error name, or the limit that stopped the parse. */
static __attribute__((noinline)) int PushParseError(lua_State* L, const HttpParser* hp,
                                                    enum http_errno err) {
  switch (hp->stop) {
    case STOP_BODY:
      lua_pushfstring(L, "body limit (%d bytes) exceeded", (int)hp->stop_limit);
      break;
    case STOP_LISTED:
      lua_pushfstring(L, "message limit (%d messages not taken) exceeded", (int)hp->stop_limit);
      break;
    case STOP_LISTED_BYTES:
      lua_pushfstring(L, "message limit (%d bytes not taken) exceeded", (int)hp->stop_limit);
      break;
    default:
      lua_pushstring(L, http_errno_name(err));
  }
  return 2;
}

static int P_parse(lua_State* L) {
  HttpParser* hp = ToParser(L, 1);
  if (hp == NULL) return 0;
  HttpMessage* given = lua_gettop(L) >= 3 ? ToMessage(L, 3) : NULL;
  hp->target = given != NULL && !given->completed ? given : NULL;
  const int type = lua_type(L, 2);
  if (type == LUA_TSTRING) {
    size_t len = 0;
    const char* data = lua_tolstring(L, 2, &len);
    if (len != 0) Execute(hp, data, len);
  } else if (type == LUA_TNIL || type == LUA_TNONE) {
    Execute(hp, NULL, 0);
  } else {
    ExecuteBuffer(hp, L, 2);
  }
  hp->target = NULL;
  lua_pushinteger(L, (lua_Integer)hp->listed);
  const enum http_errno err = HTTP_PARSER_ERRNO(&hp->rec->lib);
  HeldBytes* account = hp->account; /* the state's: lives on if a finalizer releases hp */
  const int results = err == HPE_OK ? 1 : PushParseError(L, hp, err);
  CollectIfHeld(L, account);
  return results;
}

static int P_get_a_message(lua_State* L) {
  HttpParser* hp = ToParser(L, 1);
  if (hp == NULL || hp->first == NULL) return 0;
  luacAdapter* box = NewBox(L, UP_MESSAGE);
  HttpMessage* m = Unlist(hp);
  if (m == hp->building) hp->building = NULL;
  luacAdapter_Box(box, HTTP_CLASS, m);
  return 1;
}

static void ForgetLastParser(lua_State* L) {
  LastParser* last = Last(L);
  if (last->box != NULL && last->box == lua_touserdata(L, 1)) last->box = NULL;
}

static int P_release(lua_State* L) {
  ForgetLastParser(L);
  return ReleaseBox(L, UP_PARSER);
}

static int P_gc(lua_State* L) {
  ForgetLastParser(L);
  CollectBox(L, UP_PARSER);
  return 0;
}

static const luaL_Reg kParserMethods[] = {
    {"parse", P_parse},       {"get_a_message", P_get_a_message},
    {"parseurl", P_parseurl}, {"release", P_release},
    {"__gc", P_gc},           {NULL, NULL},
};

static const luaL_Reg kParserModule[] = {{"new", P_new}, {"parseurl", P_parseurl}, {NULL, NULL}};

/* ---- http_builder ---- */

typedef struct BuilderHeader {
  uint32_t name_len;
  uint32_t value_len;
  char name[NAME_MAX_LEN + 1];
  char value[VALUE_MAX_LEN + 1];
} BuilderHeader;

typedef struct HttpBuilder {
  cOOPBase base;
  cOOPInterface itf;
  char* first; /* NULL once consumed */
  uint32_t first_len;
  Qorvq headers; /* BuilderHeader* */
  uint8_t* body;
  uint32_t body_len;
} HttpBuilder;

static void FreeMem(void* p) {
  if (p != NULL) ZarvoMemory_DebugFree(__FILE__, __LINE__, p);
}

static uint32_t BuilderRelease(void* obj) {
  HttpBuilder* b = (HttpBuilder*)obj;
  const uint32_t left = cOOPBase_Release(obj);
  if (left != 0) return left;
  void* h;
  while ((h = Qorvq_pop(&b->headers)) != NULL) FreeMem(h);
  Qorvq_uninit(&b->headers);
  FreeMem(b->first);
  FreeMem(b->body);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, b);
  return 0;
}

static HttpBuilder* ToBuilder(lua_State* L, int index) {
  return (HttpBuilder*)ToObject(L, index, UP_BUILDER);
}

static int B_new(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) return 0;
  size_t len = 0;
  const char* first = lua_tolstring(L, 1, &len);
  if (len > BUFFER_MAX / 2) return 0;
  luacAdapter* box = NewBox(L, UP_BUILDER);
  HttpBuilder* b = (HttpBuilder*)ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *b);
  if (b == NULL) return 0;
  memset(b, 0, sizeof *b);
  b->first = (char*)ZarvoMemory_DebugAlloc(__FILE__, __LINE__, (uint32_t)len + 1);
  if (b->first == NULL) {
    FreeMem(b);
    return 0;
  }
  memcpy(b->first, first, len);
  b->first[len] = '\0';
  b->first_len = (uint32_t)len;
  cOOPBase_Init(&b->base, &b->itf, BuilderRelease, NULL);
  Qorvq_init(&b->headers);
  luacAdapter_Box(box, HTTP_CLASS, b);
  return 1;
}

static int BuildChunk(lua_State* L, int at) {
  const int type = lua_type(L, at);
  static const char kHex[] = "0123456789abcdef";
  const char* text = NULL;
  size_t len = 0;
  rbuffer* src = NULL;
  if (type == LUA_TSTRING) {
    text = lua_tolstring(L, at, &len);
  } else if (type == LUA_TNIL || type == LUA_TNONE) {
    len = 0;
  } else if ((src = luac_tobuffer(L, at)) != NULL) {
    len = rbuffer_datasize(src);
  } else {
    return 0;
  }
  char head[24];
  int h = (int)sizeof head;
  size_t v = len;
  head[--h] = '\n';
  head[--h] = '\r';
  do {
    head[--h] = kHex[v & 15u];
    v >>= 4;
  } while (v != 0);
  const size_t head_len = sizeof head - (size_t)h;
  const size_t total = head_len + len + 2;
  if (total > BUFFER_MAX) return 0;
  luacAdapter* box = NewBufferBox(L);
  rbuffer* out = rbuffer_new((uint32_t)total);
  if (out == NULL || rbuffer_spacesize(out) != total) {
    rbuffer_release(out);
    return 0;
  }
  rbuffer_write(out, head + h, (uint32_t)head_len);
  if (text != NULL) rbuffer_write(out, text, (uint32_t)len);
  if (src != NULL) {
    rbuffer_append(out, src);
    /* consumed: both parts of the ring */
    uint32_t n = 0;
    while (rbuffer_get_rptr(src, &n) != NULL && n != 0) rbuffer_readdone(src, n);
  }
  rbuffer_write(out, "\r\n", 2);
  return BoxBuffer(box, out);
}

static int B_build_a_chunk(lua_State* L) { return BuildChunk(L, 1); }
static int B_build_a_chunk_method(lua_State* L) {
  return BuildChunk(L, ToBuilder(L, 1) != NULL ? 2 : 1);
}

static int HasCrLf(const char* s, size_t n) {
  return memchr(s, '\r', n) != NULL || memchr(s, '\n', n) != NULL;
}

static int B_setheader(lua_State* L) {
  HttpBuilder* b = ToBuilder(L, 1);
  if (b == NULL) return 0;
  size_t nlen = 0, vlen = 0;
  const char* name = lua_isstring(L, 2) ? lua_tolstring(L, 2, &nlen) : "";
  const char* value = lua_isstring(L, 3) ? lua_tolstring(L, 3, &vlen) : "";
  /* CR or LF would end the header early and let the text inject headers or a body. */
  if (HasCrLf(name, nlen) || HasCrLf(value, vlen)) {
    lua_pushnil(L);
    lua_pushliteral(L, "CR or LF in a header");
    return 2;
  }
  BuilderHeader* h = (BuilderHeader*)ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *h);
  if (h == NULL) return 0;
  memset(h, 0, sizeof *h);
  AppendCut(h->name, &h->name_len, NAME_MAX_LEN, name, nlen);
  AppendCut(h->value, &h->value_len, VALUE_MAX_LEN, value, vlen);
  if (Qorvq_push(&b->headers, h) != 0) FreeMem(h);
  return 0;
}

static int B_setbody(lua_State* L) {
  HttpBuilder* b = ToBuilder(L, 1);
  if (b == NULL) return 0;
  uint8_t* body = NULL;
  uint32_t total = 0;
  if (lua_type(L, 2) == LUA_TSTRING) {
    size_t len = 0;
    const char* text = lua_tolstring(L, 2, &len);
    if (len == 0 || len > BUFFER_MAX) return 0;
    body = (uint8_t*)ZarvoMemory_DebugAlloc(__FILE__, __LINE__, (uint32_t)len);
    if (body == NULL) return 0;
    memcpy(body, text, len);
    total = (uint32_t)len;
  } else {
    rbuffer* src = luac_tobuffer(L, 2);
    int failed = 0;
    if (src == NULL) return 0;
    body = (uint8_t*)luac_buffer_copy(src, &total, &failed); /* NULL for an empty buffer */
    if (failed) return 0;
  }
  FreeMem(b->body);
  b->body = body;
  b->body_len = total;
  return 0;
}

static int B_build(lua_State* L) {
  HttpBuilder* b = ToBuilder(L, 1);
  if (b == NULL) return 0;
  /* An empty first line leaves out the whole head; it is consumed like any first line. */
  const int empty = b->first != NULL && b->first_len == 0;
  uint64_t total = 0;
  if (b->first != NULL && b->first_len != 0) total += (uint64_t)b->first_len + 2;
  if (!empty) {
    for (Qorvlist_node* n = Qorvlist_peek_front(&b->headers.items); n != NULL;
         n = Qorvlist_peek_next(&b->headers.items, n)) {
      const BuilderHeader* h = (const BuilderHeader*)Qorvlist_node_get(n);
      total += (uint64_t)h->name_len + 2 + h->value_len + 2;
    }
    total += 2;
  }
  total += b->body_len;
  if (total == 0 || total > BUFFER_MAX) return 0;
  luacAdapter* box = NewBufferBox(L);
  rbuffer* out = rbuffer_new((uint32_t)total);
  if (out == NULL || rbuffer_spacesize(out) != total) {
    rbuffer_release(out);
    return 0;
  }
  if (b->first != NULL) {
    if (b->first_len != 0) {
      rbuffer_write(out, b->first, b->first_len);
      rbuffer_write(out, "\r\n", 2);
    }
    FreeMem(b->first);
    b->first = NULL;
  }
  if (!empty) {
    BuilderHeader* h;
    while ((h = (BuilderHeader*)Qorvq_pop(&b->headers)) != NULL) {
      rbuffer_write(out, h->name, h->name_len);
      rbuffer_write(out, ": ", 2);
      rbuffer_write(out, h->value, h->value_len);
      rbuffer_write(out, "\r\n", 2);
      FreeMem(h);
    }
    rbuffer_write(out, "\r\n", 2);
  }
  if (b->body != NULL) {
    rbuffer_write(out, b->body, b->body_len);
    FreeMem(b->body);
    b->body = NULL;
    b->body_len = 0;
  }
  return BoxBuffer(box, out);
}

static int B_release(lua_State* L) { return ReleaseBox(L, UP_BUILDER); }
static int B_gc(lua_State* L) {
  CollectBox(L, UP_BUILDER);
  return 0;
}

static const luaL_Reg kBuilderMethods[] = {
    {"build_a_chunk", B_build_a_chunk_method},
    {"setheader", B_setheader},
    {"setbody", B_setbody},
    {"build", B_build},
    {"release", B_release},
    {"__gc", B_gc},
    {NULL, NULL},
};

static const luaL_Reg kBuilderModule[] = {
    {"new", B_new}, {"build_a_chunk", B_build_a_chunk}, {NULL, NULL}};

/* ---- module tables ---- */

/* luaL_newmetatable with room made at once for the methods: the lookups of "__index" and of a
 * method, on every method call, then rarely share a slot of the table's hash. */
static int NewMetatable(lua_State* L, const char* name) {
  luaL_getmetatable(L, name);
  if (!lua_isnil(L, -1)) return 0;
  lua_pop(L, 1);
  lua_createtable(L, 0, 32);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, name);
  return 1;
}

/* The state closes: its objects keep the account while they live. */
static int LastParserGc(lua_State* L) {
  LastParser* last = (LastParser*)lua_touserdata(L, 1);
  if (last != NULL) {
    HeldUnref(last->account);
    last->account = NULL;
  }
  return 0;
}

/* Makes the three metatables (each its own __index) and their released twins when missing and
 * pushes a module table with funcs; every function gets the upvalues above. */
static int OpenModule(lua_State* L, const luaL_Reg* funcs) {
  static const char* const kNames[META_COUNT] = {PARSER_META, MESSAGE_META, BUILDER_META};
  static const char* const kReleasedNames[META_COUNT] = {
      PARSER_META "_released", MESSAGE_META "_released", BUILDER_META "_released"};
  static const luaL_Reg* const kMethods[META_COUNT] = {kParserMethods, kMessageMethods,
                                                       kBuilderMethods};
  static const char kLastParserKey = 0;
  int fresh[META_COUNT];
  for (int i = 0; i < META_COUNT; ++i) fresh[i] = NewMetatable(L, kNames[i]);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLastParserKey);
  if (lua_type(L, -1) != LUA_TUSERDATA) {
    lua_pop(L, 1);
    LastParser* last = (LastParser*)lua_newuserdata(L, sizeof(LastParser));
    last->box = NULL;
    last->account = NULL;
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, LastParserGc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    last->account = HeldNew(); /* none when memory runs out: nothing is counted */
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kLastParserKey);
  }
  for (int i = 0; i < META_COUNT; ++i) luaL_newmetatable(L, kReleasedNames[i]);
  luaL_newmetatable(L, RBUFFER_META); /* filled by the rbuffer module, opened before or after */
  luac_pushboxmark(L);
  const int first = lua_gettop(L) - UP_COUNT + 1;
  for (int i = 0; i < META_COUNT; ++i) {
    if (!fresh[i]) continue;
    lua_pushvalue(L, first + i);
    for (int k = 0; k < UP_COUNT; ++k) lua_pushvalue(L, first + k);
    luaL_setfuncs(L, kMethods[i], UP_COUNT);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    luac_fillreleasedmeta(L, first + UP_RELEASED - 1 + i, -1);
    lua_pop(L, 1);
  }
  lua_newtable(L);
  for (int k = 0; k < UP_COUNT; ++k) lua_pushvalue(L, first + k);
  luaL_setfuncs(L, funcs, UP_COUNT);
  lua_replace(L, first);
  lua_settop(L, first);
  return 1;
}

static const luaL_Reg kNoFunctions[] = {{NULL, NULL}};

int luaopen_http_parser(lua_State* L) { return OpenModule(L, kParserModule); }
int luaopen_http_response_message(lua_State* L) { return OpenModule(L, kNoFunctions); }
int luaopen_http_builder(lua_State* L) { return OpenModule(L, kBuilderModule); }

int luac_loadhttpstack(lua_State* L) {
  if (L == NULL) return 0;
  luaL_requiref(L, "http_builder", luaopen_http_builder, 1);
  luaL_requiref(L, "http_parser", luaopen_http_parser, 1);
  luaL_requiref(L, "http_response_message", luaopen_http_response_message, 1);
  lua_pop(L, 3);
  return 0;
}
