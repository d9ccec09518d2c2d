/* Environment manager: process-wide named environments, each a set of typed values by key
 * (strings, numbers, object boxes, plain pointers, booleans) that engines and scripts share.
 *
 * Thread-safety: every manager call takes the manager's mutex and then the environment's own
 * (always in that order); envEntry_* calls take the environment's mutex. envMgr_GetVal hands
 * out a private copy. Ownership: a string value holds its own copy; an object value owns its box
 * (released through luacAdapter_ReleaseC); a userdata value is a plain pointer it does not own. */
#ifndef LUAC_FRAMEWORK_ENV_MGR_H_
#define LUAC_FRAMEWORK_ENV_MGR_H_

#include <stdint.h>

#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ENV_VAL_STRING = 1,
  ENV_VAL_NUMBER = 2,
  ENV_VAL_OBJECT = 3,
  ENV_VAL_USERDATA = 4,
  ENV_VAL_BOOLEAN = 5,
};

typedef struct envItemVal {
  uint32_t type;
  union {
    char* str;        /* ENV_VAL_STRING: own copy, may be NULL */
    int32_t num;      /* ENV_VAL_NUMBER */
    luacAdapter* obj; /* ENV_VAL_OBJECT: owned box, may be NULL (an object that was not copied) */
    void* ud;         /* ENV_VAL_USERDATA: not owned */
    int32_t b;        /* ENV_VAL_BOOLEAN */
  } v;
} envItemVal;

typedef struct envEntry envEntry;

/* A zeroed value of that type, or NULL. */
ZARVO_API envItemVal* envItemVal_New(uint32_t type);
/* Frees a string's text, releases an object's box, frees the value; NULL ignored. */
ZARVO_API void envItemVal_Release(envItemVal* val);
/* A copy: strings duplicated, numbers, booleans and pointers copied; an object only when its
 * class is copied across engines and the object answers "Clone" (else the copy holds none). */
ZARVO_API envItemVal* envItemVal_Clone(const envItemVal* val);

/* An environment whose key dictionary has that many buckets; NULL for a NULL name or failure. */
ZARVO_API envEntry* envEntry_New(const char* name, uint32_t buckets);
ZARVO_API void envEntry_Release(envEntry* env);
/* Setters: 0 for a new key, 10121 when the key existed (the new value is stored and the old one
 * released in both cases); 10106 NULL environment or key; 10101 out of memory. SetString copies
 * the text; SetObject takes the box over on 0 and 10121 only. */
ZARVO_API int envEntry_SetNumber(envEntry* env, const char* key, int32_t value);
ZARVO_API int envEntry_SetString(envEntry* env, const char* key, const char* value);
ZARVO_API int envEntry_SetObject(envEntry* env, const char* key, luacAdapter* box);
ZARVO_API int envEntry_SetUserdata(envEntry* env, const char* key, void* value);
ZARVO_API int envEntry_SetBoolean(envEntry* env, const char* key, int value);
/* A private copy of the value (envItemVal_Release it), or NULL. */
ZARVO_API envItemVal* envEntry_GetVal(envEntry* env, const char* key);
/* 0; 10116 missing key; 10106 NULL argument. */
ZARVO_API int envEntry_RemoveKey(envEntry* env, const char* key);

ZARVO_API int envMgr_Init(void);
/* 0 (also when creation fails for lack of memory); 10121 when the name exists (it is left as it
 * is); 10106 NULL name. */
ZARVO_API int envMgr_Open(const char* name, uint32_t buckets);
/* Removes the environment and releases its values; 0; 10106 NULL name. */
ZARVO_API int envMgr_Close(const char* name);
/* As envEntry_Set...; -1 when the environment does not exist; 10106 NULL environment name or
 * key. */
ZARVO_API int envMgr_SetNumber(const char* env, const char* key, int32_t value);
ZARVO_API int envMgr_SetString(const char* env, const char* key, const char* value);
ZARVO_API int envMgr_SetObject(const char* env, const char* key, luacAdapter* box);
ZARVO_API int envMgr_SetUserdata(const char* env, const char* key, void* value);
ZARVO_API int envMgr_SetBoolean(const char* env, const char* key, int value);
/* A private copy of the stored value, or NULL. */
ZARVO_API envItemVal* envMgr_GetVal(const char* env, const char* key);
/* 0; 10116 when the environment or key does not exist; 10106 NULL argument. */
ZARVO_API int envMgr_RemoveKey(const char* env, const char* key);
/* Releases every environment in order of creation, then the manager. */
ZARVO_API void envMgr_Uninit(void);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_ENV_MGR_H_ */
