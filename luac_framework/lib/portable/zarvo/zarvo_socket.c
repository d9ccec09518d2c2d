#define _GNU_SOURCE /* TCP_CORK, TCP_MAXSEG */

#include "luac_framework/lib/portable/zarvo/zarvo_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/common/logger/logger.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"

int LOGGER_ZARVOSOCKET_INDEX = 0;

#define SLOG(level, ...) GLOBAL_LOG(level, LOGGER_ZARVOSOCKET_INDEX, __VA_ARGS__)
/* Failures of the process's resources (no descriptor free), written whatever the module filter
 * and at most once every LIMIT_LOG_MS with the count of those in between. */
#define SLOG_ANY(level, ...) \
  GLOBAL_LOG(level, LOGGER_ZARVOSOCKET_INDEX | LOGGER_MODULE_ANY_FILTER, __VA_ARGS__)
#define LIMIT_LOG_MS 5000
static ZarvoLogLimit g_socketFailures;
#define PTR(p) ((unsigned)(uintptr_t)(p))

enum { kMsgConnect = 2, kMsgSend = 4, kMsgExit = 6 };
enum { kRecvChunk = 1024, kRecvStepLimit = 256 * 1024, kPoolKeep = 5 };

/* Flags shared between the manager and callers, read outside the socket's locks. */
#define LOAD(field) __atomic_load_n(&(field), __ATOMIC_ACQUIRE)
#define STORE(field, v) __atomic_store_n(&(field), (v), __ATOMIC_RELEASE)

typedef struct RecvRecord {
  rbuffer* buffer;
  unsigned char from[ZARVO_SOCKADDR_MAX];
  socklen_t fromLen;
} RecvRecord;

typedef struct PoolEntry {
  ZarvoSocket* socket;
  uint32_t created;
  char host[64];
  char port[16];
} PoolEntry;

static struct {
  int exists;
  /* Watched by the manager, under listLock, which is held only to link, unlink and list them,
   * never across the readiness wait or the sockets' steps. */
  ZarvoSocket* head;
  ZarvoSocket* tail;
  uint32_t listed;
  native_mutex_t* listLock;
  /* The socket the manager works on now (sequentially consistent accesses): a close waits
   * while it is its own. */
  ZarvoSocket* current;
  native_mutex_t* countLock;
  int count;
  ZarvoThread* thread;
  struct pollfd* fds;
  ZarvoSocket** polled;
  uint32_t fdsCap;
  int wakeFd;    /* eventfd in every readiness wait: a taken buffer ends a full queue's pause */
  Qorvdict pool; /* "host\001port" -> Qorvlist of PoolEntry */
  Qorvlist poolLists;
  native_mutex_t* poolLock;
} g_mgr;

/* Set while this thread holds socket locks around callbacks (a manager pass, Send, Connect,
 * SendTO, Recv): a Close from a callback then waits until the operation has finished. */
static _Thread_local int t_busy;
static _Thread_local Qorvlist t_deferred;

static void Notify(ZarvoSocket* s, int event, int value, int detail) {
  ZarvoSocketNotify fn = s->notify;
  if (fn != NULL && !LOAD(s->closing)) fn(s->userData, event, value, detail);
}

