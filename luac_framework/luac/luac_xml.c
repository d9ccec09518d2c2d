#include "luac_framework/luac/luac_xml.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

/* ---- tokenizer ---- */

struct Tokenizer {
  const char* s;
  size_t size;
  size_t i;
  int in_tag;
  const char* pending; /* returned by the next call when no characters are collected */
  size_t pending_len;
  char* token; /* owned; always NUL-terminated */
  size_t token_len;
  size_t token_cap;
};

Tokenizer* Tokenizer_new(const char* text, size_t size) {
  Tokenizer* t = (Tokenizer*)calloc(1, sizeof *t);
  if (t == NULL) return NULL;
  t->token = (char*)malloc(16);
  if (t->token == NULL) {
    free(t);
    return NULL;
  }
  t->token[0] = '\0';
  t->token_cap = 16;
  t->s = text;
  t->size = text != NULL ? size : 0;
  return t;
}

void Tokenizer_delete(Tokenizer* t) {
  if (t == NULL) return;
  free(t->token);
  free(t);
}

/* 0 when memory runs out (the token then stays as it was). */
static int Append(Tokenizer* t, const char* p, size_t n) {
  if (t->token_len + n + 1 > t->token_cap) {
    size_t cap = t->token_cap;
    while (t->token_len + n + 1 > cap) cap *= 2;
    char* grown = (char*)realloc(t->token, cap);
    if (grown == NULL) return 0;
    t->token = grown;
    t->token_cap = cap;
  }
  memcpy(t->token + t->token_len, p, n);
  t->token_len += n;
  t->token[t->token_len] = '\0';
  return 1;
}

static int IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* Trims trailing white space; 1 when a token is left to return. */
static int Finish(Tokenizer* t) {
  while (t->token_len != 0 && IsSpace(t->token[t->token_len - 1])) --t->token_len;
  t->token[t->token_len] = '\0';
  return t->token_len != 0;
}

static int StartsWith(const Tokenizer* t, const char* what) {
  const size_t n = strlen(what);
  return t->size - t->i >= n && memcmp(t->s + t->i, what, n) == 0;
}

/* Position just past the next occurrence of what at or after from, or the end of the input. */
static size_t SkipPast(const Tokenizer* t, size_t from, const char* what, size_t* found) {
  const size_t n = strlen(what);
  for (size_t j = from; j + n <= t->size; ++j) {
    if (memcmp(t->s + j, what, n) == 0) {
      if (found != NULL) *found = j;
      return j + n;
    }
  }
  if (found != NULL) *found = t->size;
  return t->size;
}

static void Pend(Tokenizer* t, const char* p, size_t n) {
  t->pending = p;
  t->pending_len = n;
}

