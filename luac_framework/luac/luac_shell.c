#include "luac_framework/luac/luac_shell.h"

#include <lauxlib.h>
#include <lua.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "luac_framework/cfg_mgr.h"
#include "luac_framework/env_mgr.h"
#include "luac_framework/lengine/leng.h"
#include "luac_framework/lib/common/rbuffer/luac_rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/lloader/lloader.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_module_util.h"

#define SHELL_NO_FIT (-1)
#define SHELL_NO_MEMORY (-2)

static const char kSdkVersion[] = "5.0.37.1181";
static const double kSdkStamp = 1344603293;

int luac_shell_cbtext(char text[LUAC_SHELL_TEXT_SIZE], const char* tag, const char* key) {
  if (tag == NULL) tag = "";
  if (key == NULL) key = "";
  return ZarvoSnprintf(text, LUAC_SHELL_TEXT_SIZE, "%d[%s]%s", (int)strlen(tag) + 2, tag, key);
}

/* The engine name of the calling script's engine, or NULL outside an engine. */
static const char* CallerName(lua_State* L) {
  luaEngine* e = luaEngine_GetEnv(L);
  return e != NULL && e->lmod != NULL ? e->lmod->engineName : NULL;
}

static int PushCode(lua_State* L, int code) {
  lua_pushinteger(L, code);
  return 1;
}

/* ---- functions kept in the registry ----
 * A function handed to regcb or starttimer is stored in the registry under its function key and
 * stays there while something can still call it: a timer record that names it, or the latest
 * registration of a callback name in an engine. Holders are counted per key in a registry table;
 * with the last holder the function leaves the registry. */

static const char kHolders[] = "shell_holders";     /* function key -> number of holders */
static const char kCallbacks[] = "shell_callbacks"; /* "N[engine]name" -> function key */
static const char kTimerPrefix[] = "timercb_";

/* Pushes the registry table of that name, made when missing. */
static void PushTable(lua_State* L, const char* name) {
  lua_getfield(L, LUA_REGISTRYINDEX, name);
  if (lua_type(L, -1) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, name);
}

/* Adds delta to the holders of key; without holders the key and its function are dropped. */
static void AddHolders(lua_State* L, const char* key, lua_Integer delta) {
  PushTable(L, kHolders);
  lua_getfield(L, -1, key);
  const lua_Integer n = lua_tointeger(L, -1) + delta;
  lua_pop(L, 1);
  if (n > 0) {
    lua_pushinteger(L, n);
  } else {
    lua_pushnil(L);
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, key);
  }
  lua_setfield(L, -2, key);
  lua_pop(L, 1);
}

/* Makes the holders' entry of key exist, so that counting it later allocates nothing. */
static void ReserveHolders(lua_State* L, const char* key) {
  PushTable(L, kHolders);
  lua_getfield(L, -1, key);
  if (lua_isnil(L, -1)) {
    lua_pushinteger(L, 0);
    lua_setfield(L, -3, key);
  }
  lua_pop(L, 2);
}

/* The state of the shell call that starts or cancels a timer on this thread (a coroutine's
 * state may differ from the engine's main state); NULL outside such a call. */
static _Thread_local lua_State* t_calling;

static int TimerHolderJob(lua_State* L) {
  const char* function = lua_touserdata(L, 1);
  const lua_Integer delta = lua_tointeger(L, 2);
  const char* key = NULL;
  if (leng_resolve_name(function, &key) == 0 &&
      strncmp(key, kTimerPrefix, sizeof kTimerPrefix - 1) == 0) {
    AddHolders(L, key, delta);
  }
  return 0;
}

/* The engine's timer hook: a timer record holds the function its text names. Run protected, as
 * the timer layer cannot take a Lua error. */
static void TimerHolder(luaEngine* owner, const char* function, int delta) {
  lua_State* L = t_calling != NULL ? t_calling : owner != NULL ? owner->L : NULL;
  if (L == NULL || function == NULL || !lua_checkstack(L, 3)) return;
  const int top = lua_gettop(L);
  lua_pushcfunction(L, TimerHolderJob);
  lua_pushlightuserdata(L, (void*)function);
  lua_pushinteger(L, delta);
  lua_pcall(L, 2, 0, 0);
  lua_settop(L, top);
}

/* The registration of name in engine now holds key; the function of the one it replaces loses
 * a holder. */