/* Ends the socket on a failure (reported once); 10101 only reports. */
static void Fail(ZarvoSocket* s, int status, int err) {
  if (status != ZARVO_ERROR_OUT_OF_MEMORY) {
    int state = LOAD(s->state);
    do {
      if (state == ZARVO_SOCK_FAILED) return;
    } while (!__atomic_compare_exchange_n(&s->state, &state, ZARVO_SOCK_FAILED, 0, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    STORE(s->lastError, err);
    STORE(s->connected, 0);
  }
  Notify(s, ZARVO_SOCK_EV_ERROR, status, err);
}

static void HexDump(const void* data, uint32_t n) {
  logger* log = globalLogger_GetInstance();
  if (n != 0 && logger_Enabled(log, LOGGER_LEVEL_DBG, LOGGER_ZARVOSOCKET_INDEX)) {
    logger_Dump(log, data, n);
  }
}

static const char* AddrText(const void* addr, socklen_t len, char* out, size_t size) {
  const struct sockaddr* sa = addr;
  out[0] = '\0';
  if (len >= sizeof(struct sockaddr_in) && sa->sa_family == AF_INET) {
    const struct sockaddr_in* in = addr;
    char ip[16] = "";
    inet_ntop4((const unsigned char*)&in->sin_addr, ip, sizeof ip);
    snprintf(out, size, "%s:%u", ip, ntohs(in->sin_port));
  } else if (len >= sizeof(struct sockaddr_in6) && sa->sa_family == AF_INET6) {
    const struct sockaddr_in6* in6 = addr;
    char ip[64] = "";
    inet_ntop6((const unsigned char*)&in6->sin6_addr, ip, sizeof ip);
    snprintf(out, size, "[%s]:%u", ip, ntohs(in6->sin6_port));
  }
  return out;
}

static int PendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

/* ---- connection, send and receive steps ---- */

static void ConnectedStep(ZarvoSocket* s) {
  SLOG(LOGGER_LEVEL_DBG, "connected! %x,%x", PTR(s), s->fd);
  STORE(s->state, ZARVO_SOCK_READY);
  STORE(s->writable, 1);
  STORE(s->connected, 1);
  if (s->type == ZARVO_SOCK_TCP) {
    const struct linger lg = {1, 0};
    setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    const int off = 0;
    setsockopt(s->fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    int mss = 0;
    socklen_t len = sizeof mss;
    getsockopt(s->fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len);
    SLOG(LOGGER_LEVEL_DBG, "mss=%d %x,%x", mss, PTR(s), s->fd);
  }
  Notify(s, ZARVO_SOCK_EV_CONNECTED, 0, 0);
}

/* Sends what the queue holds until the socket would block. Under the send lock. */
static void SendStep(ZarvoSocket* s) {
  if (!LOAD(s->writable)) {
    struct pollfd p = {s->fd, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) return;
    if (p.revents & POLLOUT) {
      if (LOAD(s->state) == ZARVO_SOCK_CONNECTING) {
        const int err = PendingError(s->fd);
        if (err != 0) {
          SLOG(LOGGER_LEVEL_ERR, "socket exception occured! %x,%x,%d", PTR(s), s->fd, err);
          Fail(s, ZARVO_ERROR_NET_CONNECTSOCK, err);
          return;
        }
        ConnectedStep(s);
      } else {
        STORE(s->writable, 1);
      }
    } else if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      const int err = PendingError(s->fd);
      SLOG(LOGGER_LEVEL_ERR, "socket exception occured! %x,%x,%d", PTR(s), s->fd, err);
      Fail(s, ZARVO_ERROR_NET_SENDSOCK, err);
      return;
    } else {
      return;
    }
  }
  Qorvlist_node* node;
  while ((node = Qorvlist_peek_front(&s->sendQueue)) != NULL && !LOAD(s->closing)) {
    rbuffer* buf = node->data;
    uint32_t n = 0;
    uint8_t* p = rbuffer_get_rptr(buf, &n);
    if (p == NULL) {
      Qorvlist_pop_front(&s->sendQueue);
      Qorvlist_node_release(node);
      rbuffer_release(buf);
      continue;
    }
    const int sent = zarvo_net_send(s->fd, p, (int)n);
    const int err = sent < 0 ? errno : 0;
    SLOG(LOGGER_LEVEL_DBG, "send(%x,,%d,) ret=%d, hd=%x", s->fd, (int)n, sent, PTR(s));
    if (sent < 0) {
      if (err == ENOBUFS || err == EAGAIN || err == EWOULDBLOCK || err == 0) {
        STORE(s->writable, 0);
        return;
      }
      SLOG(LOGGER_LEVEL_ERR, "send() failed! %x,%x,%d,%d", PTR(s), s->fd, sent, err);
      Fail(s, ZARVO_ERROR_NET_SENDSOCK, err);
      return;
    }
    HexDump(p, (uint32_t)sent);
    rbuffer_readdone(buf, (uint32_t)sent);
    Notify(s, ZARVO_SOCK_EV_SENT, sent, 0);
    if (rbuffer_datasize(buf) == 0) {
      Qorvlist_pop_front(&s->sendQueue);
      Qorvlist_node_release(node);
      rbuffer_release(buf);
    }
  }
}

/* Received buffers queued by all sockets, and the mark that the manager left sockets unread for
 * it (atomic accesses). */
static uint32_t g_recvTotal;
static int g_recvTotalPaused;

/* Room for one more received buffer: in the socket's queue, and in all queues together unless
 * the socket's own holds little. A full queue (or total) is marked paused first, so that a buffer
 * taken meanwhile (TakeRecord clears the mark after lowering the count) either is seen here or
 * wakes the manager. */
static int RecvRoom(ZarvoSocket* s) {
  if (__atomic_load_n(&s->recvCount, __ATOMIC_SEQ_CST) >= ZARVO_SOCK_RECV_QUEUE_MAX) {
    __atomic_store_n(&s->recvPaused, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&s->recvCount, __ATOMIC_SEQ_CST) >= ZARVO_SOCK_RECV_QUEUE_MAX) return 0;
  }
  if (__atomic_load_n(&s->recvCount, __ATOMIC_SEQ_CST) < ZARVO_SOCK_RECV_FLOOR ||
      __atomic_load_n(&g_recvTotal, __ATOMIC_SEQ_CST) < ZARVO_SOCK_RECV_TOTAL_MAX)
    return 1;
  __atomic_store_n(&g_recvTotalPaused, 1, __ATOMIC_SEQ_CST);
  return __atomic_load_n(&g_recvTotal, __ATOMIC_SEQ_CST) < ZARVO_SOCK_RECV_TOTAL_MAX;
}

/* After buffers left the queues: wakes the manager when it left sockets unread for want of
 * room (the socket's own mark, or the total's). */
static void RecvTaken(ZarvoSocket* s, uint32_t count) {
  __atomic_sub_fetch(&g_recvTotal, count, __ATOMIC_SEQ_CST);
  int wake = s != NULL && __atomic_exchange_n(&s->recvPaused, 0, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&g_recvTotalPaused, __ATOMIC_SEQ_CST) &&
      __atomic_exchange_n(&g_recvTotalPaused, 0, __ATOMIC_SEQ_CST))
    wake = 1;
  if (wake && g_mgr.exists && g_mgr.wakeFd >= 0) {
    const uint64_t one = 1;
    if (write(g_mgr.wakeFd, &one, sizeof one) < 0) {
      /* The counter is saturated: the manager is woken already. */
    }
  }
}

/* Receives into new 1024-byte buffers until the socket would block, the queue is full, or a
 * bounded amount was read (so that one busy peer does not hold up the others). *more tells that
 * the amount stopped it with data left while the caller keeps up (it had taken everything
 * before): the next read may follow at once. A caller that lags gets no more than a step per
 * pause of the manager, so that its loop of Recv calls reaches the queue's end. Manager thread
 * only: the system reads need no lock, each record is queued under the receive lock. The bytes
 * read. */
