/* The cleaner: one pool thread "luac_cleaner", started at the first request, that runs deferred
 * clean-up functions one at a time in the order queued. Any thread may queue; luacCleaner_Stop
 * returns after every request queued before it has run. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_CLEANER_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_CLEANER_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*luacCleaner_Func)(void* userData);

/* Queues function(userData) under name (at most 63 characters kept); 0; 10106 NULL function or
 * name; 10129 the thread cannot be started; 10101 out of memory; else the post's result. */
ZARVO_API int luacCleaner_CleanUP(luacCleaner_Func function, void* userData, const char* name);
/* Runs every queued request, then stops and frees the thread; 0 (also when it never ran);
 * 10129 no event; 10101 the stop could not be posted. */
ZARVO_API int luacCleaner_Stop(void);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_CLEANER_H_ */
