/*
 * Implements a script module of text and byte helpers, most of its work being reversible
 * transformations chosen by name. encrypt and decrypt look the name up and call the chosen
 * function on the same Lua stack, so the transformations find their data at index 2 and, where
 * they use one, a key at index 3. RC4 and XOR give back a new byte buffer in a userdata box, while
 * Base64 and percent-encoding give back strings. An input that cannot be handled mostly ends in no
 * result instead of an error.
 */
#include "luac_framework/luac/luac_helper.h"

#include <lauxlib.h>
#include <lua.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "luac_framework/lib/common/rbuffer/luac_rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_md5.h"
#include "luac_framework/lib/portable/zarvo/zarvo_rc4.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_module_util.h"

/* The default RC4 key, 32 hexadecimal digits set by the build; turned into bytes at run time. */
#ifndef LUAC_HELPER_RC4_KEY
#error "LUAC_HELPER_RC4_KEY (32 hexadecimal digits) must be defined by the build"
#endif
#define RC4_KEY_SIZE 16

/* The result is 0 to 15, or -1 for a character that is no hexadecimal digit; UrlDecode relies on
   the -1 to spot malformed escapes. */
static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Two digits make one byte, the high half first: "4F" gives 4 << 4 | 15 = 79. A character that is
   no digit counts as 0. The size check includes the terminating NUL, hence the + 1. */
