/* rulk.h: the resource store client librulk.so (SONAME librulk.so.3).
 *
 * Single-cell access to HBase tables through HBase Thrift (version 1) gateways: read a cell's
 * value, length, existence or time stamp, write a cell, delete a cell, synchronously on the
 * caller's thread or asynchronously through a queue served by worker threads.
 *
 * Ownership: the caller owns every HbaseKeys record, its texts and every params text; the
 * library only reads them during the call. A buffer returned by rulk_get belongs to the caller
 * until it is given back with rulk_get_free_buffer (also for an empty value). The keys record,
 * texts and value handed to a callback are the library's and valid only until it returns.
 *
 * Threads: the data entry points and rulk_timeout may be called from any number of threads at
 * once. rulk_initialize and rulk_uninitialize are called alone, once at start and once at stop.
 * Callbacks run on the library's worker threads; a callback may call the data entry points but
 * not rulk_uninitialize (refused with RULK_IN_CALLBACK).
 *
 * params: NULL, or "key=value" pairs separated by ","; "user.group=vip" selects the VIP gateway
 * group. Every pair travels to the gateway as an attribute of the operation. */
#ifndef RULK_SRC_RULK_H_
#define RULK_SRC_RULK_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RULK_API __attribute__((visibility("default")))

/* Status codes returned by the entry points. */
#define RULK_OK 0
#define RULK_RPC_FAILED 30001 /* the gateway call failed (I/O error, protocol, other) */
#define RULK_ALREADY_INITIALIZED 30002
#define RULK_NOT_INITIALIZED 30003
#define RULK_BAD_CONFIG 30004   /* configuration file missing, a directory, not INI */
#define RULK_LOG_FAILED 30005   /* the library log could not be opened */
#define RULK_NOT_FOUND 30102    /* the row has no value in the column */
#define RULK_BAD_ARGUMENT 30106 /* NULL keys, key field, output pointer or data; size <= 0 */
#define RULK_TIMED_OUT 30114    /* the gateway call timed out */
#define RULK_SEND_TIMED_OUT 30115
#define RULK_QUEUE_FULL 30134  /* asynchronous queue full, or no worker to serve it */
#define RULK_IN_CALLBACK 30135 /* rulk_uninitialize called from a callback: nothing stopped */
#define RULK_NOT_OPEN 30201    /* no connection to the gateway could be opened */
#define RULK_NO_ENDPOINT 30202 /* the group's balancer gave no usable gateway */
#define RULK_NO_BALANCER 35000 /* no balancer, no connection, or no service router */

/* One cell: family ":" qualifier of the row in the table. No field may be NULL. */
typedef struct HbaseKeys {
  const char* table_;
  const char* row_key_;
  const char* family_;
  const char* qualifier_;
} HbaseKeys;

/* Outcome of rulk_get_async: keys, params ("" when NULL was given), value (NULL on failure),
 * its length (0 on failure), status, and 0. The result is not used. */
typedef int (*rulk_get_async_callback)(const HbaseKeys* keys, const char* params, const void* data,
                                       int len, int status, int reserved);
/* Outcome of rulk_put_async and rulk_delete_async: keys, params, status, and 0. */
typedef int (*rulk_async_callback)(const HbaseKeys* keys, const char* params, int status,
                                   int reserved);

/* Loads cfg (NULL or "": "rulk.cfg" beside the executable), starts the log, the gateway access,
 * the timer service and the workers. 0, 30002, 30004, 30005, or the gateway access's code. */
RULK_API int rulk_initialize(const char* cfg);
/* Stops the workers (each is joined) and the timer service. 0, 30003, or RULK_IN_CALLBACK. */
RULK_API int rulk_uninitialize(void);

/* Clears *buf and *len, then reads the cell; on 0 *buf is a new buffer of *len bytes. */
RULK_API int rulk_get(const HbaseKeys* keys, void** buf, int* len, const char* params);
/* Frees *buf (NULL accepted) and sets it to NULL; buf itself NULL is accepted too. Always 0. */
RULK_API int rulk_get_free_buffer(void** buf);
/* *len becomes 0 once the keys pass, the value's length on success. */
RULK_API int rulk_length(const HbaseKeys* keys, unsigned int* len, const char* params);
/* 0 when the cell exists, 30102 when it does not. */
RULK_API int rulk_exists(const HbaseKeys* keys, const char* params);
/* On 0 only, *ts becomes the cell's time stamp in milliseconds since 1970-01-01 UTC. */
RULK_API int rulk_modify_time(const HbaseKeys* keys, int64_t* ts, const char* params);
/* Writes size bytes of data; flag 0 adds "hbase.sync=true", else "hbase.sync=false", unless
 * params carry "hbase.sync" already. */
RULK_API int rulk_put(const HbaseKeys* keys, const void* data, int size, int flag,
                      const char* params);
RULK_API int rulk_delete(const HbaseKeys* keys, int flag, const char* params);

/* Queue the call (0) or refuse it (30134); the callback runs later on a worker thread. A NULL
 * callback still runs the call. */
RULK_API int rulk_get_async(const HbaseKeys* keys, rulk_get_async_callback cb, const char* params);
RULK_API int rulk_put_async(const HbaseKeys* keys, const void* data, int size, int flag,
                            rulk_async_callback cb, const char* params);
/* flag is not read: an asynchronous delete carries no "hbase.sync" pair. */
RULK_API int rulk_delete_async(const HbaseKeys* keys, int flag, rulk_async_callback cb,
                               const char* params);

/* Every later gateway call: connect 500 ms, send and receive ms/2 each (at least 1 ms). */
RULK_API void rulk_timeout(int ms);

#ifdef __cplusplus
}
#endif

#endif /* RULK_SRC_RULK_H_ */