const char* Tokenizer_next(Tokenizer* t) {
  if (t == NULL) return NULL;
  t->token_len = 0;
  t->token[0] = '\0';
  char quote = 0;
  for (;;) {
    if (t->token_len == 0 && t->pending != NULL) {
      const char* p = t->pending;
      const size_t n = t->pending_len;
      t->pending = NULL;
      if (!Append(t, p, n)) return NULL;
      return t->token;
    }
    if (t->i >= t->size) return Finish(t) ? t->token : NULL;
    const char c = t->s[t->i];
    if (IsSpace(c)) {
      ++t->i;
      if (t->in_tag && quote == 0) {
        if (Finish(t)) return t->token;
      } else if (t->token_len != 0 && !Append(t, &c, 1)) {
        return NULL;
      }
      continue;
    }
    if ((c == '"' || c == '\'') && t->in_tag) {
      if (quote == 0) {
        quote = c;
      } else if (quote == c) {
        quote = 0;
      }
      ++t->i;
      if (!Append(t, &c, 1)) return NULL;
      continue;
    }
    if (c == '/' && t->in_tag && quote == 0) {
      if (t->i + 1 < t->size && t->s[t->i + 1] == '>') {
        t->in_tag = 0;
        Pend(t, XML_TOKEN_END, 1);
        t->i += 2;
      } else {
        ++t->i;
        if (!Append(t, &c, 1)) return NULL;
      }
      if (Finish(t)) return t->token;
      continue;
    }
    if (c == '<' && quote == 0) {
      if (StartsWith(t, "<!--") && t->i + 4 < t->size) {
        t->i = SkipPast(t, t->i + 4, "-->", NULL);
        continue;
      }
      if (StartsWith(t, "<![CDATA[") && t->i + 9 < t->size) {
        size_t end = 0;
        const size_t from = t->i + 9;
        t->i = SkipPast(t, from, "]]>", &end);
        if (end == from) continue; /* an empty section: nothing to report */
        Pend(t, t->s + from, end - from);
        if (Finish(t)) return t->token;
        continue;
      }
      if (t->i + 1 < t->size && (t->s[t->i + 1] == '!' || t->s[t->i + 1] == '?')) {
        t->i = SkipPast(t, t->i + 1, ">", NULL);
        continue;
      }
      if (!t->in_tag) {
        if (t->i + 1 < t->size && t->s[t->i + 1] == '/') {
          Pend(t, XML_TOKEN_END, 1);
          t->i = SkipPast(t, t->i + 1, ">", NULL);
        } else {
          t->in_tag = 1;
          Pend(t, XML_TOKEN_START, 1);
          ++t->i;
        }
        if (Finish(t)) return t->token;
        continue;
      }
      ++t->i;
      if (!Append(t, &c, 1)) return NULL;
      continue;
    }
    if (c == '>' && t->in_tag && quote == 0) {
      t->in_tag = 0;
      Pend(t, XML_TOKEN_TAGEND, 1);
      ++t->i;
      if (Finish(t)) return t->token;
      continue;
    }
    ++t->i;
    if (!Append(t, &c, 1)) return NULL;
  }
}

/* ---- the code table ---- */

/* One code: its two texts in one block (decoded, NUL, encoded, NUL). */
typedef struct CodePair {
  char* decoded;
  size_t decoded_len;
  char* encoded;
  size_t encoded_len;
} CodePair;

/* An automaton over the codes of one side (decoded texts for encode, encoded texts for decode): a
 * byte trie with failure links, so that one pass over a text finds every code that occurs in it,
 * in time linear in the text and the matches, whatever the codes' lengths. Nodes are numbers (0
 * the root); a node's children are a list (first child, next sibling), the root's a table. The
 * failure links are made again before a pass that follows a registration. About 21 bytes a
 * node, one node a code byte. */
typedef struct Automaton {
  uint32_t* child;     /* first child, 0 none */
  uint32_t* sibling;   /* next child of the same parent, 0 none */
  unsigned char* byte; /* the byte of the edge into the node */
  uint32_t* term;      /* the pair's index + 1 whose text ends here, 0 none */
  uint32_t* fail;      /* the node of the longest proper suffix */
  uint32_t* out;       /* the first node on the failure chain (the node itself first) where a
                          text ends, 0 none */
  uint32_t nodes;
  uint32_t cap;
  uint32_t root[256];
  size_t longest; /* the longest text */
  int stale;      /* failure links to be made */
} Automaton;

static pthread_mutex_t g_codes_lock = PTHREAD_MUTEX_INITIALIZER;
static CodePair* g_codes;
static size_t g_codes_count;
static size_t g_codes_cap;
static size_t g_codes_bytes;   /* the codes' texts, both sides */
static Automaton g_by_decoded; /* encode's: decoded texts, each once */
static Automaton g_by_encoded; /* decode's: encoded texts, the last registered of equal ones */
static int g_empty_decoded;    /* an empty decoded text is registered (it matches nothing) */

static void AutomatonFree(Automaton* a) {
  free(a->child);
  free(a->sibling);
  free(a->byte);
  free(a->term);
  free(a->fail);
  free(a->out);
  memset(a, 0, sizeof *a);
}

