/*
 * Builds the tables of function pointers through which native libraries reach the framework, and
 * hands them to the interpreter. A library finds a function by two numbers, the group and the
 * position inside it, so the order of the entries is the interface itself: an entry that moves
 * makes existing libraries call the wrong function. Interpreter macros have no address, so small
 * wrapper functions stand in for them in group 6. luac_export_hooklua passes the finished table
 * on, together with the log, library lookup and guard functions.
 */
#include "luac_framework/luac/luac_export.h"

#include <lauxlib.h>
#include <lua.h>

#include "luac_framework/lengine/leng.h"
#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/common/list/Qorvqueue.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/common/rbuffer/rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"
#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"
#include "luac_framework/lua/luac_lua.h"
#include "luac_framework/luac/luac.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_add.h"
#include "luac_framework/luac/luac_iconv.h"
#include "luac_framework/luac/luac_logger.h"

/* Functions doing what the interpreter's macros of these names do. */
static lua_Number Api_tonumber(lua_State* L, int i) { return lua_tonumber(L, i); }
/* A value that cannot be converted gives 0, the same as a real 0; callers that must tell them
   apart use lua_tointegerx, also in kGroup6. */
static lua_Integer Api_tointeger(lua_State* L, int i) { return lua_tointeger(L, i); }
static lua_Unsigned Api_tounsigned(lua_State* L, int i) { return lua_tounsigned(L, i); }
/* Popping is a lua_settop with a negative index: n = 2 becomes lua_settop(L, -3), which leaves the
   third value from the top as the new top. */
static void Api_pop(lua_State* L, int n) { lua_pop(L, n); }
static void Api_newtable(lua_State* L) { lua_newtable(L); }
static void Api_pushcfunction(lua_State* L, lua_CFunction f) { lua_pushcfunction(L, f); }
/* True for Lua functions and C functions alike, while lua_iscfunction accepts only the latter. */
static int Api_isfunction(lua_State* L, int i) { return lua_isfunction(L, i); }
static int Api_istable(lua_State* L, int i) { return lua_istable(L, i); }
/* False for full userdata, which lua_isuserdata accepts as well. */
static int Api_islightuserdata(lua_State* L, int i) { return lua_islightuserdata(L, i); }
static int Api_isnil(lua_State* L, int i) { return lua_isnil(L, i); }
static int Api_isboolean(lua_State* L, int i) { return lua_isboolean(L, i); }
static int Api_isthread(lua_State* L, int i) { return lua_isthread(L, i); }
/* None means that the index holds no argument at all; an explicit nil is not none, and
   Api_isnoneornil accepts both. */
static int Api_isnone(lua_State* L, int i) { return lua_isnone(L, i); }
static int Api_isnoneornil(lua_State* L, int i) { return lua_isnoneornil(L, i); }
/* The macro takes the length of a literal at compile time, but a function only gets a pointer, so
   the text ends at its first NUL here. */
static const char* Api_pushliteral(lua_State* L, const char* s) { return lua_pushstring(L, s); }
static void Api_pushglobaltable(lua_State* L) { lua_pushglobaltable(L); }
/* A number at the index is turned into a string in place on the stack, so calling this on a key
   during a lua_next traversal disturbs the traversal. */
static const char* Api_tostring(lua_State* L, int i) { return lua_tostring(L, i); }
/* Checks against the version number this file is compiled with; a library that wants its own
   headers checked passes its own number to luaL_checkversion_, which is exported beside it. */
static void Api_checkversion(lua_State* L) { luaL_checkversion_(L, LUA_VERSION_NUM); }
/* No mode is given, so both text and precompiled chunks are accepted. */
static int Api_loadfile(lua_State* L, const char* f) { return luaL_loadfile(L, f); }

/* Brings functions of different signatures to one pointer type so that they fit one array. The
   cast also hides signature changes from the compiler: a changed parameter list still builds here
   but breaks the libraries that cast back to the old type. */
