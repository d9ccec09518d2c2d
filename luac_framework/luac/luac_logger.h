/* luac_logger_print: the arguments of a Lua call as one log line (the interpreter's print, the
 * module loader's error lines). Runs on the state's thread. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_LOGGER_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_LOGGER_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* Every value on the stack, in order, as "nil  ", "true  ", "%.14g  ", "%s  ", "table(%x) ",
 * "func(%x) ", "udata(%x) " (threads skipped; the line cut at 1023 characters); nothing for an
 * empty line. When the calling engine has its own log the line goes there too (module "LMOD",
 * the script's source and line). Levels 0 to 6 go to the process logger, module "LMOD", as
 * "[source:line:text]" with the innermost running script function's short source and line.
 * Never raises. */
ZARVO_API void luac_logger_print(struct lua_State* L, int level);

/* The script module "logger" (class 3): error, warning, trace, info, verbose, perf and debug
 * (luac_logger_print at levels 0 to 6); open(file, [output], [level], [style], [flush],
 * [maxsize], [keep], [overwrite]) opens the calling engine's own log (output 0: the in-memory
 * ring plus the file when the configuration's "output" has bit 0x01; keep: the engine's end
 * moves the ring into the log cache named after its module); read (the ring as a byte buffer);
 * readcached(cache, position or log name); dump(byte buffer) to both logs. */
ZARVO_API int luaopen_logger(struct lua_State* L);

/* The index of a module in the current process logger, registered once per logger instance
 * (internal to the library; thread-safe). */
typedef struct luac_logger_module {
  const void* logger;
  int index;
} luac_logger_module;
int luac_logger_ModuleIndex(luac_logger_module* cache, const char* name);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_LOGGER_H_ */
