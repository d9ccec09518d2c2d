/*
 * Converts text between character sets through iconv, for native callers and for Lua scripts. The
 * native functions size one buffer up front and make a single pass through Convert, so they give
 * either the whole result or NULL. A script first opens a converter, whose descriptor lives in a
 * reference-counted object held by an adapter box. Each script conversion then loops over a
 * scratch block and returns the text converted so far even when an error stops it. Closing or
 * collecting the box releases its object.
 */
#include "luac_framework/luac/luac_iconv.h"

#include <errno.h>
#include <iconv.h>
#include <pthread.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/luac/luac.h"
#include "luac_framework/luac/luac_adapter.h"

/* The C library's iconv under the names the framework uses. */
#define libiconv_open iconv_open
#define libiconv iconv
#define libiconv_close iconv_close
typedef iconv_t libiconv_t;

#define ICONV_META "libiconv_meta"

/* ---- native conversions ---- */

uint32_t get_wcs_len(const uint16_t* text) {
  if (text == NULL) return 0;
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  /* Bytes, not units: the units of "ab" before the 0 give n = 2 and a result of 4. */
  return n * 2;
}

/* Clears *outLen and *err before any check, so they are defined on each return. The last reserve
   bytes of the zeroed buffer are withheld from iconv: "abc" to UTF-16LE has out_cap 8 and reserve
   2, iconv may fill 6 bytes, and bytes 6 and 7 stay 0 as the terminator. */
static void* Convert(const char* in, size_t in_len, size_t out_cap, size_t reserve,
                     const char* from, const char* to, uint32_t* outLen, int* err) {
  if (outLen != NULL) *outLen = 0;
  if (err != NULL) *err = 0;
  if (in == NULL || from == NULL || to == NULL) return NULL;
  libiconv_t cd = libiconv_open(to, from);
  if (cd == (libiconv_t)-1) {
    if (err != NULL) *err = errno;
    return NULL;
  }
  /* The allocator takes a 32-bit size; without this test the cast could yield a block smaller than
     out_cap, and the memset would run past it. */
  char* out = out_cap <= UINT32_MAX ? (char*)ZarvoMemory_Alloc((uint32_t)out_cap) : NULL;
  if (out == NULL) {
    libiconv_close(cd);
    if (err != NULL) *err = LUAC_ICONV_NOMEM;
    return NULL;
  }
  memset(out, 0, out_cap);
  char* src = (char*)in;
  size_t src_left = in_len;
  char* dst = out;
  /* The last unit (or byte) stays zero: the terminator. */
  size_t dst_left = out_cap - reserve;
  const size_t rc = libiconv(cd, &src, &src_left, &dst, &dst_left);
  /* Saved at once, because the close and free calls below may change errno. */
  const int saved = errno;
  /* The call without input writes a stateful target's closing sequence, so *outLen counts it too. */
  if (rc != (size_t)-1) libiconv(cd, NULL, NULL, &dst, &dst_left);
  libiconv_close(cd);
  if (rc == (size_t)-1) {
    ZarvoMemory_Free(out);
    if (err != NULL) *err = saved;
    return NULL;
  }
  if (outLen != NULL) *outLen = (uint32_t)(dst - out);
  return out;
}

void* mbs2wcs(const char* text, const char* from, const char* to, uint32_t* outLen, int* err) {
  /* Convert still runs for a NULL text, so that it clears the outputs and returns NULL. */
  if (text == NULL) return Convert(NULL, 0, 0, 0, from, to, outLen, err);
  const size_t len = strlen(text);
  return Convert(text, len, len * 2 + 2, 2, from, to, outLen, err);
}

void* wcs2mbs(const uint16_t* text, const char* from, const char* to, uint32_t* outLen, int* err) {
  const uint32_t len = get_wcs_len(text);
  if (text == NULL) return Convert(NULL, 0, 0, 0, from, to, outLen, err);
  return Convert((const char*)text, len, (size_t)len * 2 + 1, 1, from, to, outLen, err);
}

/* ---- the script module ---- */

typedef struct Converter {
  cOOPBase base;
  cOOPInterface itf;
  libiconv_t cd;
} Converter;

/* The descriptor is closed only when the last reference goes; until then the remaining count is
   returned. */
static uint32_t ConverterRelease(void* obj) {
  Converter* c = (Converter*)obj;
  const uint32_t left = cOOPBase_Release(obj);
  if (left != 0) return left;
  libiconv_close(c->cd);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, c);
  return 0;
}