#define F(fn) ((luac_export_fn)(fn))
/* In all these tables the position counts along the rows, so ZarvoMemory_DebugAlloc, first in the
   second row, is position 3. The written size does not catch a missing entry, since C fills the
   rest with NULL, whereas one entry too many does not compile. New functions go at the end, with
   the size raised. */
static const luac_export_fn kGroup0[8] = {
    F(ZarvoMemory_Alloc),      F(ZarvoMemory_Realloc),      F(ZarvoMemory_Free),
    F(ZarvoMemory_DebugAlloc), F(ZarvoMemory_DebugRealloc), F(ZarvoMemory_DebugFree),
    F(ZarvoMemory_Dup),        F(ZarvoMemory_Dump),
};

static const luac_export_fn kGroup1[14] = {
    F(ZarvoSnprintf), F(ZarvoFgetworkdir), F(ZarvoFgetfullPath), F(ZarvoFopen),   F(ZarvoFclose),
    F(ZarvoFsize),    F(ZarvoFread),       F(ZarvoFwrite),       F(ZarvoFflush),  F(ZarvoFmkdir),
    F(ZarvoFrename),  F(ZarvoFdelete),     F(ZarvoFseek),        F(ZarvoFmkdirs),
};

static const luac_export_fn kGroup2[10] = {
    F(ZarvoStricmp), F(ZarvoStrnicmp), F(ZarvoStrnstr), F(ZarvoStrstrip),        F(ZarvoItoa),
    F(ZarvoStrlcpy), F(ZarvoStrsncpy), F(ZarvoStrdup),  F(ZarvoStrGetKVPairVal), F(ZarvoStrSplit),
};

static const luac_export_fn kGroup3[9] = {
    F(ZarvoSys_GetProcessID), F(ZarvoSys_GetThreadID),  F(ZarvoSys_GetTime),
    F(ZarvoSys_GetLocalTime), F(ZarvoSys_GetTickCount), F(ZarvoSys_GetOSType),
    F(ZarvoSys_GetDeviceID),  F(ZarvoSys_GetDataModel), F(ZarvoSys_SleepMS),
};

/* Mutexes take positions 0 to 3, events 4 to 7, messages 8 and 9, the thread pool 10 to 13 and the
   work of a single thread 14 to 16. */
static const luac_export_fn kGroup4[17] = {
    F(native_mutex_create),     F(native_mutex_destroy),      F(native_mutex_take),
    F(native_mutex_given),      F(native_event_create),       F(native_event_destroy),
    F(native_event_wait),       F(native_event_set),          F(TQueMessage_New),
    F(TQueMessage_Release),     F(ZarvoThreadPool_Alloc),     F(ZarvoThreadPool_Free),
    F(ZarvoThreadPool_Self),    F(ZarvoThreadPool_ContextOf), F(ZarvoThread_WaitMessages),
    F(ZarvoThread_PostMessage), F(ZarvoThread_GetJobName),
};

/* Positions 0 to 5 work on a logger, 6 and 7 on the global one. */
static const luac_export_fn kGroup5[8] = {
    F(logger_Open),  F(logger_Close), F(logger_SetModuleFilter),   F(logger_RegisterModule),
    F(logger_Print), F(logger_Dump),  F(globalLogger_GetInstance), F(globalLogger_RegisterModule),
};

/* Functions of the interpreter core come first (0 to 55), then the macro wrappers (56 to 72), then
   the auxiliary library with two more wrappers, Api_checkversion at 74 and Api_loadfile at 102;
   the last two, 112 and 113, belong to the adapter. */