static uint32_t RecvStep(ZarvoSocket* s, int* more) {
  uint32_t total = 0;
  const int keptUp = __atomic_load_n(&s->recvCount, __ATOMIC_SEQ_CST) == 0;
  *more = 0;
  while (LOAD(s->readable) && !LOAD(s->closing)) {
    if (total >= kRecvStepLimit) {
      *more = keptUp;
      break;
    }
    if (!RecvRoom(s)) break;
    RecvRecord* rec = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *rec);
    rbuffer* buf = rbuffer_new(kRecvChunk);
    if (rec == NULL || buf == NULL || buf->storage == NULL) {
      SLOG(LOGGER_LEVEL_ERR, "alloc recving buffer failed! %x,%x", PTR(s), s->fd);
      ZarvoMemory_DebugFree(__FILE__, __LINE__, rec);
      rbuffer_release(buf);
      Fail(s, ZARVO_ERROR_OUT_OF_MEMORY, ENOMEM);
      break;
    }
    uint32_t room = 0;
    uint8_t* w = rbuffer_get_wptr(buf, &room);
    int got;
    int err;
    rec->fromLen = sizeof rec->from;
    if (s->type == ZARVO_SOCK_UDP) {
      got = (int)recvfrom(s->fd, w, room, 0, (struct sockaddr*)rec->from, &rec->fromLen);
      err = got < 0 ? errno : 0;
      SLOG(LOGGER_LEVEL_DBG, "recvfrom(%x) ret=%d, detail=%d, hd=%x", s->fd, got, err, PTR(s));
      if (got > 0) {
        char text[80];
        SLOG(LOGGER_LEVEL_DBG, "recvfrom(%s) len=%d",
             AddrText(rec->from, rec->fromLen, text, sizeof text), got);
      }
    } else {
      got = zarvo_net_recv(s->fd, w, (int)room);
      err = got < 0 ? errno : 0;
      rec->fromLen = 0;
      SLOG(LOGGER_LEVEL_DBG, "recv(%x,,,) ret=%d, detail=%d, hd=%x", s->fd, got, err, PTR(s));
    }
    if (got <= 0) {
      ZarvoMemory_DebugFree(__FILE__, __LINE__, rec);
      rbuffer_release(buf);
      if (got == 0 && s->type != ZARVO_SOCK_UDP) {
        SLOG(LOGGER_LEVEL_DBG, "remote closed! hd=%x", PTR(s));
        STORE(s->state, ZARVO_SOCK_PEER_CLOSED);
        STORE(s->readable, 0);
        break;
      }
      if (got == 0 || err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS ||
          err == 0) {
        STORE(s->readable, 0);
        break;
      }
      SLOG(LOGGER_LEVEL_ERR, "recv(from) failed! %x,%x,%d,%d", PTR(s), s->fd, got, err);
      STORE(s->readable, 0);
      Fail(s, ZARVO_ERROR_NET_RECVSOCK, err);
      break;
    }
    HexDump(w, (uint32_t)got);
    rbuffer_writedone(buf, (uint32_t)got);
    total += (uint32_t)got;
    rec->buffer = buf;
    native_mutex_take(s->recvLock, 0);
    const int pushed = Qorvq_push(&s->recvQueue, rec) == 0;
    if (pushed) {
      __atomic_add_fetch(&s->recvCount, 1, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&g_recvTotal, 1, __ATOMIC_SEQ_CST);
    }
    native_mutex_given(s->recvLock);
    if (!pushed) {
      rbuffer_release(buf);
      ZarvoMemory_DebugFree(__FILE__, __LINE__, rec);
      Fail(s, ZARVO_ERROR_OUT_OF_MEMORY, ENOMEM);
      break;
    }
  }
  return total;
}

/* Takes the oldest received record (NULL when none); a pause for a full queue ends with it. */
static RecvRecord* TakeRecord(ZarvoSocket* s) {
  native_mutex_take(s->recvLock, 0);
  RecvRecord* rec = Qorvq_pop(&s->recvQueue);
  if (rec != NULL) __atomic_sub_fetch(&s->recvCount, 1, __ATOMIC_SEQ_CST);
  native_mutex_given(s->recvLock);
  if (rec != NULL) RecvTaken(s, 1);
  return rec;
}

/* ---- the manager ---- */

static void EndBusy(void);
static int CloseNow(ZarvoSocket* s);

static int EnsurePollRoom(uint32_t n) {
  if (n <= g_mgr.fdsCap) return 1;
  uint32_t cap = g_mgr.fdsCap == 0 ? 64 : g_mgr.fdsCap;
  while (cap < n) cap *= 2;
  struct pollfd* fds = realloc(g_mgr.fds, cap * sizeof *fds);
  if (fds == NULL) return 0;
  g_mgr.fds = fds;
  ZarvoSocket** polled = realloc(g_mgr.polled, cap * sizeof *polled);
  if (polled == NULL) return 0;
  g_mgr.polled = polled;
  g_mgr.fdsCap = cap;
  return 1;
}

/* Under the list lock. */
static void Link(ZarvoSocket* s) {
  s->prev = g_mgr.tail;
  s->next = NULL;
  if (g_mgr.tail != NULL)
    g_mgr.tail->next = s;
  else
    g_mgr.head = s;
  g_mgr.tail = s;
  s->listed = 1;
  ++g_mgr.listed;
}

static void Unlink(ZarvoSocket* s) {
  if (!s->listed) return;
  if (s->prev != NULL)
    s->prev->next = s->next;
  else
    g_mgr.head = s->next;
  if (s->next != NULL)
    s->next->prev = s->prev;
  else
    g_mgr.tail = s->prev;
  s->prev = s->next = NULL;
  s->listed = 0;
  --g_mgr.listed;
}

/* The manager takes the socket for its next step: 0 when it is being closed (leave it). A close
 * marks the socket before it looks at current, the manager notes it in current before it looks
 * at the mark: either the manager sees the mark, or the close waits for the step's end. */
static int Take(ZarvoSocket* s) {
  __atomic_store_n(&g_mgr.current, s, __ATOMIC_SEQ_CST);
  return !__atomic_load_n(&s->closing, __ATOMIC_SEQ_CST);
}

static void FreeRecord(ZarvoSocket* s);

/* One pass over the sockets: kPassIdle when nothing was watched, kPassMore when a socket has
 * data left to read now (or a full queue got room), else kPassWatched. The list lock is held
 * while the readiness set is made and while the pass lets go of its sockets; a socket of the
 * pass stays in memory until then, even when it was closed meanwhile. */