static void HoldCallback(lua_State* L, const char* engine, const char* name, const char* key) {
  PushTable(L, kCallbacks);
  lua_pushfstring(L, "%d[%s]%s", (int)strlen(engine) + 2, engine, name);
  lua_pushvalue(L, -1);
  lua_rawget(L, -3); /* the key it replaces, or nil */
  const int replaces = lua_type(L, -1) == LUA_TSTRING;
  if (replaces && strcmp(lua_tostring(L, -1), key) == 0) {
    lua_pop(L, 3);
    return;
  }
  AddHolders(L, key, 1);
  lua_pushvalue(L, -2);
  lua_pushstring(L, key);
  lua_rawset(L, -5);
  if (replaces) AddHolders(L, lua_tostring(L, -1), -1);
  lua_pop(L, 3);
}

/* ---- engines and messages ---- */

static int Exit(lua_State* L) {
  luaEngine* e = luaEngine_GetEnv(L);
  if (e != NULL) luaEngine_Exit(e);
  return 0;
}

typedef struct ModuleFacts {
  char name[sizeof((lmod_header*)0)->name + 1];
  char desc[9];
  uint32_t ver, v_sdk, stamp;
} ModuleFacts;

static void FactsOf(const lmod_header* h, ModuleFacts* f) {
  ZarvoStrlcpy(f->name, h->name, (int)sizeof f->name);
  ZarvoStrlcpy(f->desc, h->description, (int)sizeof f->desc);
  f->ver = h->ver;
  f->v_sdk = h->v_sdk;
  f->stamp = h->stamp;
}

static int Start(lua_State* L) {
  const char* module = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : NULL;
  if (module == NULL) return 0;
  const char* name = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : module;
  int status = 0;
  luaEngine_Start(module, name, 0, &status, lua_toboolean(L, 3));
  int found = 0;
  ModuleFacts facts;
  if (g_engmgrlock != NULL) {
    native_mutex_take(g_engmgrlock, 0);
    const luaEngine* e = Qorvdict_get(&g_luaEnvD2, name);
    if (e != NULL && e->lmod != NULL && e->lmod->header != NULL) {
      FactsOf(e->lmod->header, &facts);
      found = 1;
    }
    native_mutex_given(g_engmgrlock);
  }
  lua_pushinteger(L, status);
  if (!found) return 1;
  lua_createtable(L, 0, 5);
  lua_pushstring(L, facts.name);
  lua_setfield(L, -2, "name");
  lua_pushstring(L, facts.desc);
  lua_setfield(L, -2, "desc");
  lua_pushnumber(L, facts.ver);
  lua_setfield(L, -2, "ver");
  lua_pushnumber(L, facts.v_sdk);
  lua_setfield(L, -2, "v_sdk");
  lua_pushnumber(L, facts.stamp);
  lua_setfield(L, -2, "stamp");
  return 2;
}

/* The message value of the argument at index (strings point into the state). */
static void ValueOf(lua_State* L, int index, luacRPCVar* v) {
  memset(v, 0, sizeof *v);
  v->type = lua_type(L, index);
  switch (v->type) {
    case LUA_TBOOLEAN:
      v->v.i = lua_toboolean(L, index);
      break;
    case LUA_TNUMBER:
      v->v.n = (double)lua_tonumber(L, index);
      break;
    case LUA_TSTRING:
      v->v.s = (char*)lua_tostring(L, index);
      break;
    case LUA_TUSERDATA: {
      const luacAdapter* box = lua_toluacadapter(L, index, NULL);
      v->type = 7;
      if (box != NULL) v->v.obj = *box; /* the layers copy it; no reference is taken here */
      break;
    }
    default:
      break;
  }
}

static int PostMessage(lua_State* L) {
  const int top = lua_gettop(L);
  if (top < 2) return PushCode(L, SHELL_NO_FIT);
  const char* name = lua_tostring(L, 1);
  const int number = luac_to_i32((double)lua_tonumber(L, 2));
  const int count = top - 2;
  luacRPCVar* values = NULL;
  if (count > 0) {
    values = ZarvoMemory_Alloc((uint32_t)(sizeof(luacRPCVar) * (size_t)count));
    if (values == NULL) return PushCode(L, SHELL_NO_MEMORY);
    for (int i = 0; i < count; ++i) ValueOf(L, i + 3, &values[i]);
  }
  const int rc = luaEngine_PostMessageByID(name, number, count, values);
  ZarvoMemory_Free(values);
  return PushCode(L, rc);
}