static const luac_export_fn kGroup6[114] = {
    F(lua_absindex),
    F(lua_gettop),
    F(lua_settop),
    F(lua_pushvalue),
    F(lua_remove),
    F(lua_insert),
    F(lua_replace),
    F(lua_copy),
    F(lua_checkstack),
    F(lua_xmove),
    F(lua_isnumber),
    F(lua_isstring),
    F(lua_iscfunction),
    F(lua_isuserdata),
    F(lua_type),
    F(lua_typename),
    F(lua_tonumberx),
    F(lua_tointegerx),
    F(lua_tounsignedx),
    F(lua_toboolean),
    F(lua_tolstring),
    F(lua_rawlen),
    F(lua_tocfunction),
    F(lua_touserdata),
    F(lua_tothread),
    F(lua_topointer),
    F(lua_pushnil),
    F(lua_pushnumber),
    F(lua_pushinteger),
    F(lua_pushunsigned),
    F(lua_pushlstring),
    F(lua_pushstring),
    F(lua_pushvfstring),
    F(lua_pushfstring),
    F(lua_pushcclosure),
    F(lua_pushboolean),
    F(lua_pushlightuserdata),
    F(lua_pushthread),
    F(lua_getglobal),
    F(lua_gettable),
    F(lua_getfield),
    F(lua_rawget),
    F(lua_rawgeti),
    F(lua_rawgetp),
    F(lua_createtable),
    F(lua_newuserdata),
    F(lua_getmetatable),
    F(lua_getuservalue),
    F(lua_setglobal),
    F(lua_settable),
    F(lua_setfield),
    F(lua_rawset),
    F(lua_rawseti),
    F(lua_rawsetp),
    F(lua_setmetatable),
    F(lua_setuservalue),
    F(Api_tonumber),
    F(Api_tointeger),
    F(Api_tounsigned),
    F(Api_pop),
    F(Api_newtable),
    F(Api_pushcfunction),
    F(Api_isfunction),
    F(Api_istable),
    F(Api_islightuserdata),
    F(Api_isnil),
    F(Api_isboolean),
    F(Api_isthread),
    F(Api_isnone),
    F(Api_isnoneornil),
    F(Api_pushliteral),
    F(Api_pushglobaltable),
    F(Api_tostring),
    F(luaL_checkversion_),
    F(Api_checkversion),
    F(luaL_getmetafield),
    F(luaL_callmeta),
    F(luaL_tolstring),
    F(luaL_argerror),
    F(luaL_checklstring),
    F(luaL_optlstring),
    F(luaL_checknumber),
    F(luaL_optnumber),
    F(luaL_checkinteger),
    F(luaL_optinteger),
    F(luaL_checkunsigned),
    F(luaL_optunsigned),
    F(luaL_checkstack),
    F(luaL_checktype),
    F(luaL_checkany),
    F(luaL_newmetatable),
    F(luaL_setmetatable),
    F(luaL_testudata),
    F(luaL_checkudata),
    F(luaL_where),
    F(luaL_error),
    F(luaL_checkoption),
    F(luaL_fileresult),
    F(luaL_execresult),
    F(luaL_ref),
    F(luaL_unref),
    F(luaL_loadfilex),
    F(Api_loadfile),
    F(luaL_loadbufferx),
    F(luaL_loadstring),
    F(luaL_newstate),
    F(luaL_len),
    F(luaL_gsub),
    F(luaL_setfuncs),
    F(luaL_getsubtable),
    F(luaL_traceback),
    F(luaL_requiref),
    F(lua_newluacadapter),
    F(lua_toluacadapter),
};

/* The eight NULLs hold positions 2 to 9, so that cOOPCallback_Init stays at 10; removing one would
   shift everything after it. */