enum { kPassIdle = 0, kPassWatched = 1, kPassMore = 2 };
static int Pass(void) {
  native_mutex_take(g_mgr.listLock, 0);
  if (!EnsurePollRoom(g_mgr.listed + 1)) {
    native_mutex_given(g_mgr.listLock);
    return kPassWatched;
  }
  uint32_t n = 0;
  for (ZarvoSocket* s = g_mgr.head; s != NULL; s = s->next) {
    const int state = LOAD(s->state);
    short events;
    if (state == ZARVO_SOCK_CONNECTING) {
      events = POLLOUT;
    } else if (state == ZARVO_SOCK_READY) {
      /* A full receive queue is not read: the system's buffers fill and hold the peer. */
      events = (short)((RecvRoom(s) ? POLLIN : 0) | (LOAD(s->writable) ? 0 : POLLOUT));
    } else {
      continue;
    }
    g_mgr.fds[n].fd = s->fd;
    g_mgr.fds[n].events = events;
    g_mgr.fds[n].revents = 0;
    s->inPass = 1;
    g_mgr.polled[n++] = s;
  }
  native_mutex_given(g_mgr.listLock);
  if (n == 0) return kPassIdle;
  int result = kPassWatched;
  g_mgr.fds[n].fd = g_mgr.wakeFd;
  g_mgr.fds[n].events = POLLIN;
  g_mgr.fds[n].revents = 0;
  /* A failed wait (a signal, say) serves nothing this time; the pass still lets go below. */
  const uint32_t served = poll(g_mgr.fds, n + 1, 30) < 0 ? 0 : n;
  if (served != 0 && (g_mgr.fds[n].revents & POLLIN)) {
    uint64_t count = 0;
    if (read(g_mgr.wakeFd, &count, sizeof count) == (ssize_t)sizeof count) result = kPassMore;
  }
  /* First pass: connections, exceptions and sending. */
  for (uint32_t i = 0; i < served; ++i) {
    ZarvoSocket* s = g_mgr.polled[i];
    const short re = g_mgr.fds[i].revents;
    if (!Take(s)) continue;
    native_mutex_take(s->sendLock, 0);
    const int state = LOAD(s->state);
    if ((re & POLLOUT) && state == ZARVO_SOCK_CONNECTING) {
      const int err = PendingError(s->fd);
      if (err == 0) {
        ConnectedStep(s);
        SendStep(s);
      } else {
        SLOG(LOGGER_LEVEL_ERR, "socket exception occured! %x,%x,%d", PTR(s), s->fd, err);
        Fail(s, ZARVO_ERROR_NET_CONNECTSOCK, err);
      }
    } else if (re & POLLOUT) {
      STORE(s->writable, 1);
      if (state == ZARVO_SOCK_READY) SendStep(s);
    } else if (re & (POLLERR | POLLNVAL)) {
      const int err = PendingError(s->fd);
      SLOG(LOGGER_LEVEL_ERR, "socket exception occured! s=0x%x,hd=0x%x,err=%d", PTR(s), s->fd, err);
      Fail(s,
           state == ZARVO_SOCK_CONNECTING ? ZARVO_ERROR_NET_CONNECTSOCK : ZARVO_ERROR_NET_RECVSOCK,
           err);
    } else if (state == ZARVO_SOCK_READY) {
      SendStep(s);
    }
    native_mutex_given(s->sendLock);
  }
  /* Second pass: receiving. */
  for (uint32_t i = 0; i < served; ++i) {
    ZarvoSocket* s = g_mgr.polled[i];
    const short re = g_mgr.fds[i].revents;
    if (!(re & (POLLIN | POLLHUP)) || !Take(s)) continue;
    const int state = LOAD(s->state);
    if (state == ZARVO_SOCK_CONNECTING) {
      native_mutex_take(s->sendLock, 0);
      const int err = PendingError(s->fd);
      if (err != 0) {
        SLOG(LOGGER_LEVEL_ERR, "socket exception occured! %x,%x,%d", PTR(s), s->fd, err);
        Fail(s, ZARVO_ERROR_NET_CONNECTSOCK, err);
      }
      native_mutex_given(s->sendLock);
      continue;
    }
    if (state != ZARVO_SOCK_READY) continue;
    SLOG(LOGGER_LEVEL_DBG, "s=%x,s->stat=%d", PTR(s), state);
    STORE(s->readable, 1);
    int more = 0;
    if (RecvStep(s, &more) > 0) {
      SLOG(LOGGER_LEVEL_DBG, "recvable! %x,%x", PTR(s), s->fd);
      Notify(s, ZARVO_SOCK_EV_RECV, 0, 0);
    }
    if (more) result = kPassMore;
    /* The close is a change of state: told once. */
    if (LOAD(s->state) == ZARVO_SOCK_PEER_CLOSED && !s->closeReported) {
      s->closeReported = 1;
      Notify(s, ZARVO_SOCK_EV_CLOSED, 0, 0);
    }
  }
  __atomic_store_n(&g_mgr.current, NULL, __ATOMIC_SEQ_CST);
  /* The pass lets go of its sockets; those closed meanwhile are freed now. */
  native_mutex_take(g_mgr.listLock, 0);
  for (uint32_t i = 0; i < n; ++i) {
    ZarvoSocket* s = g_mgr.polled[i];
    s->inPass = 0;
    if (s->orphan) FreeRecord(s);
  }
  native_mutex_given(g_mgr.listLock);
  return result;
}

static void ManagerLoop(void* unused) {
  (void)unused;
  ZarvoThread* self = ZarvoThreadPool_Self();
  static const int kKinds[] = {kMsgExit, kMsgConnect, kMsgSend};
  int wait = ZARVO_THREAD_WAIT_FOREVER;
  for (;;) {
    TQueMessage* m = ZarvoThread_WaitMessages(self, kKinds, 3, wait);
    if (m != NULL) {
      const int kind = m->kind;
      cOOPCallback done = m->done;
      TQueMessage_Release(m);
      cOOPCallBack_Try(&done, (void*)(intptr_t)0);
      if (kind == kMsgExit) {
        SLOG(LOGGER_LEVEL_DBG, "EXIT MSG");
        break;
      }
      SLOG(LOGGER_LEVEL_TRC, "%s", kind == kMsgConnect ? "CONN MSG" : "SENDTO MSG");
    }
    t_busy = 1;
    const int pass = Pass();
    EndBusy();
    /* Data left to read goes on at once; otherwise a pause of 10 ms. */
    wait = pass == kPassMore ? 0 : pass == kPassWatched ? 10 : ZARVO_THREAD_WAIT_FOREVER;
  }
  free(g_mgr.fds);
  free(g_mgr.polled);
  g_mgr.fds = NULL;
  g_mgr.polled = NULL;
  g_mgr.fdsCap = 0;
}

/* Wakes the manager; 0, 10117 without a message, -1 when it cannot be posted. */
static int WakeManager(int kind) {
  TQueMessage* m = TQueMessage_New(kind, NULL, NULL, NULL, NULL);
  if (m == NULL) return ZARVO_ERROR_NO_ENOUGH_BUFFER;
  if (g_mgr.thread == NULL || ZarvoThread_PostMessage(g_mgr.thread, m) != 0) {
    TQueMessage_Release(m);
    return -1;
  }
  return 0;
}

/* Ends a locked operation: closes what its callbacks closed. */
static void EndBusy(void) {
  t_busy = 0;
  Qorvlist_node* node;
  while ((node = Qorvlist_pop_front(&t_deferred)) != NULL) {
    ZarvoSocket* s = node->data;
    Qorvlist_node_release(node);
    CloseNow(s);
  }
}

static void FreePool(void);