static uint32_t Goto(const Automaton* a, uint32_t node, unsigned char byte) {
  if (node == 0) return a->root[byte];
  for (uint32_t c = a->child[node]; c != 0; c = a->sibling[c]) {
    if (a->byte[c] == byte) return c;
  }
  return 0;
}

#define GROW(field, cap)                                                \
  do {                                                                  \
    void* grown_ = realloc(a->field, (size_t)(cap) * sizeof *a->field); \
    if (grown_ == NULL) return 0;                                       \
    a->field = grown_;                                                  \
  } while (0)

/* Room for one more node (node 0, the root, made first); 0 when memory runs out. */
static int Reserve(Automaton* a) {
  if (a->nodes < a->cap) return 1;
  if (a->cap > UINT32_MAX / 2) return 0;
  const uint32_t cap = a->cap != 0 ? a->cap * 2 : 64;
  GROW(child, cap);
  GROW(sibling, cap);
  GROW(byte, cap);
  GROW(term, cap);
  GROW(fail, cap);
  GROW(out, cap);
  a->cap = cap;
  if (a->nodes == 0) {
    a->child[0] = a->sibling[0] = a->term[0] = a->fail[0] = a->out[0] = 0;
    a->byte[0] = 0;
    a->nodes = 1;
  }
  return 1;
}

/* The node where text ends, made as needed; 0 when memory runs out (text is not empty). */
static uint32_t AutomatonPath(Automaton* a, const char* text, size_t n) {
  if (!Reserve(a)) return 0;
  uint32_t node = 0;
  for (size_t k = 0; k < n; ++k) {
    const unsigned char b = (unsigned char)text[k];
    uint32_t next = Goto(a, node, b);
    if (next == 0) {
      if (!Reserve(a)) return 0;
      next = a->nodes++;
      a->child[next] = a->term[next] = a->fail[next] = a->out[next] = 0;
      a->byte[next] = b;
      if (node == 0) {
        a->sibling[next] = 0;
        a->root[b] = next;
      } else {
        a->sibling[next] = a->child[node];
        a->child[node] = next;
      }
      a->stale = 1;
    }
    node = next;
  }
  if (n > a->longest) a->longest = n;
  return node;
}

/* The node where text ends, or 0 when there is none (text is not empty). */
static uint32_t AutomatonFind(const Automaton* a, const char* text, size_t n) {
  if (a->nodes == 0) return 0;
  uint32_t node = 0;
  for (size_t k = 0; k < n; ++k) {
    if ((node = Goto(a, node, (unsigned char)text[k])) == 0) return 0;
  }
  return node;
}

/* Makes the failure links, breadth first; 0 when memory runs out (the automaton stays stale). */
static int AutomatonLink(Automaton* a) {
  if (!a->stale) return 1;
  uint32_t* queue = (uint32_t*)malloc((size_t)a->nodes * sizeof *queue);
  if (queue == NULL) return 0;
  uint32_t head = 0, tail = 0;
  for (int b = 0; b < 256; ++b) {
    const uint32_t v = a->root[b];
    if (v == 0) continue;
    a->fail[v] = 0;
    a->out[v] = a->term[v] != 0 ? v : 0;
    queue[tail++] = v;
  }
  while (head < tail) {
    const uint32_t u = queue[head++];
    for (uint32_t v = a->child[u]; v != 0; v = a->sibling[v]) {
      const unsigned char b = a->byte[v];
      uint32_t f = a->fail[u];
      uint32_t to;
      while ((to = Goto(a, f, b)) == 0 && f != 0) f = a->fail[f];
      a->fail[v] = to;
      a->out[v] = a->term[v] != 0 ? v : a->out[to];
      queue[tail++] = v;
    }
  }
  free(queue);
  a->stale = 0;
  return 1;
}

/* A growing output text (system allocator). */
typedef struct Text {
  char* p;
  size_t len;
  size_t cap;
  int failed;
} Text;

