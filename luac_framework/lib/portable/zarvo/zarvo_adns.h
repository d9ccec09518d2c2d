/* Asynchronous host-name resolution of the zarvo platform layer: one resolver thread (not a pool
 * thread) looks queued names up one at a time, oldest first, with the system's IPv4 host lookup
 * and reports the first address through the query's callback. Address literals are answered at
 * once on the caller's thread.
 *
 * The callback of a looked-up name runs on the resolver thread with the resolver's lock held: it
 * must not call ZarvoAsyncDns_Start or ZarvoAsyncDns_Close; it hands the result on instead. The
 * caller closes every handle it got, after its callback or to cancel it; a query closed before
 * or during its lookup gets no callback. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_ADNS_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_ADNS_H_

#include <stdint.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* status 0, ZARVO_ERROR_NET_DNS (the name does not resolve) or ZARVO_ERROR_CREATE_HANDLE (the
 * look-up itself failed on a system error, such as no descriptor free; logged at ERR with its
 * text whatever the module filter, at most once every 5 s); family "v4"/"v6" and address text,
 * or NULL on failure. */
typedef void (*ZarvoAsyncDnsCallback)(void* userData, uint32_t queryId, int status,
                                      const char* family, const char* address);

typedef struct ZarvoAsyncDnsQuery ZarvoAsyncDnsQuery;

ZARVO_API extern int LOGGER_ZARVOADNS_INDEX;

/* Starts the resolver; 0, 10101, or 10129 with nothing made. */
ZARVO_API int ZarvoAsyncDns_Init(void);
/* A query handle, or NULL: for a literal (answered before this returns, status 0), for a NULL
 * host (10106), without memory (10101) or outside Init...Uninit (10129). */
ZARVO_API ZarvoAsyncDnsQuery* ZarvoAsyncDns_Start(const char* host, uint32_t queryId,
                                                  ZarvoAsyncDnsCallback callback, void* userData,
                                                  int* status);
/* Forgets the query (no callback follows) and frees it; NULL and unknown handles are ignored. */
ZARVO_API void ZarvoAsyncDns_Close(ZarvoAsyncDnsQuery* query);
/* Drops every query; a lookup in progress ends without a callback and the thread ends. */
ZARVO_API int ZarvoAsyncDns_Uninit(void);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_ADNS_H_ */