int ZarvoSocketMgr_Init(void) {
  LOGGER_ZARVOSOCKET_INDEX = globalLogger_RegisterModule("ZARVOSOCKET");
  if (g_mgr.exists) return 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &sa, NULL) != 0) {
    SLOG(LOGGER_LEVEL_ERR, "ZarvoSocket_New sigaction failed! errno %d", errno);
    return ZARVO_ERROR_CREATE_HANDLE;
  }
  g_mgr.count = 0;
  g_mgr.head = g_mgr.tail = NULL;
  g_mgr.listed = 0;
  Qorvlist_init(&g_mgr.poolLists);
  g_mgr.listLock = native_mutex_create("socket_list", 0);
  g_mgr.countLock = native_mutex_create("socket_count", 0);
  g_mgr.poolLock = native_mutex_create("socket_pool", 0);
  g_mgr.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int ok = g_mgr.listLock != NULL && g_mgr.countLock != NULL && g_mgr.poolLock != NULL &&
           g_mgr.wakeFd >= 0 && Qorvdict_init(&g_mgr.pool, 128) == 0;
  g_mgr.exists = ok;
  if (ok) {
    g_mgr.thread = ZarvoThreadPool_Alloc("socket_main_0", ManagerLoop, NULL);
    ok = g_mgr.thread != NULL;
  }
  if (!ok) {
    g_mgr.exists = 0;
    Qorvdict_uninit(&g_mgr.pool);
    native_mutex_destroy(g_mgr.listLock);
    native_mutex_destroy(g_mgr.countLock);
    native_mutex_destroy(g_mgr.poolLock);
    if (g_mgr.wakeFd >= 0) close(g_mgr.wakeFd);
    memset(&g_mgr, 0, sizeof g_mgr);
    g_mgr.wakeFd = -1;
    return ZARVO_ERROR_CREATE_HANDLE;
  }
  return 0;
}

int ZarvoSocketMgr_Uninit(void) {
  if (!g_mgr.exists) return 0;
  FreePool();
  WakeManager(kMsgExit);
  ZarvoThreadPool_Free(g_mgr.thread);
  g_mgr.thread = NULL;
  g_mgr.exists = 0;
  /* Sockets still open stay their owners'; they are only no longer watched. */
  native_mutex_take(g_mgr.listLock, 0);
  while (g_mgr.head != NULL) Unlink(g_mgr.head);
  native_mutex_given(g_mgr.listLock);
  Qorvdict_uninit(&g_mgr.pool);
  native_mutex_destroy(g_mgr.listLock);
  native_mutex_destroy(g_mgr.countLock);
  native_mutex_destroy(g_mgr.poolLock);
  close(g_mgr.wakeFd);
  memset(&g_mgr, 0, sizeof g_mgr);
  g_mgr.wakeFd = -1;
  return 0;
}

static void FreeRecord(ZarvoSocket* s) { ZarvoMemory_DebugFree(__FILE__, __LINE__, s); }

static void FreeSocket(ZarvoSocket* s) {
  native_mutex_destroy(s->sendLock);
  native_mutex_destroy(s->recvLock);
  FreeRecord(s);
}

ZarvoSocket* ZarvoSocketMgr_New(int family, int type, void* unused, ZarvoSocketNotify notify,
                                void* userData, int* status) {
  (void)unused;
  int rc = 0;
  int sys_err = 0; /* the system socket's error, left in errno */
  ZarvoSocket* s = NULL;
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_New(%d, %d) [in]", family, type);
  if (!g_mgr.exists) {
    rc = ZARVO_ERROR_CREATE_HANDLE;
    goto out;
  }
  if (type == ZARVO_SOCK_SSL) {
    SLOG(LOGGER_LEVEL_ERR, "not support ssl !!");
    rc = ZARVO_ERROR_INVALID_PARA;
    goto out;
  }
  if (type != ZARVO_SOCK_TCP && type != ZARVO_SOCK_UDP) {
    rc = ZARVO_ERROR_INVALID_PARA;
    goto out;
  }
  s = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *s);
  if (s == NULL) {
    rc = ZARVO_ERROR_NO_ENOUGH_BUFFER;
    goto out;
  }
  memset(s, 0, sizeof *s);
  s->fd = -1;
  Qorvlist_init(&s->sendQueue);
  Qorvq_init(&s->recvQueue);
  s->sendLock = native_mutex_create("send_lock", 0);
  if (s->sendLock == NULL) SLOG(LOGGER_LEVEL_ERR, "alloc send_lock failed!");
  s->recvLock = native_mutex_create("recv_lock", 0);
  if (s->recvLock == NULL) SLOG(LOGGER_LEVEL_ERR, "alloc recv_lock failed!");
  if (s->sendLock == NULL || s->recvLock == NULL) {
    FreeSocket(s);
    s = NULL;
    rc = ZARVO_ERROR_NO_ENOUGH_BUFFER;
    goto out;
  }
  s->family = family;
  s->type = type;
  s->state = type == ZARVO_SOCK_TCP ? ZARVO_SOCK_CREATED : ZARVO_SOCK_READY;
  s->notify = notify;
  s->userData = userData;
  const int domain = family == ZARVO_FAMILY_IPV6 ? AF_INET6 : AF_INET;
  s->fd = socket(domain, type == ZARVO_SOCK_TCP ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (s->fd < 0) sys_err = errno;
  SLOG(LOGGER_LEVEL_DBG, "socket(%d,%d,) ret=%x, detail=%d", domain, type, s->fd, sys_err);
  uint32_t times = 0;
  if (s->fd < 0 && ZarvoLogLimit_Due(&g_socketFailures, LIMIT_LOG_MS, &times)) {
    SLOG_ANY(LOGGER_LEVEL_ERR, "socket() failed: %s (errno %d; %u time(s) since the last line)",
             strerror(sys_err), sys_err, (unsigned)times);
  }
  if (s->fd < 0) {
    rc = ZARVO_ERROR_CREATE_HANDLE;
    FreeSocket(s);
    s = NULL;
    goto out;
  }
  const int sndbuf = 65536;
  setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  fcntl(s->fd, F_SETFL, fcntl(s->fd, F_GETFL, 0) | O_NONBLOCK);
  native_mutex_take(g_mgr.countLock, 0);
  ++g_mgr.count;
  native_mutex_given(g_mgr.countLock);
  native_mutex_take(g_mgr.listLock, 0);
  Link(s);
  native_mutex_given(g_mgr.listLock);
out:
  if (status != NULL) *status = rc;
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_New() [out] %x %d", PTR(s), rc);
  if (sys_err != 0) errno = sys_err;
  return s;
}