/* Fired by the engine that holds the callback, on its thread: the text names the registering
 * engine ("N[engine]key"), which gets an asynchronous call of its function with the values. */
static int FireCallback(void* userData, const char* text, void* values, int count, void* state) {
  (void)userData;
  (void)state;
  if (text == NULL || text[0] == '\0') return 0;
  char engine[256] = "";
  const char* open = strchr(text, '[');
  const char* close = strchr(text, ']');
  if (open != NULL && close != NULL && close > open) {
    size_t n = (size_t)(close - open - 1);
    if (n > sizeof engine - 1) n = sizeof engine - 1;
    memcpy(engine, open + 1, n);
    engine[n] = '\0';
  }
  luacRPCFuncProto* call = luacRPCFuncProto_New(text);
  if (call == NULL) return 1;
  const luacRPCVar* v = values;
  int rc = 0;
  for (int i = 0; rc == 0 && v != NULL && i < count; ++i)
    rc = luacRPCFuncProto_PushArgument(call, &v[i]);
  if (rc != 0 || luaEngine_AysncCall(engine, call) != 0) luacRPCFuncProto_Release(call);
  return 1;
}

static int RegCb(lua_State* L) {
  if (lua_gettop(L) < 3 || lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TSTRING ||
      lua_type(L, 3) != LUA_TFUNCTION) {
    return PushCode(L, SHELL_NO_FIT);
  }
  const char* caller = CallerName(L);
  if (caller == NULL) return PushCode(L, ZARVO_ERROR_INVALID_PARA);
  const char* name = lua_tostring(L, 2);
  char key[LUAC_SHELL_KEY_SIZE];
  ZarvoSnprintf(key, (int)sizeof key, "luaCb=%s%lx", name,
                (unsigned long)(uintptr_t)lua_topointer(L, 3));
  lua_pushvalue(L, 3);
  lua_setfield(L, LUA_REGISTRYINDEX, key);
  char text[LUAC_SHELL_TEXT_SIZE];
  luac_shell_cbtext(text, caller, key);
  const char* engine = lua_tostring(L, 1);
  const int rc = luaEngine_RegisterCallBackByID(engine, name, FireCallback, text, NULL);
  if (rc == 0) {
    HoldCallback(L, engine, name, key);
  } else {
    AddHolders(L, key, 0); /* kept only when another registration holds it */
  }
  return PushCode(L, rc);
}

static int CallC(lua_State* L) {
  lua_pushboolean(L, 0);
  return 1;
}

/* ---- timers ---- */

static int StartTimer(lua_State* L) {
  if (lua_gettop(L) != 4 || lua_type(L, 1) != LUA_TNUMBER || lua_type(L, 2) != LUA_TFUNCTION ||
      lua_type(L, 4) != LUA_TSTRING) {
    return PushCode(L, SHELL_NO_FIT);
  }
  const char* name = lua_tostring(L, 4);
  char key[LUAC_SHELL_KEY_SIZE];
  ZarvoSnprintf(key, (int)sizeof key, "timercb_%lx", (unsigned long)(uintptr_t)lua_topointer(L, 2));
  lua_pushvalue(L, 2);
  lua_setfield(L, LUA_REGISTRYINDEX, key);
  ReserveHolders(L, key);
  char text[LUAC_SHELL_TEXT_SIZE];
  luac_shell_cbtext(text, name, key);
  const uint32_t interval = (uint32_t)luac_to_i32((double)lua_tonumber(L, 1));
  luaEngine* e = luaEngine_GetEnv(L);
  if (e != NULL) e->timers.hook = TimerHolder;
  lua_State* outer = t_calling;
  t_calling = L;
  const int rc = luaEngine_StartTimer(e, text, interval, lua_toboolean(L, 3), name);
  t_calling = outer;
  /* Dropped again unless a timer holds it: a failed start, or a restart that keeps the
   * timer's first function. */
  AddHolders(L, key, 0);
  return PushCode(L, rc);
}

