#include "luac_framework/luac/luac_zarvof.h"

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/common/rbuffer/luac_rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/luac/luac.h"
#include "luac_framework/luac/luac_adapter.h"

#define ZARVOF_META "zarvof_meta"
#define MODE_MAX 16
/* Largest count read at once: count + 1 bytes must stay a valid 32-bit size. */
#define READ_MAX 0x7ffffffe

/* An open file as an object of the object base: its last release closes the file. */
typedef struct FileObj {
  cOOPBase base;
  cOOPInterface itf;
  FILE* file;
} FileObj;

static uint32_t FileRelease(void* object) {
  FileObj* f = object;
  const uint32_t left = cOOPBase_Release(object);
  if (left != 0) return left;
  if (f->file != NULL) ZarvoFclose(f->file);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, f);
  return 0;
}

/* The box at index 1 and its mode text; NULL when it is not a file object. */
static luacAdapter* ToBox(lua_State* L, const char** mode) {
  void* payload = NULL;
  if (luaL_testudata(L, 1, ZARVOF_META) == NULL) return NULL;
  luacAdapter* box = lua_toluacadapter(L, 1, &payload);
  if (box == NULL || payload == NULL || luacAdapter_GetCLS(box) != LUAC_CLASS_ZARVOF) return NULL;
  if (mode != NULL) *mode = payload;
  return box;
}

/* The open file of the object at index 1, or NULL (closed, or not a file object). */
static FILE* FileOf(lua_State* L, const char** mode) {
  luacAdapter* box = ToBox(L, mode);
  FileObj* f = box != NULL ? luacAdapter_GetCObj(box) : NULL;
  return f != NULL ? f->file : NULL;
}

/* A number cut to a 32-bit integer; outside that range (or not a number) INT32_MIN. */
static int32_t ToInt32(lua_State* L, int index) {
  int isnum = 0;
  const lua_Number n = lua_tonumberx(L, index, &isnum);
  if (!isnum || !isfinite(n) || n < (lua_Number)INT32_MIN || n >= (lua_Number)INT32_MAX + 1.0) {
    return INT32_MIN;
  }
  return (int32_t)n;
}

/* The count for read and gets: the given number (or the file's size when absent), never more
 * than limit; 0 for a count below 1, which reads nothing. */
static uint32_t CountOf(lua_State* L, int index, FILE* file, int32_t extra) {
  const int32_t size = ZarvoFsize(file);
  lua_Number want;
  if (lua_isnoneornil(L, index)) {
    want = size;
  } else {
    int isnum = 0;
    want = lua_tonumberx(L, index, &isnum);
    if (!isnum || !isfinite(want)) return 0;
  }
  if (size >= 0 && want > (lua_Number)size + extra) want = (lua_Number)size + extra;
  if (want < 1) return 0;
  if (want > READ_MAX) want = READ_MAX;
  return (uint32_t)want;
}

/* The process logger's module "ZARVOF", registered once per logger. */
static int LogModule(void) {
  static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  static const logger* of;
  static int index;
  logger* log = globalLogger_GetInstance();
  if (log == NULL) return 0;
  pthread_mutex_lock(&lock);
  if (of != log) {
    index = globalLogger_RegisterModule("ZARVOF");
    of = log;
  }
  const int module = index;
  pthread_mutex_unlock(&lock);
  return module;
}

/* No descriptor free: logged at ERR whatever the module filter, at most once every 5 s with
 * the count of those in between. */
static void NoDescriptor(const char* path, int err) {
  static ZarvoLogLimit limit;
  uint32_t times = 0;
  if (!ZarvoLogLimit_Due(&limit, 5000, &times)) return;
  GLOBAL_LOG(LOGGER_LEVEL_ERR, LogModule() | LOGGER_MODULE_ANY_FILTER,
             "open(%.100s) failed: %s (errno %d; %u time(s) since the last line)", path,
             strerror(err), err, (unsigned)times);
}

/* ---- module functions ---- */

static int Open(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TSTRING) return 0;
  const char* path = lua_tostring(L, 1);
  const char* mode = lua_tostring(L, 2);
  char* copy = NULL;
  luacAdapter* box = lua_newluacadapter(L, MODE_MAX, (void**)&copy);
  luaL_setmetatable(L, ZARVOF_META);
  ZarvoStrlcpy(copy, mode, MODE_MAX);
  FileObj* f = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *f);
  if (f == NULL) return 0;
  memset(f, 0, sizeof *f);
  errno = 0;
  f->file = ZarvoFopen(path, mode);
  if (f->file == NULL) {
    const int err = errno;
    ZarvoMemory_DebugFree(__FILE__, __LINE__, f);
    if (err != EMFILE && err != ENFILE) return 0;
    NoDescriptor(path, err);
    lua_pushnil(L);
    lua_pushstring(L, strerror(err)); /* "Too many open files" */
    return 2;
  }
  cOOPBase_Init(&f->base, &f->itf, FileRelease, NULL);
  luacAdapter_Box(box, LUAC_CLASS_ZARVOF, f);
  return 1;
}

static int Mkdir(lua_State* L) {
  if (lua_type(L, 1) == LUA_TSTRING) {
    ZarvoFmkdir(lua_tostring(L, 1), lua_isnoneornil(L, 2) ? 0 : ToInt32(L, 2));
  }
  return 0;
}