int ZarvoSocket_RegisterNotify(ZarvoSocket* s, ZarvoSocketNotify notify, void* userData) {
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_RegisterNotify(%x, %x, %x) [in]", PTR(s), PTR(notify),
       PTR(userData));
  if (s == NULL) return ZARVO_ERROR_INVALID_PARA;
  native_mutex_take(s->sendLock, 0);
  native_mutex_take(s->recvLock, 0);
  s->notify = notify;
  s->userData = userData;
  native_mutex_given(s->recvLock);
  native_mutex_given(s->sendLock);
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_RegisterNotify() [out]");
  return 0;
}

/* Starts the system connect; 0 or 10202. Under the send lock. */
static int StartConnect(ZarvoSocket* s) {
  const int rc = connect(s->fd, (const struct sockaddr*)s->peer, s->peerLen);
  const int err = rc != 0 ? errno : 0;
  char text[80];
  SLOG(LOGGER_LEVEL_DBG, "connect(%x,%s,) ret=%d, hd=%x", s->fd,
       AddrText(s->peer, s->peerLen, text, sizeof text), rc, PTR(s));
  if ((rc == 0 && s->type == ZARVO_SOCK_TCP) || (rc != 0 && err == 0)) {
    ConnectedStep(s);
    return 0;
  }
  if (rc != 0 && (err == EINPROGRESS || err == EAGAIN)) {
    SLOG(LOGGER_LEVEL_DBG, "connecting... %x,%x", PTR(s), s->fd);
    STORE(s->state, ZARVO_SOCK_CONNECTING);
    return 0;
  }
  if (rc == 0) { /* UDP */
    STORE(s->state, ZARVO_SOCK_READY);
    STORE(s->writable, 1);
    Notify(s, ZARVO_SOCK_EV_CONNECTED, 0, 0);
    return 0;
  }
  SLOG(LOGGER_LEVEL_ERR, "connect() failed! %x,%x,%d,%d", PTR(s), s->fd, rc, err);
  Fail(s, ZARVO_ERROR_NET_CONNECTSOCK, err);
  return ZARVO_ERROR_NET_CONNECTSOCK;
}

int ZarvoSocket_Connect(ZarvoSocket* s, const void* address, int length) {
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_Connect(%x) [in]", PTR(s));
  int rc;
  if (s == NULL) {
    rc = ZARVO_ERROR_INVALID_HANDLE;
  } else if (address == NULL || length < 1 || length > ZARVO_SOCKADDR_MAX) {
    rc = ZARVO_ERROR_INVALID_PARA;
  } else {
    t_busy = 1;
    native_mutex_take(s->sendLock, 0);
    memcpy(s->peer, address, (size_t)length);
    s->peerLen = (socklen_t)length;
    rc = LOAD(s->state) == ZARVO_SOCK_CREATED || s->type == ZARVO_SOCK_UDP ? StartConnect(s) : 0;
    native_mutex_given(s->sendLock);
    EndBusy();
    if (rc == 0) {
      rc = WakeManager(kMsgConnect);
      if (rc != 0) STORE(s->lastError, rc);
    }
  }
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_Connect() [out] %d", rc);
  return rc;
}

int ZarvoSocket_IsConnected(ZarvoSocket* s) {
  const int connected = s == NULL ? 0 : LOAD(s->connected);
  SLOG(LOGGER_LEVEL_DBG, "ZarvoSocket_IsConnected(%x) %d", PTR(s), connected);
  return connected;
}

int ZarvoSocket_Send(ZarvoSocket* s, rbuffer* buffer) {
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_Send(%x, %x) [in]", PTR(s), PTR(buffer));
  int rc = 0;
  if (s == NULL) {
    rc = ZARVO_ERROR_INVALID_HANDLE;
  } else if (buffer == NULL) {
    rc = ZARVO_ERROR_INVALID_PARA;
  } else {
    Qorvlist_node* node = Qorvlist_node_new(buffer, 0, NULL);
    if (node == NULL) {
      rc = ZARVO_ERROR_OUT_OF_MEMORY;
    } else {
      t_busy = 1;
      native_mutex_take(s->sendLock, 0);
      Qorvlist_push_back(&s->sendQueue, node);
      if (LOAD(s->state) == ZARVO_SOCK_READY) SendStep(s);
      native_mutex_given(s->sendLock);
      EndBusy();
    }
  }
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_Send() [out] %d", rc);
  return rc;
}

rbuffer* ZarvoSocket_Recv(ZarvoSocket* s, int* status) {
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_Recv(%x) [in]", PTR(s));
  rbuffer* out = NULL;
  int rc = 0;
  if (s == NULL) {
    rc = ZARVO_ERROR_INVALID_HANDLE;
  } else if (LOAD(s->lastError) != 0) {
    rc = LOAD(s->lastError);
  } else {
    /* What the manager has received: a caller draining the queue always gets to its end, and
     * the peer's close was told by the manager, once. */
    RecvRecord* rec = TakeRecord(s);
    if (rec != NULL) {
      out = rec->buffer;
      ZarvoMemory_DebugFree(__FILE__, __LINE__, rec);
    }
  }
  if (status != NULL) *status = rc;
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_Recv() [out] %x %d", PTR(out), rc);
  return out;
}

