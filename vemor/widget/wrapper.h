/*
 * wrapper.h: the C interface between the engine service and an engine plug-in.
 *
 * An engine is a shared library named "libwrapper.so" that exports the 15 entry points declared
 * below with C linkage. The service opens it by that bare name (the library search path decides
 * which file), resolves every entry point at start and calls them as described here. This header
 * is plain C (C89 and later, and C++), installable for engine vendors; it has no dependency
 * besides the C compiler.
 *
 * Codes: an int result of 0 is success; any other value is an engine-defined error code, which the
 * service turns into a text with wrapperError.
 *
 * Ownership:
 *  - Chains the service passes (cfg, params, data chains, their keys, values, data blocks and
 *    description pairs) are allocated by the service and freed by it after the call returns; an
 *    engine that needs them later must copy them. A data block holds exactly `len` bytes.
 *  - usrTag: in synchronous mode it is freed by the service when wrapperCreate returns, and after
 *    wrapperExecFree (or a failing wrapperExec). In asynchronous mode the usrTag of wrapperCreate
 *    stays valid until wrapperDestroy of that session has returned, and the usrTag of
 *    wrapperExecAsync until the engine's last delivery for it has been handed to the callback.
 *  - psrIds: owned by the service, valid during the call; NULL with psrCnt 0 when there are none.
 *  - The chain set by wrapperRead stays the engine's; the service copies it at once and never
 *    frees it. The chain set by wrapperExec is copied, then handed back to wrapperExecFree.
 *  - A chain delivered to wrapperCallback is copied before the callback returns.
 *  - Texts returned by wrapperError, wrapperVersion and wrapperDebugInfo are copied at once and
 *    never freed by the service; NULL reads as an empty text.
 *
 * Threads: wrapperSetCtrl and wrapperInit run on the start task, wrapperFini on the shutdown
 * task, while no session runs. All calls of one session run one after another on that session's
 * worker; different sessions and one-shot requests run at the same time, so an engine must accept
 * concurrent calls with different handles and concurrent wrapperExec calls. The engine may call
 * the three callbacks from any thread; wrapperCallback blocks while the session's result queue
 * holds 100 undelivered results.
 */
#ifndef VEMOR_WIDGET_WRAPPER_H_
#define VEMOR_WIDGET_WRAPPER_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of control callback passed to wrapperSetCtrl. */
typedef enum {
  CTMeterCustom = 0, /* the metering callback (wrapperMeterCallback) */
  CTMetricsLog = 1,  /* declared; never passed by the service */
  CTTraceLog = 2     /* the trace callback (wrapperTraceCallback) */
} CtrlType;

/* Kind of a data item. */
typedef enum {
  DataText = 0,
  DataAudio = 1,
  DataImage = 2,
  DataVideo = 3,
  DataPer = 4 /* a personal resource */
} DataType;

/* Position of a data item in its stream. */
typedef enum { DataBegin = 0, DataContinue = 1, DataEnd = 2, DataOnce = 3 } DataStatus;

/* One key/value pair of a chain; a NULL chain is an empty one. */
typedef struct ParamList {
  char* key;              /* NUL-terminated key */
  char* value;            /* NUL-terminated value */
  unsigned int vlen;      /* byte length of value, terminator not counted */
  struct ParamList* next; /* NULL ends the chain */
} ParamList, *pParamList, *pConfig, *pDescList;

/* One data item of a chain. */
typedef struct DataList {
  char* key;             /* NUL-terminated item name (data id) */
  void* data;            /* the item's bytes */
  unsigned int len;      /* bytes at data; text carries no terminator */
  DataType type;         /* kind of the item */
  DataStatus status;     /* position in its stream */
  pDescList desc;        /* description pairs, NULL for none */
  struct DataList* next; /* NULL ends the chain */
} DataList, *pDataList;

/* Result callback of asynchronous mode (handed to wrapperCreate and wrapperExecAsync).
 * usrTag: the session handle text the engine received. ret 0: respData carries results; non-zero:
 * an error code (its text comes from wrapperError; respData is ignored). A delivery with an item
 * of status DataEnd or DataOnce, or a non-zero ret, is the last one for that handle.
 * Returns 0 when accepted, -1 when no result queue is open for the handle. */
typedef int (*wrapperCallback)(const void* usrTag, pDataList respData, int ret);

