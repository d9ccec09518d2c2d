/*
 * Makes INI stores usable from Lua. New puts a store in an adapter box, the methods take it out
 * again with ToStore, call the store's functions and push the result, and Gc releases the box.
 * Text comes in from a Lua string, from a byte buffer through Drain or from another store's built
 * text, and goes out through PushAndFree.
 */
#include "luac_framework/lib/common/ini/luac_ini.h"

#include <lauxlib.h>
#include <lua.h>

#include "luac_framework/lib/common/ini/ini.h"
#include "luac_framework/lib/common/rbuffer/luac_rbuffer.h"
#include "luac_framework/lib/common/rbuffer/rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/luac/luac_adapter.h"

#define INI_META "ini_meta"

/* The box holds an untyped pointer, so its class is checked before the cast. The store stays owned
   by the box. */
static ini_store* ToStore(lua_State* L, int index) {
  luacAdapter* box = lua_toluacadapter(L, index, NULL);
  if (box == NULL || luacAdapter_GetCLS(box) != LUAC_CLASS_INI) return NULL;
  return (ini_store*)luacAdapter_GetCObj(box);
}

/* Reads and consumes every readable byte of buf and merges them into s; 0, or -2 when memory
 * runs out (nothing consumed). */
static int Drain(ini_store* s, rbuffer* buf) {
  const uint32_t n = rbuffer_datasize(buf);
  /* One byte more than n, so that an empty buffer doesn't ask for a block of 0 bytes. */
  char* bytes = (char*)ZarvoMemory_DebugAlloc(__FILE__, __LINE__, n + 1u);
  if (bytes == NULL) return -2;
  const uint32_t got = rbuffer_read(buf, bytes, n);
  const int rc = ini_PatchN(s, bytes, got);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, bytes);
  return rc;
}

static int PushText(lua_State* L) {
  lua_pushlstring(L, (const char*)lua_touserdata(L, 1), (size_t)lua_tointeger(L, 2));
  return 1;
}

/* Pushes a copy of text and frees text, also when the push raises (the error is raised again
 * once text is freed). */
static void PushAndFree(lua_State* L, char* text, uint32_t len) {
  /* These three pushes allocate nothing, so none can raise before the protected call; copying the
     text into a Lua string can. */
  lua_pushcfunction(L, PushText);
  lua_pushlightuserdata(L, text);
  lua_pushinteger(L, (lua_Integer)len);
  const int rc = lua_pcall(L, 2, 1, 0);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, text);
  if (rc != LUA_OK) lua_error(L);
}

static int New(lua_State* L) {
  const char* name = NULL;
  const int ntype = lua_type(L, 1);
  if (ntype == LUA_TSTRING || ntype == LUA_TNUMBER) {
    name = lua_tostring(L, 1); /* a number is converted in place */
    if (name[0] == '\0') return 0;
  } else if (ntype != LUA_TNIL && ntype != LUA_TNONE) {
    return 0;
  }
  const int stype = lua_type(L, 2);
  size_t len = 0;
  const char* text = NULL;
  rbuffer* source = NULL;
  if (stype == LUA_TSTRING) {
    text = lua_tolstring(L, 2, &len);
    /* Keeps the cast to uint32_t below exact, with room for one more byte. */
    if (len > UINT32_MAX - 1u) return 0;
  } else if ((source = luac_tobuffer(L, 2)) == NULL) {
    return 0;
  }
  /* The box comes before the store: making it can raise, and a store made earlier would then leak.
     If a later step fails, the unfilled box is left to the collector. */
  luacAdapter* box = luacAdapter_NewL(L);
  luaL_setmetatable(L, INI_META);
  ini_store* s = ini_New(name, NULL);
  if (s == NULL) return 0;
  const int rc = text != NULL ? ini_PatchN(s, text, (uint32_t)len) : Drain(s, source);
  if (rc != 0) {
    ini_Release(s);
    return 0;
  }
  luacAdapter_Box(box, LUAC_CLASS_INI, s);
  return 1;
}