static int CancelTimer(lua_State* L) {
  const char* name = lua_tostring(L, 1);
  luaEngine* e = luaEngine_GetEnv(L);
  if (e == NULL || name == NULL) return 0;
  lua_State* outer = t_calling;
  t_calling = L;
  luaEngine_CancelTimer(e, name);
  t_calling = outer;
  return 0;
}

/* ---- environments ---- */

static int OpenEnv(lua_State* L) {
  uint32_t size = 64;
  if (lua_gettop(L) == 2) size = (uint32_t)luac_to_i32((double)lua_tonumber(L, 2));
  return PushCode(L, envMgr_Open(lua_tostring(L, 1), size));
}

static int CloseEnv(lua_State* L) { return PushCode(L, envMgr_Close(lua_tostring(L, 1))); }

/* A new memory-layer box with a copy of the object at index, when its class is copied across
 * engines and the object answers "Clone"; else NULL. */
static luacAdapter* CloneBox(lua_State* L, int index) {
  const luacAdapter* box = lua_toluacadapter(L, index, NULL);
  if (box == NULL || box->obj == NULL || !luac_supportrpc(box->cls)) return NULL;
  cOOPCloneMethod clone = (cOOPCloneMethod)luacObject_Query(box->obj, "Clone");
  if (clone == NULL) return NULL;
  void* copy = clone(box->obj);
  if (copy == NULL) return NULL;
  luacAdapter* out = luacAdapter_NewC();
  if (out == NULL) {
    luacObject_Release(copy);
    return NULL;
  }
  luacAdapter_Box(out, box->cls, copy);
  return out;
}

/* setenv(env, key, value) into a named environment. */
static void SetNamed(lua_State* L, const char* env, const char* key, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      envMgr_SetObject(env, key, NULL);
      break;
    case LUA_TBOOLEAN:
      envMgr_SetBoolean(env, key, lua_toboolean(L, index));
      break;
    case LUA_TNUMBER:
      envMgr_SetNumber(env, key, luac_to_i32((double)lua_tonumber(L, index)));
      break;
    case LUA_TSTRING:
      envMgr_SetString(env, key, lua_tostring(L, index));
      break;
    case LUA_TUSERDATA: {
      luacAdapter* box = CloneBox(L, index);
      if (box == NULL) break;
      const int rc = envMgr_SetObject(env, key, box);
      if (rc != 0 && rc != ZARVO_ERROR_ALREADY_EXIST) luacAdapter_ReleaseC(box);
      break;
    }
    default:
      break;
  }
}

/* setenv(key, value) into the calling engine's own environment. */
static void SetOwn(lua_State* L, const char* key, int index) {
  luaEngine* e = luaEngine_GetEnv(L);
  if (e == NULL || key == NULL) return;
  luacRPCVar v;
  ValueOf(L, index, &v);
  switch (v.type) {
    case LUA_TNIL:
      v.type = 7; /* an empty object */
      break;
    case LUA_TNUMBER:
      v.v.n = luac_to_i32(v.v.n); /* the layer stores an int32 */
      break;
    case LUA_TSTRING:
      break;
    case 7:
      if (!luac_supportrpc(v.v.obj.cls)) return;
      break;
    default:
      /* booleans go to the layer, which stores none; other types are ignored */
      if (v.type != LUA_TBOOLEAN) return;
      break;
  }
  luaEngine_SetEnvItem(e, key, &v);
}

static int SetEnv(lua_State* L) {
  const int top = lua_gettop(L);
  if (top == 3) {
    const char* env = lua_tostring(L, 1);
    const char* key = lua_tostring(L, 2);
    if (env != NULL && key != NULL) SetNamed(L, env, key, 3);
  } else if (top == 2) {
    SetOwn(L, lua_tostring(L, 1), 2);
  }
  return 0;
}

/* Pushes a looked-up value (a boxed clone for objects of copied classes) given as a light
 * userdata; run protected, so that the caller can release the value after a memory error. */
