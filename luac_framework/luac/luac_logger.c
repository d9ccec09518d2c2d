/*
 * Gives scripts a logging module that writes to two places: the process-wide logger and an
 * optional log owned by the calling engine. The level functions share luac_logger_print, which
 * joins the arguments into one bounded line, asks each logger whether it wants the level, and
 * looks up the script position only if one does. Opening a log replaces the engine's previous one,
 * and later prints, reads and dumps on that engine use it. Log content read back reaches the
 * script as a boxed byte buffer that takes over the block.
 */
#include "luac_framework/luac/luac_logger.h"

#include <lauxlib.h>
#include <lua.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "luac_framework/cfg_mgr.h"
#include "luac_framework/lengine/leng.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/common/rbuffer/luac_rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lua/luac_lua.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_module_util.h"

/* Includes the closing NUL, so a line holds at most 1023 bytes of text. */
#define LINE_SIZE 1024
/* "LMOD" is the first module an engine log registers. */
#define ENGINE_LOG_LMOD 1

/* Engine threads share the caches: registration happens under this lock, once per logger. */
static pthread_mutex_t g_module_lock = PTHREAD_MUTEX_INITIALIZER;

/* The index is valid only for the logger it came from, so the cache remembers that logger and
   registers the name again when the process logger has changed. Returns 0 without touching the
   cache when there is no process logger. */
int luac_logger_ModuleIndex(luac_logger_module* cache, const char* name) {
  logger* log = globalLogger_GetInstance();
  if (log == NULL) return 0;
  pthread_mutex_lock(&g_module_lock);
  if (cache->logger != log) {
    cache->index = logger_RegisterModule(log, name);
    cache->logger = log;
  }
  const int index = cache->index;
  pthread_mutex_unlock(&g_module_lock);
  return index;
}

/* Appends at *len and cuts what does not fit. vsnprintf returns the length it wanted, not what it
   wrote, hence the clamp: with *len 1000 and 50 more bytes, 23 are stored and *len becomes 1023,
   after which further calls do nothing. */