static int Get(lua_State* L) {
  ini_store* s = ToStore(L, 1);
  /* lua_isstring takes numbers too, so a key given as 1 is looked up as "1". */
  if (s == NULL || lua_gettop(L) != 3 || !lua_isstring(L, 2) || !lua_isstring(L, 3)) return 0;
  const char* section = lua_tostring(L, 2);
  const char* key = lua_tostring(L, 3);
  const char* value = ini_Get(s, section, key);
  if (value == NULL) return 0;
  lua_pushstring(L, value);
  return 1;
}

static int Set(lua_State* L) {
  ini_store* s = ToStore(L, 1);
  if (s == NULL) return 0;
  const int top = lua_gettop(L);
  if (top < 4 || !lua_isstring(L, 2) || !lua_isstring(L, 3) || !lua_isstring(L, 4)) {
    lua_pushinteger(L, -1);
    return 1;
  }
  const char* section = lua_tostring(L, 2);
  const char* key = lua_tostring(L, 3);
  const char* value = lua_tostring(L, 4);
  /* The comment counts only as the fifth and last argument; otherwise NULL keeps the old one. */
  const char* comment = top == 5 && lua_isstring(L, 5) ? lua_tostring(L, 5) : NULL;
  lua_pushinteger(L, ini_Set(s, section, key, value, comment));
  return 1;
}

static int Remove(lua_State* L) {
  ini_store* s = ToStore(L, 1);
  if (s == NULL) return 0;
  const int top = lua_gettop(L);
  /* Without a section, NULL reaches ini_Remove and the whole store is emptied. */
  const char* section = top >= 2 && lua_isstring(L, 2) ? lua_tostring(L, 2) : NULL;
  const char* key = top == 3 && lua_isstring(L, 3) ? lua_tostring(L, 3) : NULL;
  ini_Remove(s, section, key);
  return 0;
}

static int Patch(lua_State* L) {
  ini_store* s = ToStore(L, 1);
  if (s == NULL) return 0;
  int rc;
  const int type = lua_type(L, 2);
  if (type == LUA_TSTRING) {
    size_t len = 0;
    const char* text = lua_tolstring(L, 2, &len);
    rc = len > UINT32_MAX - 1u ? -2 : ini_PatchN(s, text, (uint32_t)len);
  } else if (type == LUA_TUSERDATA) {
    luacAdapter* box = lua_toluacadapter(L, 2, NULL);
    void* obj = luacAdapter_GetCObj(box);
    /* Stays 0 for a box of another class, which changes nothing. */
    rc = 0;
    if (obj != NULL && luacAdapter_GetCLS(box) == LUAC_CLASS_RBUFFER) {
      rc = Drain(s, (rbuffer*)obj);
    } else if (obj != NULL && luacAdapter_GetCLS(box) == LUAC_CLASS_INI) {
      uint32_t len = 0;
      /* The source is built into a text of its own before the merge, so a store can also be
         patched with itself. A source without lines builds to NULL and gives -2, just as when
         memory runs out. */
      char* text = ini_Build((ini_store*)obj, &len);
      if (text == NULL) {
        rc = -2;
      } else {
        rc = ini_PatchN(s, text, len);
        ZarvoMemory_DebugFree(__FILE__, __LINE__, text);
      }
    }
  } else {
    rc = -3;
  }
  lua_pushinteger(L, rc);
  return 1;
}

static int Build(lua_State* L) {
  ini_store* s = ToStore(L, 1);
  if (s == NULL) return 0;
  uint32_t len = 0;
  char* text = ini_Build(s, &len);
  if (text == NULL) return 0;
  PushAndFree(L, text, len);
  return 1;
}

static int Gc(lua_State* L) {
  luacAdapter* box = lua_toluacadapter(L, 1, NULL);
  if (box != NULL && luacAdapter_GetCLS(box) == LUAC_CLASS_INI) luacAdapter_ReleaseL(box);
  return 0;
}

/* Lua marks an object for finalising when its metatable is set, so __gc has to be in the metatable
   before New attaches it. */
static const luaL_Reg kMethods[] = {
    {"get", Get},     {"set", Set}, {"remove", Remove}, {"patch", Patch},
    {"build", Build}, {"__gc", Gc}, {NULL, NULL},
};

static const luaL_Reg kModule[] = {{"new", New}, {NULL, NULL}};

int luaopen_ini(lua_State* L) { return luac_openclass(L, INI_META, kMethods, kModule); }