static int PushEnvValueJob(lua_State* L) {
  envItemVal* val = lua_touserdata(L, 1);
  lua_settop(L, 0);
  switch (val->type) {
    case ENV_VAL_STRING:
      if (val->v.str == NULL) return 0;
      lua_pushstring(L, val->v.str);
      return 1;
    case ENV_VAL_NUMBER:
      lua_pushinteger(L, val->v.num);
      return 1;
    case ENV_VAL_BOOLEAN:
      lua_pushboolean(L, val->v.b);
      return 1;
    case ENV_VAL_OBJECT: {
      luacAdapter* held = val->v.obj;
      const char* meta = held != NULL ? luac_getmetaname(held->cls) : NULL;
      if (held == NULL || held->obj == NULL || !luac_supportrpc(held->cls) || meta == NULL)
        return 0;
      luacAdapter* box = lua_newluacadapter(L, 0, NULL);
      luaL_setmetatable(L, meta);
      luacAdapter_Box(box, held->cls, luacAdapter_Unbox(held)); /* nothing raises after */
      return 1;
    }
    default:
      return 0;
  }
}

/* Pushes the value and releases it; the number of results (a memory error is raised again
 * once the value is released). */
static int PushEnvValue(lua_State* L, envItemVal* val) {
  if (val == NULL) return 0;
  const int base = lua_gettop(L);
  lua_pushcfunction(L, PushEnvValueJob);
  lua_pushlightuserdata(L, val);
  const int rc = lua_pcall(L, 1, LUA_MULTRET, 0);
  envItemVal_Release(val);
  if (rc != LUA_OK) lua_error(L);
  return lua_gettop(L) - base;
}

static int GetEnv(lua_State* L) {
  const int top = lua_gettop(L);
  if (top == 2) {
    const char* env = lua_tostring(L, 1);
    const char* key = lua_tostring(L, 2);
    return PushEnvValue(L, env != NULL && key != NULL ? envMgr_GetVal(env, key) : NULL);
  }
  if (top == 1) {
    const char* key = lua_tostring(L, 1);
    luaEngine* e = luaEngine_GetEnv(L);
    return PushEnvValue(L, e != NULL && key != NULL ? luaEngine_GetEnvItem(e, key) : NULL);
  }
  return 0;
}

static int RmEnvKey(lua_State* L) {
  if (lua_gettop(L) != 2) return 0;
  return PushCode(L, envMgr_RemoveKey(lua_tostring(L, 1), lua_tostring(L, 2)));
}

static int QueryMacro(lua_State* L) {
  const char* name = lua_tostring(L, 1);
  envItemVal* v = name != NULL ? envMgr_GetVal("macros", name) : NULL;
  const int on = v != NULL && v->type == ENV_VAL_BOOLEAN && v->v.b != 0;
  envItemVal_Release(v);
  lua_pushboolean(L, on);
  return 1;
}

/* ---- configurations ---- */

static int OpenCfg(lua_State* L) {
  return PushCode(L, configMgr_Open(lua_tostring(L, 1), lua_toboolean(L, 2)));
}

static int CloseCfg(lua_State* L) { return PushCode(L, configMgr_Close(lua_tostring(L, 1))); }

static int SaveCfg(lua_State* L) { return PushCode(L, configMgr_Save(lua_tostring(L, 1))); }

/* Pushes the text given as a light userdata; run protected, so that the caller can free it
 * after a memory error. */
static int PushTextJob(lua_State* L) {
  lua_pushstring(L, lua_touserdata(L, 1));
  return 1;
}

static int GetCfg(lua_State* L) {
  const char* name = lua_tostring(L, 1);
  const char* section = lua_tostring(L, 2);
  const char* key = lua_tostring(L, 3);
  if (name == NULL || section == NULL || key == NULL) return 0;
  /* A copy taken under the manager's locks: another engine may change the key meanwhile. */
  char* value = configMgr_GetCopy(name, section, key);
  if (value == NULL) return 0;
  lua_pushcfunction(L, PushTextJob);
  lua_pushlightuserdata(L, value);
  const int rc = lua_pcall(L, 1, 1, 0);
  ZarvoMemory_Free(value);
  if (rc != LUA_OK) lua_error(L);
  return 1;
}

static int SetCfg(lua_State* L) {
  return PushCode(L, configMgr_Set(lua_tostring(L, 1), lua_tostring(L, 2), lua_tostring(L, 3),
                                   lua_tostring(L, 4)));
}

static int RemoveCfg(lua_State* L) {
  const char* name = lua_tostring(L, 1);
  const char* section = lua_tostring(L, 2);
  const char* key = lua_tostring(L, 3);
  if (name != NULL) configMgr_Remove(name, section, key);
  return 0;
}