static int TextReserve(Text* t, size_t more) {
  if (t->failed) return 0;
  if (t->len + more + 1 <= t->cap) return 1;
  size_t cap = t->cap != 0 ? t->cap : 64;
  while (t->len + more + 1 > cap) cap *= 2;
  char* grown = (char*)realloc(t->p, cap);
  if (grown == NULL) {
    t->failed = 1;
    return 0;
  }
  t->p = grown;
  t->cap = cap;
  return 1;
}

static void TextAdd(Text* t, const char* p, size_t n) {
  if (!TextReserve(t, n)) return;
  memcpy(t->p + t->len, p, n);
  t->len += n;
  t->p[t->len] = '\0';
}

static inline void TextPut(Text* t, char c) {
  if (t->len + 2 > t->cap && !TextReserve(t, 1)) return;
  t->p[t->len++] = c;
  t->p[t->len] = '\0';
}

static int IsDigit(char c) { return c >= '0' && c <= '9'; }

/* Writes bytes from 128 to 255 as "&#ddd;". */
static void PutEscaped(Text* t, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = (unsigned char)p[i];
    if (c < 128) {
      TextPut(t, (char)c);
      continue;
    }
    const char ent[6] = {
        '&', '#', (char)('0' + c / 100), (char)('0' + c / 10 % 10), (char)('0' + c % 10), ';'};
    TextAdd(t, ent, sizeof ent);
  }
}

/* The codes of one side applied in one pass over text (n bytes), into out: at each place where
 * codes begin, the first registered (lowest) or the last registered (highest) of them is
 * replaced by its other text and the pass goes on behind it; elsewhere the byte stays. Encoding
 * writes bytes from 128 up as "&#ddd;". The automaton reports each code where it ends; the place
 * where it begins is decided once no longer code can begin there, so a ring of the longest
 * code's length holds the choices still open. Under the codes' lock; 0 when memory runs out. */
static int Apply(Automaton* a, int lowest, int encoding, const char* text, size_t n, Text* out) {
  if (!AutomatonLink(a)) return 0;
  const size_t longest = a->longest;
  const size_t ring_len = (longest < n ? longest : n) + 1;
  uint32_t* ring = (uint32_t*)calloc(ring_len, sizeof *ring); /* pair + 1 beginning there */
  if (ring == NULL) return 0;
  size_t emit = 0; /* the next place to decide */
  uint32_t state = 0;
  for (size_t j = 0; j <= n; ++j) {
    if (j < n) {
      const unsigned char b = (unsigned char)text[j];
      uint32_t to;
      while ((to = Goto(a, state, b)) == 0 && state != 0) state = a->fail[state];
      state = to;
      for (uint32_t v = a->out[state]; v != 0; v = a->out[a->fail[v]]) {
        const uint32_t pair = a->term[v] - 1;
        const CodePair* c = &g_codes[pair];
        const size_t len = lowest ? c->decoded_len : c->encoded_len;
        if (j + 1 < emit + len) continue; /* it begins before the place to decide */
        uint32_t* slot = &ring[(j + 1 - len) % ring_len];
        if (*slot == 0 || (lowest ? pair + 1 < *slot : pair + 1 > *slot)) *slot = pair + 1;
      }
    }
    /* Decide the places that no code still open can begin at (all of them at the end). */
    while (emit < n && (j == n || emit + longest <= j + 1)) {
      uint32_t* slot = &ring[emit % ring_len];
      if (*slot == 0) {
        if (encoding)
          PutEscaped(out, text + emit, 1);
        else
          TextPut(out, text[emit]);
        ++emit;
        continue;
      }
      const CodePair* c = &g_codes[*slot - 1];
      const size_t len = lowest ? c->decoded_len : c->encoded_len;
      if (encoding)
        PutEscaped(out, c->encoded, c->encoded_len);
      else
        TextAdd(out, c->decoded, c->decoded_len);
      for (size_t q = emit; q < emit + len; ++q) ring[q % ring_len] = 0;
      emit += len;
    }
  }
  free(ring);
  return !out->failed;
}