static const luac_export_fn kGroup7[29] = {
    F(luaEngine_GetEnv),
    F(luaEngine_CancelAsyncRPCCall),
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    F(cOOPCallback_Init),
    F(cOOPCallBack_Try),
    F(cOOPBase_AddReference),
    F(cOOPBase_Release),
    F(cOOPBase_Query),
    F(luacAdapter_NewL),
    F(luacAdapter_ReleaseL),
    F(luacAdapter_Box),
    F(luacAdapter_Unbox),
    F(luacAdapter_GetCLS),
    F(luacAdapter_GetCObj),
    F(luacRPCVar_New),
    F(luacRPCVar_Release),
    F(luacRPCFuncProto_New),
    F(luacRPCFuncProto_Release),
    F(luacRPCFuncProto_PushArgument),
    F(luacRPCFuncProto_PopResult),
    F(luacRPCFuncProto_CallAsync),
    F(luacRPCFuncProto_CallSync),
};

static const luac_export_fn kGroup8[17] = {
    F(rbuffer_new),       F(rbuffer_release),   F(rbuffer_set_mem),  F(rbuffer_reset),
    F(rbuffer_spacesize), F(rbuffer_writeable), F(rbuffer_get_wptr), F(rbuffer_writedone),
    F(rbuffer_write),     F(rbuffer_datasize),  F(rbuffer_readable), F(rbuffer_get_rptr),
    F(rbuffer_readdone),  F(rbuffer_read),      F(rbuffer_clone),    F(rbuffer_sub),
    F(rbuffer_append),
};

/* Lists fill positions 0 to 19, queues 24 to 31 and dictionaries 36 to 42; the four NULLs after
   the lists and after the queues keep those starting points fixed. */
static const luac_export_fn kGroup9[43] = {
    F(Qorvlist_new),
    F(Qorvlist_release),
    F(Qorvlist_node_new),
    F(Qorvlist_node_release),
    F(Qorvlist_node_get),
    F(Qorvlist_init),
    F(Qorvlist_size),
    F(Qorvlist_empty),
    F(Qorvlist_peek_front),
    F(Qorvlist_peek_back),
    F(Qorvlist_peek_next),
    F(Qorvlist_peek_prev),
    F(Qorvlist_insert_before),
    F(Qorvlist_insert_after),
    F(Qorvlist_remove),
    F(Qorvlist_push_front),
    F(Qorvlist_pop_front),
    F(Qorvlist_push_back),
    F(Qorvlist_pop_back),
    F(Qorvlist_search),
    NULL,
    NULL,
    NULL,
    NULL,
    F(Qorvq_new),
    F(Qorvq_release),
    F(Qorvq_init),
    F(Qorvq_uninit),
    F(Qorvq_pop),
    F(Qorvq_push),
    F(Qorvq_size),
    F(Qorvq_empty),
    NULL,
    NULL,
    NULL,
    NULL,
    F(Qorvdict_new),
    F(Qorvdict_release),
    F(Qorvdict_init),
    F(Qorvdict_uninit),
    F(Qorvdict_get),
    F(Qorvdict_set),
    F(Qorvdict_remove),
};

static const luac_export_fn kGroup10[3] = {
    F(get_wcs_len),
    F(mbs2wcs),
    F(wcs2mbs),
};

/* Only the first eleven elements are set; 11 to 41 are NULL, so a reader must test the group
   pointer before it indexes into it. The table carries no group lengths either. For example,
   [1][3] is ZarvoFopen. */
const luac_export_fn* const g_luac_export_apis[LUAC_EXPORT_GROUPS] = {
    kGroup0, kGroup1, kGroup2, kGroup3, kGroup4, kGroup5,
    kGroup6, kGroup7, kGroup8, kGroup9, kGroup10};

/* One more level of indirection: element 0 must be read as a pointer to the group array before a
   group and a position can be picked. */
const void* const g_luac_import_apis[LUAC_EXPORT_GROUPS] = {g_luac_export_apis};

void luac_export_hooklua(void) {
  /* The values are matched to the fields by position, so their order must follow the declaration
     of luacLuaHooks. */
  const luacLuaHooks hooks = {luac_logger_print, luac_add_loadlib, g_luac_export_apis,
                              luac_add_pushhostlib};
  luac_lua_sethooks(&hooks);
}