static int UpdateCfg(lua_State* L) {
  const char* name = lua_tostring(L, 1);
  if (lua_type(L, 2) == LUA_TSTRING || lua_type(L, 2) == LUA_TNUMBER)
    return PushCode(L, configMgr_Update(name, lua_tostring(L, 2)));
  rbuffer* buf = luac_tobuffer(L, 2);
  if (buf == NULL) return PushCode(L, 0);
  uint32_t length = 0;
  int failed = 0;
  char* text = luac_buffer_copy(buf, &length, &failed);
  if (failed) return PushCode(L, SHELL_NO_MEMORY);
  const int rc = configMgr_Update(name, text != NULL ? text : "");
  ZarvoMemory_Free(text);
  return PushCode(L, rc);
}

/* ---- modules ---- */

static int LmodInfo(lua_State* L) {
  const int top = lua_gettop(L);
  const char* field = lua_tostring(L, 1);
  if (field == NULL || (top != 1 && top != 2)) return 0;
  ModuleFacts facts;
  char id[sizeof((lmod_entry*)0)->engineName];
  if (top == 2) {
    const char* name = lua_tostring(L, 2);
    int status = 0;
    lmod_entry* m = name != NULL ? lmod_load(name, NULL, &status) : NULL;
    if (m == NULL) return 0;
    FactsOf(m->header, &facts);
    ZarvoStrlcpy(id, m->engineName, (int)sizeof id);
    lmod_entry_release(m);
  } else {
    const lmod_entry* m = luaEngine_GetInfo(luaEngine_GetEnv(L));
    if (m == NULL || m->header == NULL) return 0;
    FactsOf(m->header, &facts);
    ZarvoStrlcpy(id, m->engineName, (int)sizeof id);
  }
  if (strcmp(field, "name") == 0) {
    if (facts.name[0] == '\0') return 0;
    lua_pushstring(L, facts.name);
  } else if (strcmp(field, "desc") == 0) {
    lua_pushstring(L, facts.desc);
  } else if (strcmp(field, "ver") == 0) {
    lua_pushnumber(L, facts.ver);
  } else if (strcmp(field, "v_sdk") == 0) {
    lua_pushnumber(L, facts.v_sdk);
  } else if (strcmp(field, "stamp") == 0) {
    lua_pushnumber(L, facts.stamp);
  } else if (strcmp(field, "id") == 0) {
    lua_pushstring(L, id);
  } else {
    return 0;
  }
  return 1;
}

static int UpdateLmodPatch(lua_State* L) {
  rbuffer* buf = lua_gettop(L) == 1 ? luac_tobuffer(L, 1) : NULL;
  if (buf == NULL) return PushCode(L, SHELL_NO_FIT);
  uint32_t length = 0;
  int failed = 0;
  char* data = luac_buffer_copy(buf, &length, &failed);
  if (failed) return PushCode(L, SHELL_NO_MEMORY);
  const int rc = update_lmodpatch(data, length);
  ZarvoMemory_Free(data);
  return PushCode(L, rc);
}

/* ---- time and system ---- */

static int Time(lua_State* L) {
  lua_pushnumber(L, (lua_Number)ZarvoSys_GetTime());
  return 1;
}

static int MilliTime(lua_State* L) {
  lua_pushnumber(L, (lua_Number)ZarvoSys_GetMilliTime());
  return 1;
}

static int GetTimeOfDay(lua_State* L) {
  struct timeval tv;
  memset(&tv, 0, sizeof tv);
  ZarvoSys_Gettimeofday(&tv);
  lua_pushnumber(L, (lua_Number)tv.tv_sec);
  lua_pushnumber(L, (lua_Number)tv.tv_usec);
  return 2;
}

static int Tick(lua_State* L) {
  lua_pushnumber(L, (lua_Number)ZarvoSys_GetTickCount());
  return 1;
}