/* Checks the metatable before treating the value as an adapter, then the class number; a value
   failing either test gives NULL. */
static luacAdapter* ToBox(lua_State* L) {
  if (luaL_testudata(L, 1, ICONV_META) == NULL) return NULL;
  luacAdapter* box = lua_toluacadapter(L, 1, NULL);
  return box != NULL && luacAdapter_GetCLS(box) == LUAC_CLASS_ICONV ? box : NULL;
}

static int Open(lua_State* L) {
  const char* to = luaL_checkstring(L, 1);
  const char* from = luaL_checkstring(L, 2);
  /* The box exists before the descriptor is opened, so an error raised while making it cannot leak
     one. On the failure paths below it is left to the collector and the script gets no value. */
  luacAdapter* box = luacAdapter_NewL(L);
  luaL_setmetatable(L, ICONV_META);
  Converter* c = (Converter*)ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *c);
  if (c == NULL) return 0;
  c->cd = libiconv_open(to, from);
  if (c->cd == (libiconv_t)-1) {
    ZarvoMemory_DebugFree(__FILE__, __LINE__, c);
    return 0;
  }
  cOOPBase_Init(&c->base, &c->itf, ConverterRelease, NULL);
  luacAdapter_Box(box, LUAC_CLASS_ICONV, c);
  return 1;
}

static int Iconv(lua_State* L) {
  luacAdapter* box = ToBox(L);
  size_t len = 0;
  const char* text = luaL_checklstring(L, 2, &len);
  Converter* c = box != NULL ? (Converter*)luacAdapter_GetCObj(box) : NULL;
  if (c == NULL) {
    lua_pushliteral(L, "");
    lua_pushinteger(L, LUAC_ICONV_ERR_CLOSED);
    return 2;
  }
  /* At least 256 bytes, so that even a short or empty input leaves room for a whole output
     character and each full block makes progress. */
  const size_t cap = len > 256 ? len : 256;
  char* out = (char*)lua_newuserdata(L, cap); /* collected with the state if anything raises */
  luaL_Buffer result;
  luaL_buffinit(L, &result);
  char* src = (char*)text;
  size_t src_left = len;
  int code = 0;
  for (;;) {
    char* dst = out;
    size_t dst_left = cap;
    const size_t rc = libiconv(c->cd, &src, &src_left, &dst, &dst_left);
    const int e = errno;
    /* src and src_left have advanced past the converted input, so the next pass resumes there. For
       300 Latin-1 bytes that each need two in UTF-8, cap is 300: the first pass converts 150 and
       the second the rest. */
    if (rc == (size_t)-1 && e == E2BIG) {
      luaL_addlstring(&result, out, (size_t)(dst - out)); /* the buffer is full: reuse it */
      continue;
    }
    if (rc == (size_t)-1) {
      luaL_addlstring(&result, out, (size_t)(dst - out));
      code = e == EILSEQ   ? LUAC_ICONV_ERR_INVALID
             : e == EINVAL ? LUAC_ICONV_ERR_INCOMPLETE
             : e == ENOMEM ? LUAC_ICONV_ERR_NOMEM
                           : LUAC_ICONV_ERR_OTHER;
      /* Without this reset, a shift state left by the failed text would affect the next call on
         the same converter. */
      libiconv(c->cd, NULL, NULL, NULL, NULL); /* back to the initial state */
      break;
    }
    /* The end of the input: a stateful target's closing sequence. */
    libiconv(c->cd, NULL, NULL, &dst, &dst_left);
    luaL_addlstring(&result, out, (size_t)(dst - out));
    break;
  }
  luaL_pushresult(&result);
  if (code == 0) return 1;
  lua_pushinteger(L, code);
  return 2;
}

static int Close(lua_State* L) {
  luacAdapter* box = ToBox(L);
  if (box != NULL) luacAdapter_ReleaseL(box);
  return 0;
}

static const luaL_Reg kMethods[] = {
    {"iconv", Iconv},
    {"iconv_close", Close},
    /* A converter that is collected gives its descriptor back. */
    {"__gc", Close},
    {NULL, NULL},
};

static const luaL_Reg kModule[] = {{"iconv_open", Open}, {NULL, NULL}};

static pthread_once_t g_register_once = PTHREAD_ONCE_INIT;
static void RegisterModule(void) { globalLogger_RegisterModule("ICONV"); }

int luaopen_libiconv(lua_State* L) {
  pthread_once(&g_register_once, RegisterModule);
  return luac_openclass(L, ICONV_META, kMethods, kModule);
}
