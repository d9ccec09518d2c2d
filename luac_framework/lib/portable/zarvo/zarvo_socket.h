/* Socket layer of the zarvo platform layer: non-blocking TCP and UDP sockets watched by one
 * socket-manager thread ("socket_main_0", a pool thread), which connects, sends queued byte
 * buffers, receives into 1024-byte buffers and reports events to each socket's callback; and a
 * pool of pre-connected TCP connections per host and port.
 *
 * Events (callback(userData, event, value, detail)): 1 connected; 2 bytes sent (value); 3 data
 * waits in the receive queue; 4 the peer closed (reported once, after the data before it has been
 * queued); 5 failure (value: 10202 connect, 10204 send, 10205 receive, 10101 no receive buffer;
 * detail: the error number). A failure other than 10101 ends the socket (state 7, its error kept
 * for ZarvoSocket_Recv) and is reported once.
 *
 * Only the manager reads from the system: ZarvoSocket_Recv and ZarvoSocket_RecvFROM take what it
 * has queued. A socket's receive queue holds at most ZARVO_SOCK_RECV_QUEUE_MAX buffers (1 KiB
 * each, 4 MiB in all), and all queues together ZARVO_SOCK_RECV_TOTAL_MAX (16 MiB; past it only
 * sockets with fewer than ZARVO_SOCK_RECV_FLOOR queued are read); while a socket may not queue
 * more the manager leaves it unread, so that TCP holds the peer back (UDP datagrams are dropped
 * by the system), and reads again as soon as a caller has taken a buffer.
 *
 * The callback runs on the manager thread (and inside Send, Connect and SendTO on the caller's
 * thread) with the socket's locks held: it may post messages and create or close other
 * sockets, but must not send on, receive from or close its own socket. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_SOCKET_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_SOCKET_H_

#include <stdint.h>
#include <sys/socket.h>

#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/common/list/Qorvqueue.h"
#include "luac_framework/lib/common/rbuffer/rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"
#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { ZARVO_SOCK_TCP = 1, ZARVO_SOCK_UDP = 2, ZARVO_SOCK_SSL = 6 };
enum { ZARVO_FAMILY_IPV6 = 2 };
enum {
  ZARVO_SOCK_CREATED = 1,
  ZARVO_SOCK_CONNECTING = 2,
  ZARVO_SOCK_READY = 5,
  ZARVO_SOCK_PEER_CLOSED = 6,
  ZARVO_SOCK_FAILED = 7
};
enum {
  ZARVO_SOCK_EV_CONNECTED = 1,
  ZARVO_SOCK_EV_SENT = 2,
  ZARVO_SOCK_EV_RECV = 3,
  ZARVO_SOCK_EV_CLOSED = 4,
  ZARVO_SOCK_EV_ERROR = 5
};
#define ZARVO_SOCKADDR_MAX 28
/* Received buffers a socket queues at most (each holds up to 1024 bytes): 4 MiB. */
#define ZARVO_SOCK_RECV_QUEUE_MAX 4096
/* Received buffers all sockets together queue at most (16 MiB), beyond which a socket is read
 * only while its own queue holds fewer than ZARVO_SOCK_RECV_FLOOR (16 KiB), so that one whose
 * caller keeps up still moves: at most 16 MiB + 16 KiB a socket wait in all. */
#define ZARVO_SOCK_RECV_TOTAL_MAX 16384
#define ZARVO_SOCK_RECV_FLOOR 16

typedef void (*ZarvoSocketNotify)(void* userData, int event, int value, int detail);

