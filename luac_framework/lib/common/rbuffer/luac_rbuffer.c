#include "luac_framework/lib/common/rbuffer/luac_rbuffer.h"

#include <lauxlib.h>
#include <lua.h>
#include <math.h>

#include "luac_framework/luac/luac_adapter.h"

#define RBUFFER_META "rbuffer_meta"
#define RBUFFER_MAX_CAPACITY 0x7fffffffu

rbuffer* luac_tobuffer(lua_State* L, int index) {
  luacAdapter* box = lua_toluacadapter(L, index, NULL);
  if (box == NULL || luacAdapter_GetCLS(box) != LUAC_CLASS_RBUFFER) return NULL;
  return (rbuffer*)luacAdapter_GetCObj(box);
}

/* The methods' upvalues: the released boxes' metatable and the box mark table. */
enum { UP_RELEASED = 1, UP_MARK = 2 };

/* In a method: the box at index, or NULL; the mark table is at hand as an upvalue. */
static luacAdapter* MethodBox(lua_State* L, int index) {
  return luac_tobox_marked(L, index, lua_upvalueindex(UP_MARK));
}

/* In a method: the buffer of the box at index, or NULL (as luac_tobuffer). */
static rbuffer* Arg(lua_State* L, int index) {
  luacAdapter* box = MethodBox(L, index);
  if (box == NULL || luacAdapter_GetCLS(box) != LUAC_CLASS_RBUFFER) return NULL;
  return (rbuffer*)luacAdapter_GetCObj(box);
}

/* A number cut to an integer in [0, 0x7fffffff]; 0 (not ok) for anything else. */
static int ToCount(lua_State* L, int index, uint32_t* out) {
  int isnum = 0;
  const lua_Number n = lua_tonumberx(L, index, &isnum);
  if (!isnum || !isfinite(n) || n < 0 || n >= (lua_Number)RBUFFER_MAX_CAPACITY + 1) return 0;
  *out = (uint32_t)n;
  return 1;
}

/* An empty box userdata with the metatable on the stack (may raise); boxing comes after. */
static luacAdapter* NewBox(lua_State* L) {
  luacAdapter* box = luacAdapter_NewL(L);
  luaL_setmetatable(L, RBUFFER_META);
  return box;
}

/* Boxes buf into the box on top; no result (0) when buf is NULL. */
static int Boxed(luacAdapter* box, rbuffer* buf) {
  if (buf == NULL) return 0;
  luacAdapter_Box(box, LUAC_CLASS_RBUFFER, buf);
  return 1;
}

static int New(lua_State* L) {
  const int type = lua_type(L, 1);
  if (type == LUA_TNUMBER) {
    uint32_t capacity = 0;
    if (!ToCount(L, 1, &capacity) || capacity == 0) return 0;
    luacAdapter* box = NewBox(L);
    rbuffer* buf = rbuffer_new(capacity);
    if (buf != NULL && rbuffer_spacesize(buf) == 0) {
      rbuffer_release(buf);
      buf = NULL;
    }
    return Boxed(box, buf);
  }
  if (type == LUA_TSTRING) {
    size_t len = 0;
    const char* text = lua_tolstring(L, 1, &len);
    if (len == 0 || len > RBUFFER_MAX_CAPACITY) return 0;
    luacAdapter* box = NewBox(L);
    rbuffer* buf = rbuffer_new((uint32_t)len);
    if (buf != NULL && rbuffer_write(buf, text, (uint32_t)len) != len) {
      rbuffer_release(buf);
      buf = NULL;
    }
    return Boxed(box, buf);
  }
  return 0;
}

static int Len(lua_State* L) {
  rbuffer* buf = Arg(L, 1);
  if (buf == NULL) return 0;
  lua_pushinteger(L, (lua_Integer)rbuffer_datasize(buf));
  return 1;
}