/* Metering callback (wrapperSetCtrl with CTMeterCustom): count units of key for session hdl.
 * Returns 0 for a live session, 10008 for an unknown handle, 10101 for a released session. */
typedef int (*wrapperMeterCallback)(const char* hdl, const char* key, int count);

/* Trace callback (wrapperSetCtrl with CTTraceLog): adds the tag key=value to the session's engine
 * trace span. Same results as the metering callback. */
typedef int (*wrapperTraceCallback)(const char* hdl, const char* key, const char* value);

/* The 15 entry points, in the order in which the service resolves them. */

/* Once at start, after the two wrapperSetCtrl calls; cfg is the user configuration (NULL when
 * empty). A non-zero code stops the start. */
int wrapperInit(pConfig cfg);
/* Once at shutdown. */
int wrapperFini(void);
/* The text of a code. */
const char* wrapperError(int errNum);
/* The engine's version text; resolved at start, not called by the running service. */
const char* wrapperVersion(void);
/* Loads one personal resource before create or one-shot execution. */
int wrapperLoadRes(pDataList perData, unsigned int resId);
/* Unloads a resource loaded with wrapperLoadRes. */
int wrapperUnloadRes(unsigned int resId);
/* Starts a streaming session. cb is the result callback in asynchronous mode, NULL otherwise.
 * Success is a non-NULL handle with *errNum left at 0. */
const void* wrapperCreate(const void* usrTag, pParamList params, wrapperCallback cb,
                          unsigned int* psrIds, int psrCnt, int* errNum);
/* One step of input of a session. */
int wrapperWrite(const void* handle, pDataList reqData);
/* Results of a session (synchronous mode); *respData is set to the engine's chain or left NULL. */
int wrapperRead(const void* handle, pDataList* respData);
/* Ends a session whose wrapperCreate succeeded. */
int wrapperDestroy(const void* handle);
/* One-shot request in synchronous mode; *respData is set to the result chain or left NULL. */
int wrapperExec(const void* usrTag, pParamList params, pDataList reqData, pDataList* respData,
                unsigned int* psrIds, int psrCnt);
/* Gives back the chain of a successful wrapperExec. */
int wrapperExecFree(const void* usrTag, pDataList* respData);
/* One-shot request in asynchronous mode; results arrive through callback; timeout is 0. */
int wrapperExecAsync(const void* usrTag, pParamList params, pDataList reqData,
                     wrapperCallback callback, int timeout, unsigned int* psrIds, int psrCnt);
/* A debug text of the session, at its end before wrapperDestroy. */
const char* wrapperDebugInfo(const void* handle);
/* Installs a control callback: (CTMeterCustom, wrapperMeterCallback) then
 * (CTTraceLog, wrapperTraceCallback), before wrapperInit. */
int wrapperSetCtrl(CtrlType type, void* func);

/* Pointer types of the entry points, as the service holds them. */
typedef int (*wrapperInitPtr)(pConfig cfg);
typedef int (*wrapperFiniPtr)(void);
typedef const char* (*wrapperErrorPtr)(int errNum);
typedef const char* (*wrapperVersionPtr)(void);
typedef int (*wrapperLoadResPtr)(pDataList perData, unsigned int resId);
typedef int (*wrapperUnloadResPtr)(unsigned int resId);
typedef const void* (*wrapperCreatePtr)(const void* usrTag, pParamList params, wrapperCallback cb,
                                        unsigned int* psrIds, int psrCnt, int* errNum);
typedef int (*wrapperWritePtr)(const void* handle, pDataList reqData);
typedef int (*wrapperReadPtr)(const void* handle, pDataList* respData);
typedef int (*wrapperDestroyPtr)(const void* handle);
typedef int (*wrapperExecPtr)(const void* usrTag, pParamList params, pDataList reqData,
                              pDataList* respData, unsigned int* psrIds, int psrCnt);
typedef int (*wrapperExecFreePtr)(const void* usrTag, pDataList* respData);
typedef int (*wrapperExecAsyncPtr)(const void* usrTag, pParamList params, pDataList reqData,
                                   wrapperCallback callback, int timeout, unsigned int* psrIds,
                                   int psrCnt);
typedef const char* (*wrapperDebugInfoPtr)(const void* handle);
typedef int (*wrapperSetCtrlPtr)(CtrlType type, void* func);

#ifdef __cplusplus
}
#endif

#endif /* VEMOR_WIDGET_WRAPPER_H_ */