static int LocalTime(lua_State* L) {
  ZarvoSysTime t;
  memset(&t, 0, sizeof t);
  ZarvoSys_GetLocalTime(&t);
  char text[64];
  ZarvoSnprintf(text, (int)sizeof text, "%04d/%02d/%02d %02d:%02d:%02d %03d", t.wYear, t.wMonth,
                t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  lua_pushstring(L, text);
  return 1;
}

static int MkTime(lua_State* L) {
  if (lua_gettop(L) != 7) return 0;
  uint16_t f[7];
  for (int i = 0; i < 7; ++i) {
    if (lua_type(L, i + 1) != LUA_TNUMBER) return 0;
    f[i] = (uint16_t)luac_to_i16((double)lua_tonumber(L, i + 1));
  }
  ZarvoSysTime t;
  memset(&t, 0, sizeof t);
  t.wYear = f[0];
  t.wMonth = f[1];
  t.wDay = f[2];
  t.wHour = f[3];
  t.wMinute = f[4];
  t.wSecond = f[5];
  t.wMilliseconds = f[6];
  const struct timeval tv = ZarvoSys_MkTime(&t);
  lua_pushnumber(L, (lua_Number)tv.tv_sec);
  lua_pushnumber(L, (lua_Number)tv.tv_usec);
  return 2;
}

static int NtpProcess(lua_State* L) {
  if (lua_gettop(L) == 2 && lua_type(L, 1) == LUA_TNUMBER && lua_type(L, 2) == LUA_TNUMBER)
    ZarvoSys_NtpProcess((double)lua_tonumber(L, 1), (double)lua_tonumber(L, 2));
  return 0;
}

static int SysInfo(lua_State* L) {
  const char* key = lua_tostring(L, 1);
  if (key == NULL) return 0;
  if (strcmp(key, "os") == 0) {
    lua_pushstring(L, ZarvoSys_GetOSType());
  } else if (strcmp(key, "dvc") == 0) {
    const char* id = ZarvoSys_GetDeviceID();
    if (id == NULL) return 0;
    lua_pushstring(L, id);
  } else if (strcmp(key, "ILP") == 0) {
    char model[16];
    lua_pushstring(L, ZarvoSys_GetDataModel(model));
  } else {
    return 0;
  }
  return 1;
}

static int SdkInfo(lua_State* L) {
  const char* key = lua_tostring(L, 1);
  if (key == NULL || strcmp(key, "version") != 0) return 0;
  lua_pushstring(L, kSdkVersion);
  lua_pushnumber(L, kSdkStamp);
  return 2;
}

static int Support(lua_State* L) {
  const char* name = lua_tostring(L, 1);
  int loaded = 0;
  if (name != NULL) {
    lua_getglobal(L, name);
    loaded = lua_type(L, -1) == LUA_TTABLE;
    lua_pop(L, 1);
  }
  lua_pushboolean(L, loaded);
  return 1;
}

static int GetMemFree(lua_State* L) { return PushCode(L, ZarvoSys_GetMemFree()); }
static int GetCpuProcTime(lua_State* L) { return PushCode(L, ZarvoSys_GetCpuProcTime()); }
static int GetCpuOccupy(lua_State* L) {
  (void)L;
  ZarvoSys_GetCpuOccupy();
  return 0;
}

static const luaL_Reg kShell[] = {
    {"exit", Exit},
    {"start", Start},
    {"postmessage", PostMessage},
    {"regcb", RegCb},
    {"callc", CallC},
    {"starttimer", StartTimer},
    {"canceltimer", CancelTimer},
    {"openenv", OpenEnv},
    {"closeenv", CloseEnv},
    {"setenv", SetEnv},
    {"getenv", GetEnv},
    {"rmenvkey", RmEnvKey},
    {"querymacro", QueryMacro},
    {"opencfg", OpenCfg},
    {"closecfg", CloseCfg},
    {"savecfg", SaveCfg},
    {"getcfg", GetCfg},
    {"setcfg", SetCfg},
    {"removecfg", RemoveCfg},
    {"updatecfg", UpdateCfg},
    {"lmodinfo", LmodInfo},
    {"updatelmodpatch", UpdateLmodPatch},
    {"time", Time},
    {"millitime", MilliTime},
    {"gettimeofday", GetTimeOfDay},
    {"tick", Tick},
    {"localtime", LocalTime},
    {"mktime", MkTime},
    {"ntpprocess", NtpProcess},
    {"sysinfo", SysInfo},
    {"sdkinfo", SdkInfo},
    {"support", Support},
    {"getmemfree", GetMemFree},
    {"getcpuproctime", GetCpuProcTime},
    {"getcpuoccupy", GetCpuOccupy},
    {NULL, NULL},
};

int luaopen_shell(lua_State* L) {
  luaL_newlib(L, kShell);
  return 1;
}