static int AvailSpace(lua_State* L) {
  rbuffer* buf = Arg(L, 1);
  if (buf == NULL) return 0;
  lua_pushinteger(L, (lua_Integer)rbuffer_spacesize(buf));
  return 1;
}

static int Sub(lua_State* L) {
  rbuffer* buf = Arg(L, 1);
  uint32_t offset = 0, count = 0;
  if (buf == NULL || lua_gettop(L) < 3 || !ToCount(L, 2, &offset) || !ToCount(L, 3, &count)) {
    return 0;
  }
  luacAdapter* box = NewBox(L);
  return Boxed(box, rbuffer_sub(buf, offset, count));
}

static int Append(lua_State* L) {
  rbuffer* dst = Arg(L, 1);
  rbuffer* src = Arg(L, 2);
  if (dst == NULL || src == NULL) return 0;
  lua_pushinteger(L, (lua_Integer)rbuffer_append(dst, src));
  return 1;
}

static int Add(lua_State* L) {
  rbuffer* a = Arg(L, 1);
  rbuffer* b = Arg(L, 2);
  if (b == NULL || rbuffer_datasize(b) == 0) {
    lua_pushvalue(L, 1);
    return 1;
  }
  if (a == NULL || rbuffer_datasize(a) == 0) {
    lua_pushvalue(L, 2);
    return 1;
  }
  const uint64_t total = (uint64_t)rbuffer_datasize(a) + rbuffer_datasize(b);
  if (total > RBUFFER_MAX_CAPACITY) return 0;
  luacAdapter* box = NewBox(L);
  rbuffer* sum = rbuffer_new((uint32_t)total);
  if (sum == NULL || rbuffer_spacesize(sum) != total) {
    rbuffer_release(sum);
    return 0;
  }
  rbuffer_readdone(a, rbuffer_append(sum, a));
  rbuffer_readdone(b, rbuffer_append(sum, b));
  return Boxed(box, sum);
}

static int ToString(lua_State* L) {
  rbuffer* buf = Arg(L, 1);
  uint32_t n = 0;
  const uint8_t* p = buf != NULL ? rbuffer_get_rptr(buf, &n) : NULL;
  if (p == NULL || n == 0) return 0;
  lua_pushlstring(L, (const char*)p, n);
  return 1;
}

/* Releases the buffer of the box at index 1; 1 when it was a buffer box. */
static int ReleaseArg(lua_State* L) {
  luacAdapter* box = MethodBox(L, 1);
  if (box == NULL || luacAdapter_GetCLS(box) != LUAC_CLASS_RBUFFER) return 0;
  luacAdapter_ReleaseL(box);
  return 1;
}

/* At collection. */
static int Collect(lua_State* L) {
  ReleaseArg(L);
  return 0;
}

/* The script's release: the box then takes the metatable without "__gc", so that its
 * collection has nothing left to run. */
static int Release(lua_State* L) {
  if (ReleaseArg(L)) {
    lua_pushvalue(L, lua_upvalueindex(UP_RELEASED));
    lua_setmetatable(L, 1);
  }
  return 0;
}

static const luaL_Reg kMethods[] = {
    {"len", Len},
    {"availspace", AvailSpace},
    {"sub", Sub},
    {"append", Append},
    {"release", Release},
    {"__add", Add},
    {"__tostring", ToString},
    {"__gc", Collect},
    {NULL, NULL},
};

static const luaL_Reg kModule[] = {{"new", New}, {NULL, NULL}};

int luaopen_rbuffer(lua_State* L) {
  luaL_newmetatable(L, RBUFFER_META);
  lua_newtable(L); /* the released boxes' metatable */
  lua_pushvalue(L, -2);
  lua_pushvalue(L, -2);
  luac_pushboxmark(L);
  luaL_setfuncs(L, kMethods, 2);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  luac_fillreleasedmeta(L, -1, -2);
  lua_pop(L, 2);
  luaL_newlib(L, kModule);
  return 1;
}
