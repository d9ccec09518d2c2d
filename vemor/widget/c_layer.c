/* The C layer: library opening, the entry-point table, call-throughs and chain release. */
#include "vemor/widget/c_layer.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

/* Entry-point names, in resolution order. */
static const char InitSym[] = "wrapperInit";
static const char FiniSym[] = "wrapperFini";
static const char ErrorSym[] = "wrapperError";
static const char VerSym[] = "wrapperVersion";
static const char LoadSym[] = "wrapperLoadRes";
static const char UnloadSym[] = "wrapperUnloadRes";
static const char CreateSym[] = "wrapperCreate";
static const char WriteSym[] = "wrapperWrite";
static const char ReadSym[] = "wrapperRead";
static const char DestroySym[] = "wrapperDestroy";
static const char ExecSym[] = "wrapperExec";
static const char ExecFreeSym[] = "wrapperExecFree";
static const char ExecAsynSym[] = "wrapperExecAsync";
static const char DebugSym[] = "wrapperDebugInfo";
static const char SetCtrlSym[] = "wrapperSetCtrl";

/* The resolved entry points; written only while opening. */
static wrapperInitPtr cPtrInit;
static wrapperFiniPtr cPtrFini;
static wrapperErrorPtr cPtrError;
static wrapperVersionPtr cPtrVersion;
static wrapperLoadResPtr cPtrLoadRes;
static wrapperUnloadResPtr cPtrUnloadResPtr;
static wrapperCreatePtr cPtrCreate;
static wrapperWritePtr cPtrWrite;
static wrapperReadPtr cPtrRead;
static wrapperDestroyPtr cPtrDestroy;
static wrapperExecPtr cPtrExec;
static wrapperExecFreePtr cPtrExecFree;
static wrapperExecAsyncPtr cPtrExecAsync;
static wrapperDebugInfoPtr cPtrDebugInfo;
static wrapperSetCtrlPtr cPtrSetCtrl;

/* NULL is copied as an empty text, so the result is NULL only when malloc fails. The block
   includes the terminator: "abc" takes 4 bytes. */
static char* copyText(const char* s) {
  size_t n;
  char* out;
  if (s == NULL) s = "";
  n = strlen(s);
  out = (char*)malloc(n + 1);
  if (out != NULL) memcpy(out, s, n + 1);
  return out;
}

/* Replaces the text in *err and frees the old one, so on entry *err must be NULL or a malloc'd
   block. dlerror() clears the pending error as it reports it, so it is read once here, straight
   after the failing call. */
static void storeError(char** err) {
  if (err == NULL) return;
  free(*err);
  *err = copyText(dlerror());
}

void* cLibOpen(const char* name, char** err) {
  void* lib;
  /* Drops an error left over from an earlier loader call, so that storeError reports only what
     dlopen says. */
  dlerror();
  lib = dlopen(name, RTLD_NOW);
  if (lib == NULL) storeError(err);
  return lib;
}

/* An entry point that resolves to the address NULL counts as missing too. The loader may then have
   no error text, and *err becomes an empty string instead of NULL. */
void* cLibLoad(void* lib, const char* sym, char** err) {
  void* addr;
  dlerror();
  addr = dlsym(lib, sym);
  if (addr == NULL) storeError(err);
  return addr;
}

/* Any non-zero result of dlclose becomes -1. The pointer table is left as it is, so
   clearWrapperSym has to follow; otherwise the adapter functions would jump into unmapped code. */
int cLibClose(void* lib) {
  if (lib == NULL) return -1;
  return dlclose(lib) == 0 ? 0 : -1;
}

/* Object and function pointers have the same representation on this platform; the copy through
 * memcpy avoids the ISO C warning on the conversion. */
#define VEMOR_LOAD(ptr, sym)               \
  do {                                     \
    void* addr_ = cLibLoad(lib, sym, err); \
    memcpy(&(ptr), &addr_, sizeof(ptr));   \
    if (addr_ == NULL) return sym;         \
  } while (0)

/* The macro uses the names lib and err of this function and returns from it at the first missing
   symbol. If wrapperError is missing, cPtrInit and cPtrFini are already set, cPtrError is NULL and
   the later pointers keep their old values. A failed run can therefore leave a partly filled
   table, which clearWrapperSym resets. */
const char* loadWrapperSym(void* lib, char** err) {
  VEMOR_LOAD(cPtrInit, InitSym);
  VEMOR_LOAD(cPtrFini, FiniSym);
  VEMOR_LOAD(cPtrError, ErrorSym);
  VEMOR_LOAD(cPtrVersion, VerSym);
  VEMOR_LOAD(cPtrLoadRes, LoadSym);
  VEMOR_LOAD(cPtrUnloadResPtr, UnloadSym);
  VEMOR_LOAD(cPtrCreate, CreateSym);
  VEMOR_LOAD(cPtrWrite, WriteSym);
  VEMOR_LOAD(cPtrRead, ReadSym);
  VEMOR_LOAD(cPtrDestroy, DestroySym);
  VEMOR_LOAD(cPtrExec, ExecSym);
  VEMOR_LOAD(cPtrExecFree, ExecFreeSym);
  VEMOR_LOAD(cPtrExecAsync, ExecAsynSym);
  VEMOR_LOAD(cPtrDebugInfo, DebugSym);
  VEMOR_LOAD(cPtrSetCtrl, SetCtrlSym);
  return NULL;
}

