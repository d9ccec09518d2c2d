/*
 * c_layer.h: the small C layer between the service and the engine plug-in.
 *
 * It opens the plug-in library, resolves its 15 entry points into one process-wide pointer table
 * and calls through that table (adapter*), hands the engine the three callbacks (adapterCallback,
 * meterCustom, traceLogHdl, which forward to the service's handlers below), and frees the chains
 * the service builds (every node, key, value and data block is a separate malloc block).
 *
 * Thread-safety: the pointer table is written only by loadWrapperSym (during open, before any
 * call-through) and only read afterwards; every other function keeps no state. A call-through
 * before a successful loadWrapperSym is refused (it returns -1, NULL or does nothing) instead of
 * jumping through a NULL pointer. Nothing here blocks except the engine's own calls and the
 * handlers.
 */
#ifndef VEMOR_WIDGET_C_LAYER_H_
#define VEMOR_WIDGET_C_LAYER_H_

#include "vemor/widget/wrapper.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the library with immediate binding (RTLD_NOW). Returns the handle, or NULL after storing
 * a malloc'd copy of the loader's error text in *err (free it with free()). */
void* cLibOpen(const char* name, char** err);
/* The address of sym, or NULL after storing a malloc'd copy of the loader's error in *err. */
void* cLibLoad(void* lib, const char* sym, char** err);
/* Closes the library: 0 on success, -1 on failure (or a NULL handle). */
int cLibClose(void* lib);
/* Resolves the 15 entry points in the fixed order, each stored as soon as it is looked up.
 * Returns NULL when all were found, else the name of the first missing one (a static text) with
 * the loader's error in *err. */
const char* loadWrapperSym(void* lib, char** err);
/* Forgets every resolved entry point (after the library was closed). */
void clearWrapperSym(void);

/* Call-throughs: exactly the arguments of the entry point of the same suffix. */
int adapterSetCtrl(CtrlType type, void* func);
int adapterInit(pConfig cfg);
int adapterFini(void);
const char* adapterVersion(void);
const char* adapterError(int errNum);
int adapterLoadRes(pDataList perData, unsigned int resId);
int adapterUnloadRes(unsigned int resId);
char* adapterCreate(const void* usrTag, pParamList params, wrapperCallback cb, unsigned int* psrIds,
                    int psrCnt, int* errNum);
int adapterWrite(const void* handle, pDataList reqData);
int adapterRead(const void* handle, pDataList* respData);
int adapterDestroy(const void* handle);
int adapterExec(const void* usrTag, pParamList params, pDataList reqData, pDataList* respData,
                unsigned int* psrIds, int psrCnt);
int adapterExecFree(const void* usrTag, pDataList* respData);
int adapterExecAsync(const void* usrTag, pParamList params, pDataList reqData,
                     wrapperCallback callback, int timeout, unsigned int* psrIds, int psrCnt);
const char* adapterDebugInfo(const void* handle);

/* The callbacks handed to the engine; each forwards to its handler and returns its result. */
int adapterCallback(const void* usrTag, pDataList respData, int ret);
int meterCustom(const char* hdl, const char* key, int count);
int traceLogHdl(const char* hdl, const char* key, const char* value);

/* Frees a chain node by node (key, value, node); NULL is an empty chain. Returns 0. */
int adapterFreeParaList(pParamList list);
/* Frees a chain item by item (name, data block, description pairs, item). Returns 0. */
int adapterFreeDataList(pDataList list);

/* The service's handlers (C linkage, implemented by the service in C++). */
int engineCreateCallBack(const void* hdl, pDataList output, int ret);
int meterHandler(const char* handle, const char* key, int count);
int traceHandler(const char* handle, const char* key, const char* value);

#ifdef __cplusplus
}
#endif

#endif /* VEMOR_WIDGET_C_LAYER_H_ */
