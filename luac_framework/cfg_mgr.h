/* Configuration manager: the process-wide registry of named configurations, each an INI text
 * store. A configuration opened from a file is named by the file name as given (the file layer
 * resolves it) and can be saved back over that file; "user" is built from the parameter text at
 * start and never saved.
 *
 * Thread-safety: every call takes the manager's mutex and then the configuration's own (always
 * in that order). configMgr_Get hands out the store's own text, which another thread's change of
 * the same key frees: a reader that may run beside such a change (any engine thread) reads with
 * configMgr_GetCopy instead. */
#ifndef LUAC_FRAMEWORK_CFG_MGR_H_
#define LUAC_FRAMEWORK_CFG_MGR_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest configuration file read; a longer file is read cut and is then never saved. */
#define CONFIG_MGR_MAX_FILE 1048576u

/* Creates the manager, opens configFile (if any) as a savable configuration and builds "user"
 * from params: section "all" key "all" the whole text; each "k=v" piece of the ","-separated
 * text under section "item". 0; 10129 when the mutex cannot be made. */
ZARVO_API int configMgr_Init(const char* configFile, const char* params);
/* Creates the configuration when new, then merges the file of that name when it opens (again on
 * every open). 0 (also when it cannot be created); 10106 NULL name. */
ZARVO_API int configMgr_Open(const char* name, int savable);
/* The value text held by the store (valid until that key changes), or NULL. */
ZARVO_API const char* configMgr_Get(const char* name, const char* section, const char* key);
/* A copy of the value text, taken under the locks (free it with ZarvoMemory_Free), or NULL when
 * it is missing or cannot be copied. */
char* configMgr_GetCopy(const char* name, const char* section, const char* key);
/* ini_Set without comment; its result, 0 when the configuration is missing; 10106 NULL. */
ZARVO_API int configMgr_Set(const char* name, const char* section, const char* key,
                            const char* value);
/* ini_Patch; its result, 0 when missing; 10106 NULL. */
ZARVO_API int configMgr_Update(const char* name, const char* iniText);
/* ini_Remove (NULL section empties, NULL key removes the section); nothing for a NULL name. */
ZARVO_API void configMgr_Remove(const char* name, const char* section, const char* key);
/* A savable configuration is built and written over its file; 0; 10106 NULL name. */
ZARVO_API int configMgr_Save(const char* name);
/* Saves, then removes and frees the configuration; 0; 10106 NULL name. */
ZARVO_API int configMgr_Close(const char* name);
/* Saves every configuration in order of creation and keeps them (for a stop that must leave the
 * manager in place). */
void configMgr_SaveAll(void);
/* Saves and frees every configuration in order of creation, then the manager. */
ZARVO_API void configMgr_Uninit(void);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_CFG_MGR_H_ */