static void DefaultKey(unsigned char key[RC4_KEY_SIZE]) {
  static const char kHex[] = LUAC_HELPER_RC4_KEY;
  _Static_assert(sizeof kHex == 2 * RC4_KEY_SIZE + 1, "the RC4 key has 32 hexadecimal digits");
  for (int i = 0; i < RC4_KEY_SIZE; ++i) {
    const int hi = HexValue(kHex[2 * i]), lo = HexValue(kHex[2 * i + 1]);
    key[i] = (unsigned char)((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
  }
}

/* An empty buffer box with the byte buffer metatable on the stack (may raise); filled after. */
static luacAdapter* NewBufferBox(lua_State* L) {
  luacAdapter* box = lua_newluacadapter(L, 0, NULL);
  luaL_setmetatable(L, luac_getmetaname(LUAC_CLASS_RBUFFER));
  return box;
}

/* ---- dec2hex, randstring, md5string, ipv ---- */

static int Dec2Hex(lua_State* L) {
  /* Strings that read as numbers are accepted too. 255 gives "FF", but 0 gives an empty string,
     not "0". */
  int isnum = 0;
  const lua_Number n = lua_tonumberx(L, 1, &isnum);
  if (!isnum) return 0;
  const uint64_t v = luac_to_u64((double)n);
  char text[24] = "";
  if (v != 0) snprintf(text, sizeof text, "%llX", (unsigned long long)v);
  lua_pushstring(L, text);
  return 1;
}

static int RandString(lua_State* L) {
  const char* prefix = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : NULL;
  if (prefix == NULL) return 0;
  char work[8];
  char text[64];
  work[0] = 0;
  /* No random source is involved: the parts are two stack addresses, the tick count, the time and
     the address of this function, which is the same throughout a run. %04x sets a minimum width,
     so the length varies, and a long prefix leaves less of the 64 bytes for the numbers. */
  ZarvoSnprintf(text, (int)sizeof text, "%s%04x%04x%04x%04x%04x", prefix, (unsigned)(uintptr_t)work,
                (unsigned)(uintptr_t)text, (unsigned)ZarvoSys_GetTickCount(),
                (unsigned)ZarvoSys_GetTime(), (unsigned)(uintptr_t)RandString);
  lua_pushstring(L, text);
  return 1;
}

static int Md5String(lua_State* L) {
  Zarvo_MD5_CTX ctx;
  Zarvo_MD5Init(&ctx);
  if (lua_type(L, 1) == LUA_TSTRING) {
    const char* text = lua_tostring(L, 1);
    const size_t len = strlen(text); /* up to the first NUL */
    if (len == 0 || len > UINT32_MAX) return 0;
    Zarvo_MD5Update(&ctx, text, (uint32_t)len);
  } else {
    rbuffer* buf = luac_tobuffer(L, 1);
    uint8_t* run[2];
    uint32_t len[2];
    const int runs = luac_buffer_runs(buf, run, len);
    if (runs == 0) return 0;
    /* The data of a buffer may lie in two pieces; feeding them in order gives the same digest as
       one joined block. */
    for (int i = 0; i < runs; ++i) Zarvo_MD5Update(&ctx, run[i], len[i]);
  }
  unsigned char digest[16];
  Zarvo_MD5Final(digest, &ctx);
  char hex[33];
  /* Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
     hex[32]. */
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  lua_pushstring(L, hex);
  return 1;
}

static int Ipv(lua_State* L) {
  const char* text = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : NULL;
  if (text == NULL) return 0;
  unsigned char bytes[16];
  if (inet_pton4(text, bytes, sizeof bytes) > 0) {
    lua_pushstring(L, "v4");
  } else if (inet_pton6(text, bytes, sizeof bytes) > 0) {
    lua_pushstring(L, "v6");
  } else {
    return 0;
  }
  return 1;
}

/* ---- byte transformations into a new buffer ---- */

/* A new buffer holding the data argument: a text up to its first NUL (plus the NUL itself when
 * withNul), or a copy of a byte buffer. NULL for other types, empty data or no memory. */
static rbuffer* DataCopy(lua_State* L, int index, int withNul) {
  if (lua_type(L, index) == LUA_TSTRING) {
    const char* text = lua_tostring(L, index);
    /* With the NUL counted, an empty text still gives a buffer of one byte; without it, it gives
       NULL. */
    const size_t len = strlen(text) + (withNul ? 1 : 0);
    if (len == 0 || len >= UINT32_MAX) return NULL;
    rbuffer* buf = rbuffer_new((uint32_t)len);
    if (buf != NULL && rbuffer_write(buf, text, (uint32_t)len) != len) {
      rbuffer_release(buf);
      buf = NULL;
    }
    return buf;
  }
  rbuffer* src = luac_tobuffer(L, index);
  return src != NULL ? rbuffer_clone(src) : NULL;
}

static int Rc4(lua_State* L) {
  /* Exactly three arguments are needed, so a script that wants the default key must still pass
     something, such as nil. */
  if (lua_gettop(L) != 3) return 0;
  const int dataType = lua_type(L, 2);
  if (dataType != LUA_TSTRING && luac_tobuffer(L, 2) == NULL) return 0;
  /* Creating the box may raise an error, so it happens before the buffer exists; an error raised
     later would leave that buffer without an owner. If the copy then fails, the box stays empty
     and is left to the collector. */
  luacAdapter* box = NewBufferBox(L);
  unsigned char key[RC4_KEY_SIZE];
  DefaultKey(key);
  if (lua_type(L, 3) == LUA_TSTRING) {
    size_t len = 0;
    const char* text = lua_tolstring(L, 3, &len);
    /* The given key overlays the default one: "abc" replaces the first three bytes and the other
       13 keep their default, while bytes beyond the sixteenth are ignored. Both sides must
       therefore share the default key too when a shorter key is used. */
    memcpy(key, text, len < RC4_KEY_SIZE ? len : RC4_KEY_SIZE);
  } else {
    rbuffer* keyBuf = luac_tobuffer(L, 3);
    if (keyBuf != NULL) rbuffer_read(keyBuf, key, RC4_KEY_SIZE);
  }
  rbuffer* buf = DataCopy(L, 2, 0);
  if (buf == NULL) {
    memset(key, 0, sizeof key);
    return 0;
  }
  struct rc4_state rc4;
  rc4_setup(&rc4, key, RC4_KEY_SIZE);
  memset(key, 0, sizeof key);
  /* Every readable byte, also when the copy's data wraps round its end: one key stream. */
  uint8_t* run[2];
  uint32_t len[2];
  const int runs = luac_buffer_runs(buf, run, len);
  for (int i = 0; i < runs; ++i) rc4_crypt(&rc4, run[i], (int)len[i]);
  memset(&rc4, 0, sizeof rc4);
  luacAdapter_Box(box, LUAC_CLASS_RBUFFER, buf);
  return 1;
}

static int Xor(lua_State* L) {
  const int dataType = lua_type(L, 2);
  if (dataType != LUA_TSTRING && luac_tobuffer(L, 2) == NULL) return 0;
  /* Only the low eight bits count, and a missing or non-numeric key acts as 0, which leaves the
     data unchanged. */
  const uint8_t k = (uint8_t)luac_to_i32((double)lua_tonumber(L, 3));
  luacAdapter* box = NewBufferBox(L);
  /* A text is copied with its NUL, which is transformed as well: "AB" with key 1 becomes the three
     bytes 40 43 01 in hexadecimal. Running that buffer through again restores "AB" and its NUL, as
     buffers get no extra one. */
  rbuffer* buf = DataCopy(L, 2, 1);
  if (buf == NULL) return 0;
  uint8_t* run[2];
  uint32_t len[2];
  const int runs = luac_buffer_runs(buf, run, len);
  for (int i = 0; i < runs; ++i) {
    for (uint32_t j = 0; j < len[i]; ++j) run[i][j] ^= k;
  }
  luacAdapter_Box(box, LUAC_CLASS_RBUFFER, buf);
  return 1;
}

/* ---- Base64 ---- */

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int Base64Encode(lua_State* L) {
  size_t len = 0;
  const unsigned char* in = (const unsigned char*)luaL_checklstring(L, 2, &len);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  size_t i = 0;
  /* Three bytes form 24 bits, which are cut into four indexes of 6 bits. The input is taken by
     length, so zero bytes are encoded too. */
  for (; i + 3 <= len; i += 3) {
    const uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
    char out[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                   kAlphabet[v & 63]};
    luaL_addlstring(&b, out, 4);
  }
  if (len - i == 1) {
    const uint32_t v = (uint32_t)in[i] << 16;
    char out[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    luaL_addlstring(&b, out, 4);
  } else if (len - i == 2) {
    /* The missing third byte counts as zero bits: "Hi" gives the indexes 18, 6 and 36, hence
       "SGk=". */
    const uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8;
    char out[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    luaL_addlstring(&b, out, 4);
  }
  luaL_pushresult(&b);
  return 1;
}

static int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

static int Base64Decode(lua_State* L) {
  size_t len = 0;
  const unsigned char* in = (const unsigned char*)luaL_checklstring(L, 2, &len);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  uint32_t group = 0;
  int have = 0, ended = 0;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = in[i];
    /* White space may stand anywhere, even inside a group; another character outside the alphabet
       discards the whole result, including what was already decoded. */
    if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
    if (c == '=') {
      ended = 1;
      break;
    }
    const int v = Base64Value(c);
    if (v < 0) return 0;
    group = group << 6 | (uint32_t)v;
    if (++have == 4) {
      char out[3] = {(char)(group >> 16), (char)(group >> 8), (char)group};
      luaL_addlstring(&b, out, 3);
      group = 0;
      have = 0;
    }
  }
  /* At "=" a group of two characters gives one byte and one of three two bytes; at the end of
   * the text without "=" an incomplete group is dropped. */
  if (ended && have == 2) {
    /* Two characters carry 12 bits, of which the low 4 are padding: "SA==" gives 18 << 6 = 1152,
       and 1152 >> 4 = 72, which is "H". */
    const char out = (char)(group >> 4);
    luaL_addlstring(&b, &out, 1);
  } else if (ended && have == 3) {
    /* Three characters carry 18 bits, the low 2 being padding; "SGk=" gives 72 and 105, "Hi". */
    char out[2] = {(char)(group >> 10), (char)(group >> 2)};
    luaL_addlstring(&b, out, 2);
  }
  luaL_pushresult(&b);
  return 1;
}

/* ---- percent-encoding ---- */

static int NeedsEscape(unsigned char c) {
  if (c >= 1 && c <= 32) return 1;
  if (c >= 127) return 1;
  /* strchr would also find the terminating NUL, so a zero byte is excluded first and goes through
     unescaped. "%" is in the list so that decoding can restore it, while "/", "?", "&", "=" and
     "+" are not, so the structure of a query survives. */
  return c != 0 && strchr("\"#%:<>@[\\]^`{|}", c) != NULL;
}

static const char kHexDigits[] = "0123456789ABCDEF";

static int UrlEncode(lua_State* L) {
  size_t len = 0;
  const int type = lua_type(L, 2);
  const char* in = type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tolstring(L, 2, &len) : NULL;
  if (in == NULL || len == 0) return 0;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = (unsigned char)in[i];
    if (NeedsEscape(c)) {
      char out[3] = {'%', kHexDigits[c >> 4], kHexDigits[c & 15]};
      luaL_addlstring(&b, out, 3);
    } else {
      luaL_addchar(&b, (char)c);
    }
  }
  luaL_pushresult(&b);
  return 1;
}

static int UrlDecode(lua_State* L) {
  size_t len = 0;
  const int type = lua_type(L, 2);
  const char* in = type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tolstring(L, 2, &len) : NULL;
  if (in == NULL || len == 0) return 0;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (size_t i = 0; i < len; ++i) {
    /* An escape that is cut short or has a wrong digit is copied as it stands: in "%4" the test i
       + 2 < len fails, and both characters stay. */
    if (in[i] == '%' && i + 2 < len && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      const int v = HexValue(in[i + 1]) << 4 | HexValue(in[i + 2]);
      /* "%00" stays as text, so decoding never creates a zero byte. */
      if (v != 0) {
        luaL_addchar(&b, (char)v);
        i += 2;
        continue;
      }
    }
    luaL_addchar(&b, in[i]);
  }
  luaL_pushresult(&b);
  return 1;
}

/* ---- encrypt / decrypt ---- */

/* The method's function for that direction, or NULL. */
static lua_CFunction Method(const char* name, int decrypt) {
  if (name == NULL) return NULL;
  /* RC4 and XOR undo themselves when applied again with the same key, so one function serves both
     directions. */
  if (strcmp(name, "rc4") == 0) return Rc4;
  if (strcmp(name, "xor") == 0) return Xor;
  if (strcmp(name, "base64") == 0) return decrypt ? Base64Decode : Base64Encode;
  if (strcmp(name, "url") == 0) return decrypt ? UrlDecode : UrlEncode;
  return NULL;
}

static int Encrypt(lua_State* L) {
  lua_CFunction f = Method(lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : NULL, 0);
  return f != NULL ? f(L) : 0;
}

static int Decrypt(lua_State* L) {
  lua_CFunction f = Method(lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : NULL, 1);
  return f != NULL ? f(L) : 0;
}

static const luaL_Reg kHelper[] = {
    {"dec2hex", Dec2Hex}, {"randstring", RandString}, {"md5string", Md5String},
    {"ipv", Ipv},         {"encrypt", Encrypt},       {"decrypt", Decrypt},
    {NULL, NULL},
};

int luaopen_helper(lua_State* L) {
  luaL_newlib(L, kHelper);
  return 1;
}
