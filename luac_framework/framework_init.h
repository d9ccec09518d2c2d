/* The runtime framework's entry API for hosts: one call starts every process-wide service in a
 * fixed order (clock-offset lock, directories, configuration, environments, process logger,
 * logger modules, thread pool, socket manager, resolver, module tables with a stored patch,
 * loader, engines, host callback list), one call stops them in reverse. Init and Uninit must not
 * run concurrently with each other or with any other call; the others may come from any host
 * thread once Init has returned. */
#ifndef LUAC_FRAMEWORK_FRAMEWORK_INIT_H_
#define LUAC_FRAMEWORK_FRAMEWORK_INIT_H_

#include <stdint.h>

#include "luac_framework/lengine/leng_host.h"
#include "luac_framework/lib/portable/zarvo/zarvo_types.h"
#include "luac_framework/luac/luac_add.h"

#ifdef __cplusplus
extern "C" {
#endif

/* luacHostCallBackFunc and luacHostCallBack come from the engines' host header. */

ZARVO_API extern int LOGGER_LENGINE_INDEX;
ZARVO_API extern int LOGGER_LMOD_INDEX;
ZARVO_API extern int LOGGER_LUAC_CLEANER_INDEX;

/* libDir NULL: "."; configFile and params may be NULL. 0 or the first failing step's code
 * (everything started is stopped again); 10132 once a stop gave up on an engine thread. */
ZARVO_API int luacFramework_Init(const char* workDir, const char* libDir, const char* configFile,
                                 const char* params);
/* 0; or 16007 (ZARVO_ERROR_LMOD_ENGINE_ABANDONED) when the engines' stop gave up on a thread
 * whose script code did not end (luaEngine_Uninit): then nothing further is torn down, the
 * configurations are saved and the log written out (waited for at most 0.5 s), later calls give
 * 16007 and Init 10132, and the host must not unload the library. The thread given up calls the
 * host no more: from the give-up on, its calls of the host's callbacks
 * (luacFramework_RegisterCallBack, luaEngine_RegisterCallBack), of completion functions the host
 * posted with (luacRPCFuncProto_PostSync) and of the host's native libraries
 * (luacFramework_Addluac: the open function and the C functions it registers in the registry,
 * the globals, package.loaded and the tables it returns, whether an engine's load opened it or
 * package.loadlib, see luac_add_pushhostlib) do nothing, and the host's module images
 * (luacFramework_Addlua) are read no more; so once this returns the host may free what its
 * callbacks and libraries use. C functions a library hands out otherwise (as upvalues, results of
 * its later calls, or registered later by its own functions) are not covered. Only host code that
 * the thread was inside when the stop gave up runs on to its own end (the log says so for a
 * callback, a hook or a library's open function). The give-up is logged at ERR whatever the module
 * filter. */
ZARVO_API int luacFramework_Uninit(void);
ZARVO_API const char* luacFramework_GetVersion(void);
/* Registers an lmod image the host keeps (it must outlive its use). */
ZARVO_API int luacFramework_Addlua(const char* name, const void* image, uint32_t length);
/* Registers a native library's open function (luac_add_addlib). */
ZARVO_API int luacFramework_Addluac(const char* name, luac_add_openfn openFunction);
/* env NULL: "system". */
ZARVO_API int luacFramework_SetEnv(const char* env, const char* key, const char* value);
/* A new copy of a stored text (free it with ZarvoMemory_Free); NULL otherwise. */
ZARVO_API char* luacFramework_GetEnv(const char* env, const char* key);
ZARVO_API int luacFramework_SetConfig(const char* iniText);
ZARVO_API int luacFramework_SetMacro(const char* name);
ZARVO_API int luacFramework_RegisterCallBack(const char* name, luacHostCallBackFunc function,
                                             const char* text, void* userData);

/* Calls visit(data, callback) for every host callback in registration order, under the list's
 * mutex (handed to the engines at luaEngine_Init; they read the list when they load). -1 before
 * Init. */
int luacFramework_VisitCallBacks(void (*visit)(void* data, const luacHostCallBack* callback),
                                 void* data);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_FRAMEWORK_INIT_H_ */
