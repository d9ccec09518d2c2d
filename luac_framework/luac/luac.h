/* Object base of the runtime framework's native objects: every object that scripts can hold
 * begins with a cOOPBase (its interface and a reference count) and keeps its interface record
 * inside itself. Reference counts are plain integers: one thread touches an object at a time. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_H_

#include <stdint.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a query answers: cast to the method's own type ("Clone": cOOPCloneMethod). */
typedef void (*cOOPMethod)(void);
/* The "Clone" method: an independent copy of the object (count 1), or NULL. */
typedef void* (*cOOPCloneMethod)(void* object);

/* The three functions of every object, in this order. */
typedef struct cOOPInterface {
  uint32_t (*addReference)(void* object);              /* the new count */
  uint32_t (*release)(void* object);                   /* the new count; frees the object at 0 */
  cOOPMethod (*query)(void* object, const char* name); /* a method or NULL */
} cOOPInterface;

typedef struct cOOPBase {
  const cOOPInterface* itf;
  uint32_t refCount; /* 1 when the object is made */
} cOOPBase;

/* Adds 1; the new count (0 for NULL). */
ZARVO_API uint32_t cOOPBase_AddReference(void* object);
/* Subtracts 1 (not below 0); the new count (0 for NULL). Never frees: each object's own release
 * calls this and frees itself at 0. */
ZARVO_API uint32_t cOOPBase_Release(void* object);
/* The base has no methods: NULL. */
ZARVO_API cOOPMethod cOOPBase_Query(void* object, const char* name);

/* Makes an object's base: its interface record (inside the object) gets cOOPBase_AddReference,
 * release and query (cOOPBase_Query when NULL), the count 1 (internal to the library). */
void cOOPBase_Init(cOOPBase* base, cOOPInterface* itf, uint32_t (*release)(void* object),
                   cOOPMethod (*query)(void* object, const char* name));

/* A callback pair: trying it calls function(userData, argument) when the function is set. */
typedef void (*cOOPCallbackFunc)(void* userData, void* argument);
typedef struct cOOPCallback {
  cOOPCallbackFunc function;
  void* userData;
} cOOPCallback;

ZARVO_API void cOOPCallback_Init(cOOPCallback* pair, cOOPCallbackFunc function, void* userData);
/* 1 when the function was called, 0 when the pair is unset or NULL. */
ZARVO_API int cOOPCallBack_Try(const cOOPCallback* pair, void* argument);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_H_ */
