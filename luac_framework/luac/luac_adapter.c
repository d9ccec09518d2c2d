#include "luac_framework/luac/luac_adapter.h"

#include <stddef.h>
#include <string.h>

#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/luac/luac.h"

uint32_t luacObject_Release(void* obj) {
  if (obj == NULL) return 0;
  return ((cOOPBase*)obj)->itf->release(obj);
}

cOOPMethod luacObject_Query(void* obj, const char* method) {
  if (obj == NULL) return NULL;
  return ((cOOPBase*)obj)->itf->query(obj, method);
}

luacAdapter* luacAdapter_NewC(void) {
  luacAdapter* box = (luacAdapter*)ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *box);
  if (box != NULL) memset(box, 0, sizeof *box);
  return box;
}

void luacAdapter_ReleaseL(luacAdapter* box) {
  if (box == NULL || box->obj == NULL) return;
  void* obj = box->obj;
  box->obj = NULL;
  luacObject_Release(obj);
}

void luacAdapter_ReleaseC(luacAdapter* box) {
  if (box == NULL) return;
  luacAdapter_ReleaseL(box);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, box);
}

int luacAdapter_Box(luacAdapter* box, uint32_t cls, void* obj) {
  if (box == NULL) return -1;
  box->cls = cls;
  box->obj = obj;
  return 0;
}

void* luacAdapter_Unbox(luacAdapter* box) {
  if (box == NULL) return NULL;
  void* obj = box->obj;
  box->obj = NULL;
  return obj;
}

uint32_t luacAdapter_GetCLS(const luacAdapter* box) { return box == NULL ? 0 : box->cls; }

void* luacAdapter_GetCObj(const luacAdapter* box) { return box == NULL ? NULL : box->obj; }

/* ---- class table ---- */

static const luac_class kClasses[] = {
    {11, "xml", NULL, 0, NULL},
    {1, "shell", NULL, 0, NULL},
    {2, "helper", NULL, 0, NULL},
    {3, "logger", NULL, 0, NULL},
    {LUAC_CLASS_RBUFFER, "rbuffer", "rbuffer_meta", 1, NULL},
    {LUAC_CLASS_INI, "ini", "ini_meta", 1, NULL},
    {6, "zarvof", "zarvof_meta", 0, NULL},
    {7, "zarvoadns", "zarvoadns_meta", 0, NULL},
    {8, "zarvosoc", "zarvosoc_meta", 0, NULL},
    {10, "zlib_coder", "zlib_coder_meta", 0, NULL},
    {12, "libiconv", "libiconv_meta", 0, NULL},
    {13, NULL, NULL, 0, NULL},
};

const luac_class* luac_classes(void) { return kClasses; }

static const luac_class* Row(uint32_t cls) {
  for (const luac_class* r = kClasses; r->module != NULL; ++r) {
    if (r->cls == cls) return r;
  }
  return NULL;
}

const char* luac_getmetaname(uint32_t cls) {
  const luac_class* r = Row(cls);
  return r == NULL ? NULL : r->metaname;
}

int luac_supportrpc(uint32_t cls) {
  const luac_class* r = Row(cls);
  return r == NULL ? 0 : r->rpc;
}
