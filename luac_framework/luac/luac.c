/*
 * Gives objects shared counting and lookup of methods by name, and runs optional callbacks;
 * cOOPBase_Init ties an object's own release and query to these defaults.
 */
#include "luac_framework/luac/luac.h"

#include <stddef.h>

uint32_t cOOPBase_AddReference(void* object) {
  if (object == NULL) return 0;
  cOOPBase* base = object;
  return ++base->refCount;
}

uint32_t cOOPBase_Release(void* object) {
  if (object == NULL) return 0;
  cOOPBase* base = object;
  /* At 0 the unsigned count stays put instead of wrapping to 4294967295. */
  if (base->refCount > 0) --base->refCount;
  return base->refCount;
}

cOOPMethod cOOPBase_Query(void* object, const char* name) {
  (void)object;
  (void)name;
  return NULL;
}

void cOOPBase_Init(cOOPBase* base, cOOPInterface* itf, uint32_t (*release)(void* object),
                   cOOPMethod (*query)(void* object, const char* name)) {
  itf->addReference = cOOPBase_AddReference;
  /* Unlike query, release has no fallback, since freeing depends on the object's type. */
  itf->release = release;
  itf->query = query != NULL ? query : cOOPBase_Query;
  /* Only the pointer is kept, so the record must live as long as the object. */
  base->itf = itf;
  base->refCount = 1;
}

void cOOPCallback_Init(cOOPCallback* pair, cOOPCallbackFunc function, void* userData) {
  if (pair == NULL) return;
  pair->function = function;
  pair->userData = userData;
}

int cOOPCallBack_Try(const cOOPCallback* pair, void* argument) {
  if (pair == NULL || pair->function == NULL) return 0;
  pair->function(pair->userData, argument);
  return 1;
}