#undef VEMOR_LOAD

/* Has to name each pointer that loadWrapperSym fills. One left out would still pass the NULL test
   in its adapter function after the library is gone. */
void clearWrapperSym(void) {
  cPtrInit = NULL;
  cPtrFini = NULL;
  cPtrError = NULL;
  cPtrVersion = NULL;
  cPtrLoadRes = NULL;
  cPtrUnloadResPtr = NULL;
  cPtrCreate = NULL;
  cPtrWrite = NULL;
  cPtrRead = NULL;
  cPtrDestroy = NULL;
  cPtrExec = NULL;
  cPtrExecFree = NULL;
  cPtrExecAsync = NULL;
  cPtrDebugInfo = NULL;
  cPtrSetCtrl = NULL;
}

/* The -1 for an unresolved entry point looks the same as a -1 returned by the plug-in itself; this
   holds for the other int call-throughs as well. */
int adapterSetCtrl(CtrlType type, void* func) { return cPtrSetCtrl ? cPtrSetCtrl(type, func) : -1; }

int adapterInit(pConfig cfg) { return cPtrInit ? cPtrInit(cfg) : -1; }

int adapterFini(void) { return cPtrFini ? cPtrFini() : -1; }

const char* adapterVersion(void) { return cPtrVersion ? cPtrVersion() : NULL; }

/* NULL can mean an unresolved entry point or a plug-in without a text for the code, so callers
   must handle it before using the result as a string. */
const char* adapterError(int errNum) { return cPtrError ? cPtrError(errNum) : NULL; }

/* The chain is passed on as it is and not freed here; releasing it stays with the caller. */
int adapterLoadRes(pDataList perData, unsigned int resId) {
  return cPtrLoadRes ? cPtrLoadRes(perData, resId) : -1;
}

int adapterUnloadRes(unsigned int resId) { return cPtrUnloadResPtr ? cPtrUnloadResPtr(resId) : -1; }

/* Without a resolved entry point the failure is reported twice, as a NULL handle and as -1 in
   *errNum. Otherwise *errNum is left to the plug-in. The cast only drops const from the handle. */
char* adapterCreate(const void* usrTag, pParamList params, wrapperCallback cb, unsigned int* psrIds,
                    int psrCnt, int* errNum) {
  if (cPtrCreate == NULL) {
    if (errNum != NULL) *errNum = -1;
    return NULL;
  }
  return (char*)cPtrCreate(usrTag, params, cb, psrIds, psrCnt, errNum);
}

int adapterWrite(const void* handle, pDataList reqData) {
  return cPtrWrite ? cPtrWrite(handle, reqData) : -1;
}

int adapterRead(const void* handle, pDataList* respData) {
  return cPtrRead ? cPtrRead(handle, respData) : -1;
}

int adapterDestroy(const void* handle) { return cPtrDestroy ? cPtrDestroy(handle) : -1; }

int adapterExec(const void* usrTag, pParamList params, pDataList reqData, pDataList* respData,
                unsigned int* psrIds, int psrCnt) {
  return cPtrExec ? cPtrExec(usrTag, params, reqData, respData, psrIds, psrCnt) : -1;
}

/* Gives the output of adapterExec back to the plug-in. adapterFreeDataList is for chains the
   service built with malloc and does not fit here. */
int adapterExecFree(const void* usrTag, pDataList* respData) {
  return cPtrExecFree ? cPtrExecFree(usrTag, respData) : -1;
}

int adapterExecAsync(const void* usrTag, pParamList params, pDataList reqData,
                     wrapperCallback callback, int timeout, unsigned int* psrIds, int psrCnt) {
  return cPtrExecAsync ? cPtrExecAsync(usrTag, params, reqData, callback, timeout, psrIds, psrCnt)
                       : -1;
}

const char* adapterDebugInfo(const void* handle) {
  return cPtrDebugInfo ? cPtrDebugInfo(handle) : NULL;
}

/* Hands on usrTag as the same pointer, since engineCreateCallBack looks up the pointer itself
   among the one-shot tags before it falls back to the handle text. */
int adapterCallback(const void* usrTag, pDataList respData, int ret) {
  return engineCreateCallBack(usrTag, respData, ret);
}

int meterCustom(const char* hdl, const char* key, int count) {
  return meterHandler(hdl, key, count);
}

int traceLogHdl(const char* hdl, const char* key, const char* value) {
  return traceHandler(hdl, key, value);
}

int adapterFreeParaList(pParamList list) {
  while (list != NULL) {
    /* The link is read before the node is freed, as the node's memory must not be touched
       afterwards. */
    pParamList next = list->next;
    free(list->key);
    free(list->value);
    free(list);
    list = next;
  }
  return 0;
}

/* Each item owns its whole desc chain, so two items must not share one. Missing keys, data or
   descriptions may be NULL, because free and adapterFreeParaList both accept it. */
int adapterFreeDataList(pDataList list) {
  while (list != NULL) {
    pDataList next = list->next;
    free(list->key);
    free(list->data);
    adapterFreeParaList(list->desc);
    free(list);
    list = next;
  }
  return 0;
}