static int Rename(lua_State* L) {
  if (lua_type(L, 1) == LUA_TSTRING && lua_type(L, 2) == LUA_TSTRING) {
    ZarvoFrename(lua_tostring(L, 1), lua_tostring(L, 2));
  }
  return 0;
}

static int Delete(lua_State* L) {
  if (lua_type(L, 1) == LUA_TSTRING) ZarvoFdelete(lua_tostring(L, 1));
  return 0;
}

/* ---- methods ---- */

static int Read(lua_State* L) {
  const char* mode = NULL;
  FILE* file = FileOf(L, &mode);
  if (file == NULL) return 0;
  const uint32_t count = CountOf(L, 2, file, 0);
  if (count == 0) return 0;
  uint32_t got = 0;
  if (strchr(mode, 'b') == NULL) {
    /* Collected with the state if anything raises. */
    char* scratch = lua_newuserdata(L, (size_t)count + 1);
    ZarvoFread(file, scratch, count, &got);
    if (got == 0) return 0;
    scratch[got] = '\0';
    lua_pushstring(L, scratch);
    return 1;
  }
  luacAdapter* box = luacAdapter_NewL(L);
  luaL_setmetatable(L, "rbuffer_meta");
  rbuffer* buf = rbuffer_new(count + 1);
  if (buf == NULL || buf->storage == NULL) {
    rbuffer_release(buf);
    return 0;
  }
  ZarvoFread(file, buf->storage, count, &got);
  if (got == 0) {
    rbuffer_release(buf);
    return 0;
  }
  rbuffer_writedone(buf, got);
  luacAdapter_Box(box, LUAC_CLASS_RBUFFER, buf);
  return 1;
}

static int Write(lua_State* L) {
  FILE* file = FileOf(L, NULL);
  if (file == NULL) return 0;
  uint32_t count = 0;
  if (lua_type(L, 2) == LUA_TSTRING) {
    size_t len = 0;
    const char* text = lua_tolstring(L, 2, &len);
    if (len > 0 && len <= UINT32_MAX) ZarvoFwrite(file, text, (uint32_t)len, &count);
    return 0;
  }
  rbuffer* buf = luac_tobuffer(L, 2);
  /* Every readable byte: the run at the read position, then the one wrapped to the start. */
  uint32_t first = 0;
  const uint8_t* p = rbuffer_get_rptr(buf, &first);
  if (p == NULL) return 0;
  if (ZarvoFwrite(file, p, first, &count) == 0 && first < rbuffer_datasize(buf)) {
    ZarvoFwrite(file, buf->storage, rbuffer_datasize(buf) - first, &count);
  }
  return 0;
}

static int Gets(lua_State* L) {
  FILE* file = FileOf(L, NULL);
  if (file == NULL || lua_isnoneornil(L, 2)) return 0;
  /* The line buffer's size counts the terminator: the whole file fits in size + 1; one more
   * keeps a cut count above 1, so that the end of the file still gives no result. */
  const uint32_t count = CountOf(L, 2, file, 2);
  if (count == 0) return 0;
  char* scratch = lua_newuserdata(L, (size_t)count + 1);
  if (ZarvoFgets(file, scratch, (int)count) == NULL) return 0;
  lua_pushstring(L, scratch);
  return 1;
}

static int Puts(lua_State* L) {
  FILE* file = FileOf(L, NULL);
  if (file != NULL && lua_type(L, 2) == LUA_TSTRING) ZarvoFputs(file, lua_tostring(L, 2));
  return 0;
}

static int Flush(lua_State* L) {
  FILE* file = FileOf(L, NULL);
  lua_pushinteger(L, file != NULL ? ZarvoFflush(file) : -1);
  return 1;
}

static int Size(lua_State* L) {
  FILE* file = FileOf(L, NULL);
  lua_pushnumber(L, file != NULL ? (lua_Number)(uint32_t)ZarvoFsize(file) : 0);
  return 1;
}

static int Seek(lua_State* L) {
  FILE* file = FileOf(L, NULL);
  lua_pushinteger(L, file != NULL ? ZarvoFseek(file, ToInt32(L, 3), ToInt32(L, 2)) : 0);
  return 1;
}

static int Eof(lua_State* L) {
  FILE* file = FileOf(L, NULL);
  lua_pushboolean(L, file == NULL || ZarvoFeof(file) != 0);
  return 1;
}

static int Close(lua_State* L) {
  luacAdapter* box = ToBox(L, NULL);
  if (box != NULL) luacAdapter_ReleaseL(box);
  return 0;
}

static const luaL_Reg kMethods[] = {
    {"read", Read},   {"write", Write}, {"gets", Gets}, {"puts", Puts},
    {"flush", Flush}, {"size", Size},   {"seek", Seek}, {"eof", Eof},
    {"close", Close}, {"__gc", Close},  {NULL, NULL},
};

static const luaL_Reg kModule[] = {
    {"open", Open}, {"mkdir", Mkdir}, {"rename", Rename}, {"delete", Delete}, {NULL, NULL},
};

int luaopen_zarvof(lua_State* L) { return luac_openclass(L, ZARVOF_META, kMethods, kModule); }
