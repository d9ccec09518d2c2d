/* luac_bare LIBDIR: a state made through the runtime's exported C API without starting the
 * framework (luaL_newstate, luaL_openlibs, luac_loadprelibs), as a host that embeds only the
 * interpreter makes it. The process logger keeps its lines in memory; print must reach it beside
 * logger.info, and package.loadlib must hand the export table to the library's luac_InitDLL
 * (the fixture libluac_ext.so in LIBDIR counts its calls). Prints "ok" and exits 0, else
 * "FAIL: ..." and 1. */
#include <dlfcn.h>
#include <lua.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef int (*ConfigInitFn)(const char*, const char*);
typedef int (*LoggerInitFn)(const char*, const char*);
typedef void* (*LoggerInstanceFn)(void);
typedef char* (*LoggerReadFn)(void*, uint32_t*);
typedef void (*FreeFn)(void*);
typedef int (*SetLibDirFn)(const char*);
typedef lua_State* (*NewStateFn)(void);
typedef void (*OpenLibsFn)(lua_State*);
typedef int (*PrelibsFn)(lua_State*);
typedef int (*LoadStringFn)(lua_State*, const char*);
typedef int (*PcallFn)(lua_State*, int, int, int, int, lua_CFunction);
typedef const char* (*ToStringFn)(lua_State*, int, size_t*);
typedef void (*CloseFn)(lua_State*);

static int Fail(const char* what, const char* detail) {
  printf("FAIL: %s%s%s\n", what, detail != NULL ? ": " : "", detail != NULL ? detail : "");
  return 1;
}

#define SYM(type, name)                           \
  type name = (type)(uintptr_t)dlsym(lib, #name); \
  if (name == NULL) return Fail("libtessik.so lacks " #name, NULL)

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: luac_bare LIBDIR", NULL);
  void* lib = dlopen("libtessik.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return Fail("dlopen", dlerror());
  SYM(ConfigInitFn, configMgr_Init);
  SYM(LoggerInitFn, globalLogger_Init);
  SYM(LoggerInstanceFn, globalLogger_GetInstance);
  SYM(LoggerReadFn, logger_Read);
  SYM(FreeFn, ZarvoMemory_Free);
  SYM(SetLibDirFn, ZarvoFsetlibdir);
  SYM(NewStateFn, luaL_newstate);
  SYM(OpenLibsFn, luaL_openlibs);
  SYM(PrelibsFn, luac_loadprelibs);
  SYM(LoadStringFn, luaL_loadstring);
  SYM(PcallFn, lua_pcallk);
  SYM(ToStringFn, lua_tolstring);
  SYM(CloseFn, lua_close);
  /* The process logger alone, its lines in memory (output 4), every module and level. */
  if (configMgr_Init(NULL, "log_output=4,log_filter=-1,log_level=127") != 0 ||
      globalLogger_Init(NULL, NULL) != 0)
    return Fail("process logger", NULL);
  ZarvoFsetlibdir(argv[1]);
  lua_State* L = luaL_newstate();
  if (L == NULL) return Fail("luaL_newstate", NULL);
  luaL_openlibs(L);
  luac_loadprelibs(L);
  static const char kCode[] =
      "print('bare print', 1) logger.info('bare info') "
      "local f, err = package.loadlib('libluac_ext.so', 'luac_ext_hello') "
      "if not f then return 'loadlib: ' .. tostring(err) end "
      "local text, inits = f() "
      "return text .. ' ' .. inits";
  if (luaL_loadstring(L, kCode) != 0 || lua_pcallk(L, 0, 1, 0, 0, NULL) != 0)
    return Fail("script", lua_tolstring(L, -1, NULL));
  const char* result = lua_tolstring(L, -1, NULL);
  if (result == NULL || strcmp(result, "hello 1") != 0)
    return Fail("package.loadlib did not call luac_InitDLL once", result);
  uint32_t length = 0;
  char* ring = logger_Read(globalLogger_GetInstance(), &length);
  const int printed = ring != NULL && strstr(ring, "bare print  1  ") != NULL;
  const int logged = ring != NULL && strstr(ring, "bare info  ") != NULL;
  ZarvoMemory_Free(ring);
  lua_close(L);
  if (!logged) return Fail("logger.info did not reach the process logger", NULL);
  if (!printed) return Fail("print did not reach the process logger", NULL);
  printf("ok\n");
  return 0;
}
