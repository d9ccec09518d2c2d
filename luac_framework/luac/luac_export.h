/* The native extension table: the framework's functions for native libraries that scripts load
 * (package.loadlib hands g_luac_export_apis to a library's "luac_InitDLL"). 42 groups of
 * function pointers at fixed positions, a binary interface; unlisted positions are NULL.
 * Groups: 0 memory, 1 files, 2 strings, 3 system, 4 threads, 5 logging, 6 interpreter, 7 engines
 * and objects, 8 byte buffers, 9 containers, 10 text conversion. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_EXPORT_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_EXPORT_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LUAC_EXPORT_GROUPS 42

/* Any function; cast to its own type before calling. */
typedef void (*luac_export_fn)(void);

ZARVO_API extern const luac_export_fn* const g_luac_export_apis[LUAC_EXPORT_GROUPS];
/* Element 0 is g_luac_export_apis; the others are NULL. */
ZARVO_API extern const void* const g_luac_import_apis[LUAC_EXPORT_GROUPS];

/* Hands the interpreter's changes (lua/luac_lua.h) the runtime's log line (luac_logger_print),
 * its library registry (luac_add_loadlib) and g_luac_export_apis. The framework's start-up and
 * luac_loadprelibs call it, so that every state with the built-in modules has them. */
void luac_export_hooklua(void);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_EXPORT_H_ */