/* "&#ddd;" to the byte of that value (mod 256), then, in one pass over that, the registered
 * codes (where several match at one place, the last registered wins). A malformed "&#" is kept
 * as it stands. */
static Text Decode(const char* s, size_t n) {
  Text num = {0};
  TextReserve(&num, n);
  TextAdd(&num, "", 0);
  size_t i = 0;
  while (i < n) {
    if (s[i] == '&' && n - i >= 6 && s[i + 1] == '#' && IsDigit(s[i + 2]) && IsDigit(s[i + 3]) &&
        IsDigit(s[i + 4]) && s[i + 5] == ';') {
      const int v = (s[i + 2] - '0') * 100 + (s[i + 3] - '0') * 10 + (s[i + 4] - '0');
      TextPut(&num, (char)(unsigned char)(v % 256));
      i += 6;
    } else {
      TextPut(&num, s[i]);
      ++i;
    }
  }
  pthread_mutex_lock(&g_codes_lock);
  if (num.failed || g_by_encoded.longest == 0) {
    pthread_mutex_unlock(&g_codes_lock);
    return num;
  }
  Text out = {0};
  TextReserve(&out, num.len);
  TextAdd(&out, "", 0);
  if (!Apply(&g_by_encoded, 0, 0, num.p, num.len, &out)) out.failed = 1;
  pthread_mutex_unlock(&g_codes_lock);
  free(num.p);
  return out;
}

/* ---- eval ---- */

typedef struct EvalJob {
  Tokenizer* tok;
  int too_deep;
} EvalJob;

static void PushDecoded(lua_State* L, const char* s, size_t n) {
  Text t = Decode(s, n);
  if (t.failed) {
    free(t.p);
    luaL_error(L, "LuaXml ERROR: out of memory");
  }
  lua_pushlstring(L, t.p, t.len);
  free(t.p);
}

/* Runs protected: stack 1 the job (light userdata), 2 the element metatable, then the open
 * elements; the root is returned. */
static int EvalBody(lua_State* L) {
  EvalJob* job = (EvalJob*)lua_touserdata(L, 1);
  lua_settop(L, 1);
  lua_newtable(L); /* 2: element metatable */
  lua_getglobal(L, "xml");
  lua_setfield(L, 2, "__index");
  lua_getglobal(L, "xml");
  if (lua_type(L, -1) == LUA_TTABLE) {
    lua_getfield(L, -1, "str");
    lua_setfield(L, 2, "__tostring");
  }
  lua_pop(L, 1);
  const int base = 2;
  int have_root = 0;
  const char* token;
  while ((token = Tokenizer_next(job->tok)) != NULL) {
    const int open = lua_gettop(L) - base;
    if (strcmp(token, XML_TOKEN_START) == 0) {
      if (open >= XML_MAX_DEPTH) {
        job->too_deep = 1;
        return 0;
      }
      if (open == 0 && have_root) break;
      if (!lua_checkstack(L, 4)) {
        job->too_deep = 1;
        return 0;
      }
      lua_newtable(L);
      lua_pushvalue(L, 2);
      lua_setmetatable(L, -2);
      if (open > 0) {
        lua_pushvalue(L, -1);
        lua_rawseti(L, -3, (int)lua_rawlen(L, -3) + 1);
      } else {
        have_root = 1;
        lua_pushvalue(L, -1);
        lua_replace(L, 1); /* the root, kept at 1 once the job is no longer needed */
      }
      token = Tokenizer_next(job->tok);
      if (token == NULL) break;
      lua_pushstring(L, token);
      lua_rawseti(L, -2, 0);
      int closed = 0;
      while ((token = Tokenizer_next(job->tok)) != NULL) {
        if (strcmp(token, XML_TOKEN_TAGEND) == 0) break;
        if (strcmp(token, XML_TOKEN_END) == 0) {
          closed = 1;
          break;
        }
        const char* eq = strchr(token, '=');
        if (eq == NULL) continue;
        const size_t len = strlen(token);
        const size_t name_len = (size_t)(eq - token);
        const size_t from = name_len + 2;
        lua_pushlstring(L, token, name_len);
        if (len >= from + 1) {
          PushDecoded(L, token + from, len - from - 1);
        } else {
          lua_pushliteral(L, "");
        }
        lua_rawset(L, -3);
      }
      if (closed || token == NULL) {
        lua_pop(L, 1);
        if (lua_gettop(L) == base) break; /* the root closed */
      }
      if (token == NULL) break;
    } else if (strcmp(token, XML_TOKEN_END) == 0) {
      if (open == 0) continue;
      lua_pop(L, 1);
      if (open == 1) break;
    } else if (open > 0) {
      PushDecoded(L, token, strlen(token));
      lua_rawseti(L, -2, (int)lua_rawlen(L, -2) + 1);
    }
  }
  if (!have_root) return 0;
  lua_pushvalue(L, 1);
  return 1;
}