int ZarvoSocket_SendTO(ZarvoSocket* s, rbuffer* buffer, const void* address, int length) {
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_SendTO(%x, %x) [in]", PTR(s), PTR(buffer));
  int rc = 0;
  if (s == NULL) {
    rc = ZARVO_ERROR_INVALID_HANDLE;
    rbuffer_release(buffer);
  } else if (buffer == NULL || address == NULL || length <= 0) {
    rc = ZARVO_ERROR_INVALID_PARA;
    rbuffer_release(buffer);
  } else if (s->type != ZARVO_SOCK_UDP) {
    SLOG(LOGGER_LEVEL_ERR, "ZarvoSocket_SendTO , not UDP !");
    rc = ZARVO_ERROR_INVALID_STATE;
    rbuffer_release(buffer);
  } else {
    /* One datagram: a buffer whose data wraps is made linear first. */
    uint32_t n = 0;
    rbuffer_get_rptr(buffer, &n);
    if (n < rbuffer_datasize(buffer)) {
      rbuffer* linear = rbuffer_sub(buffer, 0, rbuffer_datasize(buffer));
      rbuffer_release(buffer);
      buffer = linear;
    }
    const uint8_t* p = rbuffer_get_rptr(buffer, &n);
    t_busy = 1;
    native_mutex_take(s->sendLock, 0);
    const int sent = (int)sendto(s->fd, p, n, 0, address, (socklen_t)length);
    const int err = sent < 0 ? errno : 0;
    char text[80];
    SLOG(LOGGER_LEVEL_DBG, "sendto(%x,,,,%s,) ret=%d, detail=%d, %x", s->fd,
         AddrText(address, (socklen_t)length, text, sizeof text), sent, err, PTR(s));
    if (sent >= 0) {
      Notify(s, ZARVO_SOCK_EV_SENT, sent, 0);
      HexDump(p, (uint32_t)sent);
    } else {
      SLOG(LOGGER_LEVEL_ERR, "sendto() failed! %x,%x,%d,%d", PTR(s), s->fd, sent, err);
      Fail(s, ZARVO_ERROR_NET_SENDSOCK, err);
    }
    native_mutex_given(s->sendLock);
    rbuffer_release(buffer);
    EndBusy();
    rc = WakeManager(kMsgSend);
  }
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_SendTO() [out] %d", rc);
  return rc;
}

rbuffer* ZarvoSocket_RecvFROM(ZarvoSocket* s, void* address, int* length, int* status) {
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_RecvFROM(%x) [in]", PTR(s));
  rbuffer* out = NULL;
  int rc = 0;
  if (s == NULL) {
    rc = ZARVO_ERROR_INVALID_HANDLE;
  } else if (address == NULL || length == NULL) {
    rc = ZARVO_ERROR_INVALID_PARA;
  } else if (s->type != ZARVO_SOCK_UDP) {
    SLOG(LOGGER_LEVEL_ERR, "ZarvoSocket_RecvFROM , not UDP !");
    rc = ZARVO_ERROR_INVALID_STATE;
  } else {
    RecvRecord* rec = TakeRecord(s);
    if (rec != NULL) {
      int n = *length < 0 ? 0 : *length;
      if ((socklen_t)n > rec->fromLen) n = (int)rec->fromLen;
      if (n > 0) memcpy(address, rec->from, (size_t)n);
      *length = n;
      out = rec->buffer;
      ZarvoMemory_DebugFree(__FILE__, __LINE__, rec);
    }
  }
  if (status != NULL) *status = rc;
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_RecvFrom() [out] %x %d", PTR(out), rc);
  return out;
}

static int CloseNow(ZarvoSocket* s) {
  /* The manager leaves the socket alone from now on; a step of its own on it ends first. */
  __atomic_store_n(&s->closing, 1, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&g_mgr.current, __ATOMIC_SEQ_CST) == s) sched_yield();
  if (g_mgr.exists) {
    native_mutex_take(g_mgr.listLock, 0);
    Unlink(s);
    native_mutex_given(g_mgr.listLock);
    native_mutex_take(g_mgr.countLock, 0);
    --g_mgr.count;
    native_mutex_given(g_mgr.countLock);
  }
  SLOG(LOGGER_LEVEL_DBG, "close(%x), %x", s->fd, PTR(s));
  if (s->fd >= 0) close(s->fd);
  native_mutex_take(s->sendLock, 0);
  Qorvlist_node* node;
  while ((node = Qorvlist_pop_front(&s->sendQueue)) != NULL) {
    rbuffer_release(node->data);
    Qorvlist_node_release(node);
  }
  native_mutex_given(s->sendLock);
  native_mutex_take(s->recvLock, 0);
  RecvRecord* rec;
  uint32_t dropped = 0;
  while ((rec = Qorvq_pop(&s->recvQueue)) != NULL) {
    rbuffer_release(rec->buffer);
    ZarvoMemory_DebugFree(__FILE__, __LINE__, rec);
    ++dropped;
  }
  __atomic_store_n(&s->recvCount, 0, __ATOMIC_SEQ_CST);
  Qorvq_uninit(&s->recvQueue);
  native_mutex_given(s->recvLock);
  if (dropped != 0) RecvTaken(NULL, dropped);
  native_mutex_destroy(s->sendLock);
  native_mutex_destroy(s->recvLock);
  /* A socket of the manager's running pass is freed by the pass, once it lets go of them. */
  int orphan = 0;
  if (g_mgr.exists) {
    native_mutex_take(g_mgr.listLock, 0);
    orphan = s->orphan = s->inPass;
    native_mutex_given(g_mgr.listLock);
  }
  if (!orphan) FreeRecord(s);
  return 0;
}

int ZarvoSocket_Close(ZarvoSocket* s) {
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_Close(%x) [in]", PTR(s));
  int rc = 0;
  if (s == NULL) {
    rc = ZARVO_ERROR_INVALID_HANDLE;
  } else if (t_busy) {
    /* From a callback: silenced now, freed once the running operation has let go of its
     * locks. */
    STORE(s->closing, 1);
    Qorvlist_node* node = Qorvlist_node_new(s, 0, NULL);
    if (node != NULL) {
      Qorvlist_push_back(&t_deferred, node);
    } else {
      rc = ZARVO_ERROR_OUT_OF_MEMORY;
    }
  } else {
    rc = CloseNow(s);
  }
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocket_Close() [out] %d", rc);
  return rc;
}

int zarvo_net_recv(int fd, void* buf, int length) {
  return (int)recv(fd, buf, length < 0 ? 0 : (size_t)length, 0);
}

int zarvo_net_send(int fd, const void* data, int length) {
  return (int)send(fd, data, length < 0 ? 0 : (size_t)length, 0);
}

void zarvo_my_debug(void) {}

/* ---- connection pool ---- */

static void PoolKey(char* out, size_t size, const char* host, const char* port) {
  snprintf(out, size, "%s\001%s", host, port);
}

