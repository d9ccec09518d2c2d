#include "luac_framework/luac/luac_logger.h"

#include <lua.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lua/luac_lua.h"

#define LINE_SIZE 1024

/* Engine threads share the caches: registration happens under this lock, once per logger. */
static pthread_mutex_t g_module_lock = PTHREAD_MUTEX_INITIALIZER;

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
        Add(line, &len, "table(%x) ", (unsigned)(uintptr_t)lua_topointer(L, i));
        break;
      case LUA_TFUNCTION:
        Add(line, &len, "func(%x) ", (unsigned)(uintptr_t)lua_topointer(L, i));
        break;
      case LUA_TUSERDATA:
      case LUA_TLIGHTUSERDATA:
        Add(line, &len, "udata(%x) ", (unsigned)(uintptr_t)lua_touserdata(L, i));
        break;
      default: /* threads */
        break;
    }
  }
  if (len == 0 || level < 0 || level > 6) return;
  static luac_logger_module lmod = {NULL, 0};
  const int module = luac_logger_ModuleIndex(&lmod, "LMOD");
  logger* log = globalLogger_GetInstance();
  if (!logger_Enabled(log, level, module)) return;
  char src[LUA_IDSIZE];
  int at = 0;
  luac_lua_where(L, src, &at);
  logger_Print(log, level, module, src, at, "[%s:%d:%s]", src, at, line);
}