static void Add(char* line, int* len, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
static void Add(char* line, int* len, const char* format, ...) {
  if (*len >= LINE_SIZE - 1) return;
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(line + *len, (size_t)(LINE_SIZE - *len), format, ap);
  va_end(ap);
  if (n > 0) *len = *len + n < LINE_SIZE - 1 ? *len + n : LINE_SIZE - 1;
}

/* Each argument is formatted by its Lua type without calling tostring or metamethods, so printing
   runs no script code for the values. Strings go through %s and so end at an embedded NUL. */
void luac_logger_print(lua_State* L, int level) {
  if (L == NULL) return;
  char line[LINE_SIZE];
  int len = 0;
  line[0] = '\0';
  const int top = lua_gettop(L);
  for (int i = 1; i <= top; ++i) {
    switch (lua_type(L, i)) {
      case LUA_TNIL:
        Add(line, &len, "nil  ");
        break;
      case LUA_TBOOLEAN:
        Add(line, &len, "%s  ", lua_toboolean(L, i) ? "true" : "false");
        break;
      case LUA_TNUMBER:
        Add(line, &len, "%.14g  ", (double)lua_tonumber(L, i));
        break;
      case LUA_TSTRING:
        Add(line, &len, "%s  ", lua_tostring(L, i));
        break;
      case LUA_TTABLE:
        /* Only the low 32 bits of the address are shown, so equal numbers do not prove that two
           values are the same object. */
        Add(line, &len, "table(%x) ", (unsigned)(uintptr_t)lua_topointer(L, i));
        break;
      case LUA_TFUNCTION:
        Add(line, &len, "func(%x) ", (unsigned)(uintptr_t)lua_topointer(L, i));
        break;
      case LUA_TUSERDATA:
      case LUA_TLIGHTUSERDATA:
        Add(line, &len, "udata(%x) ", (unsigned)(uintptr_t)lua_touserdata(L, i));
        break;
      /* Threads add nothing; a call whose arguments are all threads leaves len at 0 and logs
         nothing. */
      default: /* threads */
        break;
    }
  }
  if (len == 0) return;
  luaEngine* engine = luaEngine_GetEnv(L);
  logger* own = engine != NULL ? engine->log : NULL;
  static luac_logger_module lmod = {NULL, 0};
  logger* log = globalLogger_GetInstance();
  /* Module 0 stands for both a level outside 0 to 6 and an absent process logger, and switches the
     global output off. */
  const int module = level >= 0 && level <= 6 ? luac_logger_ModuleIndex(&lmod, "LMOD") : 0;
  const int global = module != 0 && logger_Enabled(log, level, module);
  const int local = own != NULL && logger_Enabled(own, level, ENGINE_LOG_LMOD);
  /* Leaves before the call stack is examined, which keeps disabled levels cheap. */
  if (!global && !local) return;
  char src[LUA_IDSIZE];
  int at = 0;
  luac_lua_where(L, src, &at);
  /* The line is passed as an argument, not as the format, so a percent sign in script text is
     printed literally. */
  if (local) logger_Print(own, level, ENGINE_LOG_LMOD, src, at, "%s", line);
  if (global) logger_Print(log, level, module, src, at, "[%s:%d:%s]", src, at, line);
}

/* ---- the script module ---- */

#define LEVEL_FUNCTION(fn, level)  \
  static int fn(lua_State* L) {    \
    luac_logger_print(L, (level)); \
    return 0;                      \
  }
LEVEL_FUNCTION(Error, LOGGER_LEVEL_ERR)
LEVEL_FUNCTION(Warning, LOGGER_LEVEL_WAR)
LEVEL_FUNCTION(Trace, LOGGER_LEVEL_TRC)
LEVEL_FUNCTION(Info, LOGGER_LEVEL_INF)
LEVEL_FUNCTION(Verbose, LOGGER_LEVEL_VBS)
LEVEL_FUNCTION(Perf, LOGGER_LEVEL_PRF)
LEVEL_FUNCTION(Debug, LOGGER_LEVEL_DBG)

/* A number argument cut to 32 bits, or fallback when it is absent or 0. */
static uint32_t NumberOr(lua_State* L, int index, uint32_t fallback) {
  if (lua_isnoneornil(L, index)) return fallback;
  /* lua_tonumber gives 0 for a value that is not a number, so such an argument also takes the
     fallback. */
  const uint32_t v = (uint32_t)luac_to_i32((double)lua_tonumber(L, index));
  return v != 0 ? v : fallback;
}

/* Bit 0x01 of the configured output: "logger"/"output" of the process logger's configuration
 * file, else "user"/"item"/"log_output", else none. */
static uint32_t ConfiguredFileOutput(void) {
  const char* file = globalLogger_GetConfigFile();
  /* Copies: another engine may change these keys meanwhile. */
  char* v = file != NULL && file[0] != '\0' ? configMgr_GetCopy(file, "logger", "output") : NULL;
  /* Tried only when the first key is absent: a first key holding "2" masks to 0 and still ends the
     search. */
  if (v == NULL) v = configMgr_GetCopy("user", "item", "log_output");
  const uint32_t output = v != NULL ? (uint32_t)strtoul(v, NULL, 10) & LOGGER_OUTPUT_FILE : 0;
  ZarvoMemory_Free(v);
  return output;
}

/* Without a file name string or an engine it returns at once and keeps the current log. Otherwise
   the old log is closed before the new one is opened, so if opening fails the engine is left with
   no log of its own. */
static int Open(lua_State* L) {
  const int top = lua_gettop(L);
  luaEngine* engine = luaEngine_GetEnv(L);
  const char* file = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : NULL;
  if (file == NULL || engine == NULL) return 0;
  uint32_t output = NumberOr(L, 2, 0);
  if (output == 0) output = LOGGER_OUTPUT_RING | ConfiguredFileOutput();
  const uint32_t level = NumberOr(L, 3, 0xffffffffu);
  const uint32_t style = top >= 4 ? NumberOr(L, 4, 225) : 225;
  const int flush = lua_toboolean(L, 5);
  const uint32_t maxSize = top >= 6 ? NumberOr(L, 6, 0x100000) : 0x100000;
  const int keep = lua_toboolean(L, 7);
  /* Overwriting is on when the argument is absent or nil, unlike flush and keep, which are then
     off. */
  const int overwrite = lua_isnoneornil(L, 8) ? 1 : lua_toboolean(L, 8);
  if (engine->log != NULL) {
    logger_Close(engine->log);
    engine->log = NULL;
  }
  engine->cacheLog = keep;
  logger* log = logger_Open(file, output, level, style, flush, maxSize, overwrite);
  if (log == NULL) return 0;
  logger_SetModuleFilter(log, "all");
  logger_RegisterModule(log, "LMOD"); /* the first module: ENGINE_LOG_LMOD */
  /* Stored only after "LMOD" is registered, because luac_logger_print uses ENGINE_LOG_LMOD on this
     log without a lookup. */
  engine->log = log;
  return 0;
}

/* An empty byte buffer box with its metatable on the stack (may raise), made before the memory
 * it will hold. */
static luacAdapter* NewBufferBox(lua_State* L) {
  luacAdapter* box = luacAdapter_NewL(L);
  luaL_setmetatable(L, luac_getmetaname(LUAC_CLASS_RBUFFER));
  return box;
}

/* Puts a byte buffer that takes over a memory-layer block into the box; 0 (and the block freed)
 * when there is no block or no buffer can be made. */
static int FillBox(luacAdapter* box, char* content, uint32_t length) {
  rbuffer* buf = content != NULL && length != 0 ? rbuffer_new(0) : NULL;
  if (buf == NULL) {
    ZarvoMemory_Free(content);
    return 0;
  }
  /* From here the buffer owns the block; rbuffer_writedone then marks its length bytes as written,
     so they can be read. */
  rbuffer_set_mem(buf, (uint8_t*)content, length);
  rbuffer_writedone(buf, length);
  luacAdapter_Box(box, LUAC_CLASS_RBUFFER, buf);
  return 1;
}

static int Read(lua_State* L) {
  luaEngine* engine = luaEngine_GetEnv(L);
  if (engine == NULL || engine->log == NULL) return 0;
  /* Made before logger_Read because creating the box may raise, and the content block would then
     have no owner. */
  luacAdapter* box = NewBufferBox(L);
  uint32_t length = 0;
  char* content = logger_Read(engine->log, &length);
  return FillBox(box, content, length);
}

/* Needs exactly two arguments. The second one's Lua type picks the lookup: the number 3 is a
   position, while the string "3" is a name. When nothing is found the box stays unfilled and the
   script gets no value. */
static int ReadCached(lua_State* L) {
  if (lua_gettop(L) != 2) return 0;
  const char* name = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : NULL;
  const int type = lua_type(L, 2);
  if (name == NULL || (type != LUA_TNUMBER && type != LUA_TSTRING)) return 0;
  luacAdapter* box = NewBufferBox(L);
  logCache* cache = logCacheMgr_GetCache(name);
  if (cache == NULL) return 0;
  uint32_t length = 0;
  char* content = type == LUA_TNUMBER ? logCache_GetByPosition(
                                            cache, luac_to_i32((double)lua_tonumber(L, 2)), &length)
                                      : logCache_GetByName(cache, lua_tostring(L, 2), &length);
  return FillBox(box, content, length);
}

static int Dump(lua_State* L) {
  rbuffer* buf = luac_tobuffer(L, 1);
  if (buf == NULL) return 0;
  luaEngine* engine = luaEngine_GetEnv(L); /* may raise: before the copy is made */
  /* Every readable byte, also when the data wraps round the buffer's end. */
  uint32_t length = 0;
  char* bytes = luac_buffer_copy(buf, &length, NULL);
  if (bytes == NULL) return 0;
  if (engine != NULL && engine->log != NULL) logger_Dump(engine->log, bytes, length);
  logger_Dump(globalLogger_GetInstance(), bytes, length);
  /* Both dumps use the same copy, so it is freed only after the second. */
  ZarvoMemory_Free(bytes);
  return 0;
}

static const luaL_Reg kLogger[] = {
    {"error", Error},     {"warning", Warning},
    {"trace", Trace},     {"info", Info},
    {"verbose", Verbose}, {"perf", Perf},
    {"debug", Debug},     {"open", Open},
    {"read", Read},       {"readcached", ReadCached},
    {"dump", Dump},       {NULL, NULL},
};

int luaopen_logger(lua_State* L) {
  /* The table is only left on the stack as the result; giving it a global name is up to the
     caller. */
  luaL_newlib(L, kLogger);
  return 1;
}