typedef struct ZarvoSocket {
  int fd;
  unsigned char peer[ZARVO_SOCKADDR_MAX];
  socklen_t peerLen;
  int family;
  int type;
  int state;
  Qorvlist sendQueue; /* rbuffer*, oldest first, under sendLock */
  native_mutex_t* sendLock;
  Qorvq recvQueue; /* received records, under recvLock */
  native_mutex_t* recvLock;
  uint32_t recvCount; /* records in recvQueue: changed under recvLock, read atomically */
  int recvPaused;     /* the manager left the socket unread for a full queue (atomic) */
  int closeReported;  /* event 4 was given (manager thread) */
  int connected;
  int writable;
  int readable;
  ZarvoSocketNotify notify;
  void* userData;
  int lastError;
  int closing; /* being closed: the manager leaves it alone (atomic) */
  /* The manager's list of sockets, under its list lock. */
  struct ZarvoSocket* prev;
  struct ZarvoSocket* next;
  int listed;
  int inPass; /* among the sockets of the manager's running pass */
  int orphan; /* closed during that pass: the pass frees the record */
} ZarvoSocket;

ZARVO_API extern int LOGGER_ZARVOSOCKET_INDEX;

/* Starts the manager (broken-pipe signal ignored); 0 or 10129 with nothing made. */
ZARVO_API int ZarvoSocketMgr_Init(void);
/* Closes the pooled sockets, stops the manager; 0. Other sockets stay the callers'. */
ZARVO_API int ZarvoSocketMgr_Uninit(void);
/* A new socket (family 2: IPv6, else IPv4; type 1 TCP, 2 UDP); *status gets 0 or the failure
 * (10106 bad type, 10117 no memory or lock, 10129 no manager or no system socket). When the
 * system socket could not be made (no descriptor free, say), errno holds its error on return
 * and the failure is logged at ERR with its text, whatever the module filter, at most once
 * every 5 s with the count of those in between. */
ZARVO_API ZarvoSocket* ZarvoSocketMgr_New(int family, int type, void* unused,
                                          ZarvoSocketNotify notify, void* userData, int* status);
ZARVO_API int ZarvoSocket_RegisterNotify(ZarvoSocket* s, ZarvoSocketNotify notify, void* userData);
/* Starts connecting to the address (1 to 28 bytes); 0, 10108, 10106, 10202, 10117, -1. */
ZARVO_API int ZarvoSocket_Connect(ZarvoSocket* s, const void* address, int length);
ZARVO_API int ZarvoSocket_IsConnected(ZarvoSocket* s);
/* Queues the buffer (the socket owns it on 0) and sends what can be sent at once. */
ZARVO_API int ZarvoSocket_Send(ZarvoSocket* s, rbuffer* buffer);
/* The oldest received buffer (the caller's) or NULL when none has been received; no system read
 * and no event. *status 0, the socket's error, or 10108. */
ZARVO_API rbuffer* ZarvoSocket_Recv(ZarvoSocket* s, int* status);
/* UDP: one datagram of the buffer's data (the buffer is always consumed). */
ZARVO_API int ZarvoSocket_SendTO(ZarvoSocket* s, rbuffer* buffer, const void* address, int length);
/* UDP: the oldest datagram and its sender (at most *length bytes of address; *length becomes
 * the bytes copied). */
ZARVO_API rbuffer* ZarvoSocket_RecvFROM(ZarvoSocket* s, void* address, int* length, int* status);
/* Closes and frees the socket with everything queued; no callback follows. */
ZARVO_API int ZarvoSocket_Close(ZarvoSocket* s);

ZARVO_API int zarvo_net_recv(int fd, void* buf, int length);
ZARVO_API int zarvo_net_send(int fd, const void* data, int length);
ZARVO_API void zarvo_my_debug(void);

/* A new pooled connection to host (an address literal) and port; at most 5 are kept per pair. */
ZARVO_API int ZarvoSocketTCPConnPool_Alloc(int family, const char* host, const char* port,
                                           void* unused, ZarvoSocketNotify notify, void* userData);
/* The oldest connected pooled socket (now the caller's) or NULL; examined entries leave. */
ZARVO_API ZarvoSocket* ZarvoSocketTCPConnPool_Query(const char* host, const char* port);
/* Removes entries at least maxAge milliseconds old; the number kept. */
ZARVO_API int ZarvoSocketTCPConnPool_GC(uint32_t maxAge);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_SOCKET_H_ */