int ZarvoSocketTCPConnPool_Alloc(int family, const char* host, const char* port, void* unused,
                                 ZarvoSocketNotify notify, void* userData) {
  (void)unused;
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocketTCPConnPool_Alloc(%d, %s, %s,,,) [in]", family,
       host != NULL ? host : "", port != NULL ? port : "");
  if (host == NULL || port == NULL) return ZARVO_ERROR_INVALID_PARA;
  if (!g_mgr.exists) return ZARVO_ERROR_CREATE_HANDLE;
  char key[96];
  PoolKey(key, sizeof key, host, port);
  native_mutex_take(g_mgr.poolLock, 0);
  Qorvlist* list = Qorvdict_get(&g_mgr.pool, key);
  if (list == NULL) {
    Qorvlist_node* holder = Qorvlist_node_new(NULL, sizeof(Qorvlist), NULL);
    void* value = holder == NULL ? NULL : holder->data;
    if (holder == NULL || Qorvdict_set(&g_mgr.pool, key, &value) != 0) {
      Qorvlist_node_release(holder);
      native_mutex_given(g_mgr.poolLock);
      return ZARVO_ERROR_OUT_OF_MEMORY;
    }
    list = holder->data;
    Qorvlist_init(list);
    Qorvlist_push_back(&g_mgr.poolLists, holder);
  }
  void* payload = NULL;
  Qorvlist_node* node = Qorvlist_node_new(NULL, sizeof(PoolEntry), &payload);
  if (node == NULL) {
    native_mutex_given(g_mgr.poolLock);
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  PoolEntry* e = payload;
  memset(e, 0, sizeof *e);
  e->created = ZarvoSys_GetTickCount();
  int status = 0;
  e->socket = ZarvoSocketMgr_New(family, ZARVO_SOCK_TCP, NULL, notify, userData, &status);
  Qorvlist_push_back(list, node);
  if (e->socket != NULL) {
    ZarvoStrlcpy(e->host, host, (int)sizeof e->host);
    ZarvoStrlcpy(e->port, port, (int)sizeof e->port);
    unsigned char addr[ZARVO_SOCKADDR_MAX];
    memset(addr, 0, sizeof addr);
    const uint16_t nport = htons((uint16_t)strtoul(port, NULL, 10));
    unsigned char ip[16] = {0};
    int len = 0;
    if (inet_pton4(host, ip, 4) > 0) {
      struct sockaddr_in* in = (struct sockaddr_in*)addr;
      in->sin_family = AF_INET;
      in->sin_port = nport;
      memcpy(&in->sin_addr, ip, 4);
      len = sizeof *in;
    } else if (inet_pton6(host, ip, 16) > 0) {
      struct sockaddr_in6* in6 = (struct sockaddr_in6*)addr;
      in6->sin6_family = AF_INET6;
      in6->sin6_port = nport;
      memcpy(&in6->sin6_addr, ip, 16);
      len = sizeof *in6;
    }
    if (len != 0) ZarvoSocket_Connect(e->socket, addr, len);
  }
  if (Qorvlist_size(list) > kPoolKeep) {
    Qorvlist_node* oldest = Qorvlist_pop_front(list);
    PoolEntry* old = oldest->data;
    if (old->socket != NULL) ZarvoSocket_Close(old->socket);
    Qorvlist_node_release(oldest);
    SLOG(LOGGER_LEVEL_WAR, "too many tcp conn of %s:%s!", host, port);
  }
  native_mutex_given(g_mgr.poolLock);
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocketTCPConnPool_Alloc() [out]");
  return 0;
}

ZarvoSocket* ZarvoSocketTCPConnPool_Query(const char* host, const char* port) {
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocketTCPConnPool_Query(%s, %s) [in]", host != NULL ? host : "",
       port != NULL ? port : "");
  if (host == NULL || port == NULL || !g_mgr.exists) return NULL;
  char key[96];
  PoolKey(key, sizeof key, host, port);
  ZarvoSocket* found = NULL;
  native_mutex_take(g_mgr.poolLock, 0);
  Qorvlist* list = Qorvdict_get(&g_mgr.pool, key);
  Qorvlist_node* node;
  while (found == NULL && (node = Qorvlist_pop_front(list)) != NULL) {
    PoolEntry* e = node->data;
    if (e->socket != NULL) {
      if (ZarvoSocket_IsConnected(e->socket)) {
        found = e->socket;
      } else {
        ZarvoSocket_Close(e->socket);
      }
    }
    Qorvlist_node_release(node);
  }
  native_mutex_given(g_mgr.poolLock);
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocketTCPConnPool_Query() [out] ret=%x", PTR(found));
  return found;
}

int ZarvoSocketTCPConnPool_GC(uint32_t maxAge) {
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocketTCPConnPool_GC(%x) [in]", maxAge);
  if (!g_mgr.exists) return 0;
  int kept = 0;
  const uint32_t now = ZarvoSys_GetTickCount();
  native_mutex_take(g_mgr.poolLock, 0);
  for (Qorvlist_node* holder = g_mgr.poolLists.head; holder != NULL; holder = holder->next) {
    Qorvlist* list = holder->data;
    Qorvlist keep;
    Qorvlist_init(&keep);
    Qorvlist_node* node;
    while ((node = Qorvlist_pop_front(list)) != NULL) {
      PoolEntry* e = node->data;
      if ((uint32_t)(now - e->created) >= maxAge) {
        SLOG(LOGGER_LEVEL_DBG, "a connection of %s:%s is removed from pool", e->host, e->port);
        if (e->socket != NULL) ZarvoSocket_Close(e->socket);
        Qorvlist_node_release(node);
      } else {
        Qorvlist_push_back(&keep, node);
        ++kept;
      }
    }
    *list = keep;
  }
  native_mutex_given(g_mgr.poolLock);
  SLOG(LOGGER_LEVEL_TRC, "ZarvoSocketTCPConnPool_GC() [out] ret=%d", kept);
  return kept;
}

/* Closes every pooled socket and frees the pool's lists. */
static void FreePool(void) {
  native_mutex_take(g_mgr.poolLock, 0);
  Qorvlist_node* holder;
  while ((holder = Qorvlist_pop_front(&g_mgr.poolLists)) != NULL) {
    Qorvlist* list = holder->data;
    Qorvlist_node* node;
    while ((node = Qorvlist_pop_front(list)) != NULL) {
      PoolEntry* e = node->data;
      if (e->socket != NULL) ZarvoSocket_Close(e->socket);
      Qorvlist_node_release(node);
    }
    Qorvlist_node_release(holder);
  }
  Qorvdict_uninit(&g_mgr.pool);
  Qorvdict_init(&g_mgr.pool, 128);
  native_mutex_given(g_mgr.poolLock);
}