/* Evaluates text (taken over: freed on every path) and pushes the root, or nothing. */
static int EvalText(lua_State* L, char* owned, size_t size) {
  EvalJob job = {Tokenizer_new(owned, size), 0};
  if (job.tok == NULL) {
    free(owned);
    return luaL_error(L, "LuaXml ERROR: out of memory");
  }
  lua_settop(L, 0);
  lua_pushcfunction(L, EvalBody);
  lua_pushlightuserdata(L, &job);
  const int rc = lua_pcall(L, 1, 1, 0);
  Tokenizer_delete(job.tok);
  free(owned);
  if (rc != LUA_OK) return lua_error(L);
  if (job.too_deep || lua_isnil(L, -1)) return 0;
  return 1;
}

static int Xml_eval(lua_State* L) {
  if (lua_type(L, 1) == LUA_TLIGHTUSERDATA) {
    char* owned = (char*)lua_touserdata(L, 1);
    if (owned == NULL) return 0;
    return EvalText(L, owned, strlen(owned));
  }
  size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  char* copy = (char*)malloc(len + 1);
  if (copy == NULL) return luaL_error(L, "LuaXml ERROR: out of memory");
  memcpy(copy, s, len);
  copy[len] = '\0';
  return EvalText(L, copy, len);
}

static int Xml_load(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  FILE* f = fopen(path, "rb");
  if (f == NULL) return luaL_error(L, "LuaXml ERROR: \"%s\" file error or file not found!", path);
  Text t = {0};
  TextAdd(&t, "", 0);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) != 0) TextAdd(&t, chunk, n);
  fclose(f);
  if (t.failed) {
    free(t.p);
    return luaL_error(L, "LuaXml ERROR: out of memory");
  }
  return EvalText(L, t.p, t.len);
}

/* One pass: a registered decoded text becomes its encoded text (where several match at one
 * place, the first registered wins), and every byte from 128 to 255, of the text or of an
 * encoded text, becomes "&#ddd;". */
static int Xml_encode(lua_State* L) {
  if (lua_gettop(L) != 1) return 0;
  size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  Text out = {0};
  TextReserve(&out, len);
  TextAdd(&out, "", 0);
  pthread_mutex_lock(&g_codes_lock);
  if (g_by_decoded.longest == 0)
    PutEscaped(&out, s, len);
  else if (!Apply(&g_by_decoded, 1, 1, s, len, &out))
    out.failed = 1;
  pthread_mutex_unlock(&g_codes_lock);
  if (out.failed) {
    free(out.p);
    return luaL_error(L, "LuaXml ERROR: out of memory");
  }
  lua_pushlstring(L, out.p, out.len);
  free(out.p);
  return 1;
}

static int Xml_registerCode(lua_State* L) {
  size_t dlen = 0, elen = 0;
  const char* decoded = luaL_checklstring(L, 1, &dlen);
  const char* encoded = luaL_checklstring(L, 2, &elen);
  pthread_mutex_lock(&g_codes_lock);
  const uint32_t found = dlen != 0 ? AutomatonFind(&g_by_decoded, decoded, dlen) : 0;
  const int exists = dlen == 0 ? g_empty_decoded : found != 0 && g_by_decoded.term[found] != 0;
  if (exists) {
    pthread_mutex_unlock(&g_codes_lock);
    return luaL_error(L, "LuaXml ERROR: code already exists.");
  }
  if (g_codes_count >= XML_MAX_CODES) {
    pthread_mutex_unlock(&g_codes_lock);
    return luaL_error(L, "LuaXml ERROR: too many codes (at most %d).", (int)XML_MAX_CODES);
  }
  if (dlen > XML_MAX_CODE_BYTES || elen > XML_MAX_CODE_BYTES - dlen ||
      g_codes_bytes > XML_MAX_CODE_BYTES - dlen - elen) {
    pthread_mutex_unlock(&g_codes_lock);
    return luaL_error(L, "LuaXml ERROR: too many code bytes (at most %d).",
                      (int)XML_MAX_CODE_BYTES);
  }
  int ok = 1;
  if (g_codes_count == g_codes_cap) {
    const size_t cap = g_codes_cap != 0 ? g_codes_cap * 2 : 8;
    CodePair* grown = (CodePair*)realloc(g_codes, cap * sizeof *grown);
    if (grown == NULL) {
      ok = 0;
    } else {
      g_codes = grown;
      g_codes_cap = cap;
    }
  }
  CodePair pair = {NULL, dlen, NULL, elen};
  if (ok) {
    pair.decoded = (char*)malloc(dlen + elen + 2);
    ok = pair.decoded != NULL;
  }
  if (ok) {
    memcpy(pair.decoded, decoded, dlen);
    pair.decoded[dlen] = '\0';
    pair.encoded = pair.decoded + dlen + 1;
    memcpy(pair.encoded, encoded, elen);
    pair.encoded[elen] = '\0';
  }
  /* Both paths are made before either is marked, so that a failure leaves no half entry (a
   * path without a mark matches nothing). */
  const uint32_t dnode = ok && dlen != 0 ? AutomatonPath(&g_by_decoded, decoded, dlen) : 0;
  const uint32_t enode = ok && elen != 0 ? AutomatonPath(&g_by_encoded, encoded, elen) : 0;
  if (ok && ((dlen != 0 && dnode == 0) || (elen != 0 && enode == 0))) ok = 0;
  if (ok) {
    const uint32_t mark = (uint32_t)g_codes_count + 1;
    if (dlen != 0)
      g_by_decoded.term[dnode] = mark;
    else
      g_empty_decoded = 1;
    if (elen != 0) g_by_encoded.term[enode] = mark; /* the last registered wins */
    g_by_decoded.stale = g_by_encoded.stale = 1;
    g_codes[g_codes_count++] = pair;
    g_codes_bytes += dlen + elen;
  } else {
    free(pair.decoded);
  }
  pthread_mutex_unlock(&g_codes_lock);
  if (!ok) return luaL_error(L, "LuaXml ERROR: out of memory");
  return 0;
}

void luac_xml_clearcodes(void) {
  pthread_mutex_lock(&g_codes_lock);
  for (size_t i = 0; i < g_codes_count; ++i) free(g_codes[i].decoded);
  free(g_codes);
  g_codes = NULL;
  g_codes_count = g_codes_cap = g_codes_bytes = 0;
  AutomatonFree(&g_by_decoded);
  AutomatonFree(&g_by_encoded);
  g_empty_decoded = 0;
  pthread_mutex_unlock(&g_codes_lock);
}

static const luaL_Reg kXml[] = {
    {"load", Xml_load},     {"eval", Xml_eval},
    {"encode", Xml_encode}, {"registerCode", Xml_registerCode},
    {NULL, NULL},
};

int luaopen_LuaXML_lib(lua_State* L) {
  lua_getglobal(L, "xml");
  if (lua_type(L, -1) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "xml");
  }
  luaL_setfuncs(L, kXml, 0);
  return 1;
}
