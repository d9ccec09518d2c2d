/*
 * Reads the system clocks, keeps a shared network-time offset, rate-limits repeated log lines and
 * derives a device identifier that outlives the process. ZarvoSys_NtpProcess decides which sample
 * sets the offset and ZarvoSys_GetLocalTime adds it to the wall clock; the other clock readers
 * return uncorrected time. The identifier is read from two files when both open, otherwise built
 * from the network interfaces and written back, then cached until the process ends. The
 * network-time state has a mutex made elsewhere at start-up, while the log limits and the
 * identifier each have a static one.
 */
#define _DEFAULT_SOURCE /* usleep, SIOCGIFHWADDR */

#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"

#include <math.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys_paths.h"

double g_ntpOffset = 0;
double g_ntpDelayRtt = 0;
int64_t g_ntpLastUpdate = 0;
native_mutex_t* g_globalNtpOffsetLock = NULL;

int ZarvoSys_GetProcessID(void) { return (int)getpid(); }

pthread_t ZarvoSys_GetThreadID(void) { return pthread_self(); }

int64_t ZarvoSys_GetTime(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (int64_t)tv.tv_sec;
}

int64_t ZarvoSys_GetMilliTime(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

int ZarvoSys_Gettimeofday(struct timeval* tv) {
  if (tv == NULL) return -1;
  gettimeofday(tv, NULL);
  return 0;
}

void ZarvoSys_GetLocalTime(ZarvoSysTime* out) {
  if (out == NULL) return;
  struct timeval tv;
  gettimeofday(&tv, NULL);
  double offset;
  /* Read atomically without the mutex: the caller sees the old or the new offset, not a mixture,
     and does not wait for a sample being processed. */
  __atomic_load(&g_ntpOffset, &offset, __ATOMIC_RELAXED);
  int64_t us = (int64_t)tv.tv_sec * 1000000 + tv.tv_usec + (int64_t)llround(offset * 1e6);
  int64_t sec = us / 1000000;
  int64_t frac = us % 1000000;
  /* C division truncates towards zero, so a total before 1970 leaves a negative remainder. For us
     = -300000, sec 0 and frac -300000 become sec -1 and frac 700000. */
  if (frac < 0) {
    frac += 1000000;
    sec -= 1;
  }
  const time_t t = (time_t)sec;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  localtime_r(&t, &tm);
  out->wYear = (uint16_t)(tm.tm_year + 1900);
  out->wMonth = (uint16_t)(tm.tm_mon + 1);
  out->wDay = (uint16_t)tm.tm_mday;
  out->wDayOfWeek = (uint16_t)tm.tm_wday;
  out->wHour = (uint16_t)tm.tm_hour;
  out->wMinute = (uint16_t)tm.tm_min;
  out->wSecond = (uint16_t)tm.tm_sec;
  out->wMilliseconds = (uint16_t)(frac / 1000);
}

struct timeval ZarvoSys_MkTime(const ZarvoSysTime* time) {
  struct timeval tv = {-1, 0};
  if (time == NULL) return tv;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = time->wYear - 1900;
  tm.tm_mon = time->wMonth - 1;
  tm.tm_mday = time->wDay;
  tm.tm_hour = time->wHour;
  tm.tm_min = time->wMinute;
  tm.tm_sec = time->wSecond;
  tm.tm_isdst = -1; /* the system library decides daylight saving */
  tv.tv_sec = mktime(&tm);
  tv.tv_usec = (suseconds_t)time->wMilliseconds * 1000;
  return tv;
}

int ZarvoSys_NtpProcess(double delay, double offset) {
  native_mutex_take(g_globalNtpOffsetLock, 0);
  const int64_t now = ZarvoSys_GetTime();
  /* Without the age clause one very quick sample would shut out slower ones for good. With 200
     stored, a delay of 300 is refused at exactly 1800 s and accepted at 1801 s. */
  if (g_ntpDelayRtt == 0 || delay < g_ntpDelayRtt ||
      (now - g_ntpLastUpdate > 1800 && delay < 400)) {
    g_ntpDelayRtt = delay;
    __atomic_store(&g_ntpOffset, &offset, __ATOMIC_RELAXED);
    g_ntpLastUpdate = now;
  }
  return native_mutex_given(g_globalNtpOffsetLock);
}

uint32_t ZarvoSys_GetTickCount(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

static pthread_mutex_t g_logLimitLock = PTHREAD_MUTEX_INITIALIZER;

int ZarvoLogLimit_Due(ZarvoLogLimit* limit, uint32_t periodMs, uint32_t* count) {
  if (limit == NULL) return 0;
  const uint32_t now = ZarvoSys_GetTickCount();
  pthread_mutex_lock(&g_logLimitLock);
  /* Counted before the decision, so a due line includes the present occurrence. */
  ++limit->count;
  /* Unsigned subtraction stays right across the wrap of the tick: last 0xffffff00 and now
     0x00000100 give 512 ms. The logged flag makes the first occurrence due whatever the tick is. */
  const int due = !limit->logged || now - limit->last >= periodMs;
  if (due) {
    if (count != NULL) *count = limit->count;
    limit->count = 0;
    limit->last = now;
    limit->logged = 1;
  }
  pthread_mutex_unlock(&g_logLimitLock);
  return due;
}

const char* ZarvoSys_GetOSType(void) { return "Linux"; }

char* ZarvoSys_GetDataModel(char* buf) {
  if (buf == NULL) return NULL;
  ZarvoSnprintf(buf, 8, "%d%d%d", (int)sizeof(int), (int)sizeof(long), (int)sizeof(void*));
  return buf;
}

/* ---- device identifier ---- */

enum { kDeviceIdSize = 64 };

static pthread_mutex_t g_deviceLock = PTHREAD_MUTEX_INITIALIZER;
static char g_deviceId[kDeviceIdSize];
/* Set after the first lookup even if no identifier was found, so the files and interfaces are not
   tried again in this process. */
static int g_deviceKnown;

/* The identifier file's scrambling (its own inverse). */
static void Scramble(char* text, size_t len) {
  for (size_t i = 0; i < len; ++i) text[i] = (char)(text[i] ^ (unsigned char)(0xa7 + 13 * i));
}

/* Reads a stored identifier; 1 when both files were there. */
static int ReadStored(void) {
  char id_path[256];
  ZarvoSysIdentifierPath(id_path, sizeof id_path);
  FILE* marker = fopen(ZarvoSysMarkerPath(), "rb");
  FILE* id = fopen(id_path, "rb");
  int found = 0;
  /* An empty identifier file still counts as found, which keeps "no identifier" as a stored
     answer. */
  if (marker != NULL && id != NULL) {
    char stored[kDeviceIdSize];
    size_t n = fread(stored, 1, sizeof stored, id);
    Scramble(stored, n);
    /* A file of 64 bytes or more fills the buffer; the last byte read is dropped to leave room for
       the terminator. */
    if (n > kDeviceIdSize - 1) n = kDeviceIdSize - 1;
    memcpy(g_deviceId, stored, n);
    g_deviceId[n] = '\0';
    found = 1;
  }
  if (marker != NULL) fclose(marker);
  if (id != NULL) fclose(id);
  return found;
}

/* Builds the identifier from the network interfaces: wlan0, eth0, eth1, else the first that is
 * not the loopback. Interfaces are taken by index until one is missing or has no hardware
 * address. */
static void BuildFromInterfaces(void) {
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return;
  static const char* const kPreferred[] = {"wlan0", "eth0", "eth1"};
  enum { kNone = 4 };
  /* Lower ranks win: 0 to 2 are the preferred names in order, 4 is another interface that is not
     loopback, and 5 is unusable. Starting at 5 means a loopback is not chosen. */
  int best_rank = kNone + 1;
  char best_name[IF_NAMESIZE] = "";
  unsigned char best_mac[6] = {0};
  for (unsigned index = 1;; ++index) {
    char name[IF_NAMESIZE];
    if (if_indextoname(index, name) == NULL) break;
    struct ifreq req;
    memset(&req, 0, sizeof req);
    ZarvoStrlcpy(req.ifr_name, name, (int)sizeof req.ifr_name);
    if (ioctl(sock, SIOCGIFHWADDR, &req) != 0) break;
    int rank = kNone + 1;
    for (int i = 0; i < 3; ++i) {
      if (strcmp(name, kPreferred[i]) == 0) rank = i;
    }
    if (rank > kNone && req.ifr_hwaddr.sa_family != ARPHRD_LOOPBACK) rank = kNone;
    /* Strictly less, so among interfaces of rank 4 the one with the lowest index stays. */
    if (rank < best_rank) {
      best_rank = rank;
      ZarvoStrlcpy(best_name, name, (int)sizeof best_name);
      memcpy(best_mac, req.ifr_hwaddr.sa_data, 6);
    }
  }
  close(sock);
  if (best_rank > kNone) return;
  ZarvoSnprintf(g_deviceId, kDeviceIdSize, "helvor_mac=%s:%02x:%02x:%02x:%02x:%02x:%02x", best_name,
                best_mac[0], best_mac[1], best_mac[2], best_mac[3], best_mac[4], best_mac[5]);
}

static void WriteStored(void) {
  char id_path[256];
  ZarvoSysIdentifierPath(id_path, sizeof id_path);
  FILE* marker = fopen(ZarvoSysMarkerPath(), "wb");
  FILE* id = fopen(id_path, "wb");
  /* The first 17 bytes of the array, leaving out the stored terminator. */
  if (marker != NULL) fwrite(VALUE_LOCATION, 1, 17, marker);
  if (id != NULL) {
    char stored[kDeviceIdSize];
    const size_t n = strlen(g_deviceId);
    memcpy(stored, g_deviceId, n);
    /* Works on a copy, because g_deviceId must stay readable for the callers that receive it. */
    Scramble(stored, n);
    if (n != 0) fwrite(stored, 1, n, id);
  }
  if (marker != NULL) fclose(marker);
  if (id != NULL) fclose(id);
}

const char* ZarvoSys_GetDeviceID(void) {
  /* Serialised: the first callers of a process build (and write) one identifier. */
  pthread_mutex_lock(&g_deviceLock);
  if (!g_deviceKnown) {
    if (!ReadStored()) {
      BuildFromInterfaces();
      WriteStored();
    }
    g_deviceKnown = 1;
  }
  pthread_mutex_unlock(&g_deviceLock);
  /* Read after unlocking, which holds because the buffer no longer changes once g_deviceKnown is
     set. The pointer is to static storage, so callers must not free it. */
  return g_deviceId[0] != '\0' ? g_deviceId : NULL;
}

void ZarvoSys_GetCpuOccupy(void) {}
int ZarvoSys_GetCpuProcTime(void) { return 0; }
int ZarvoSys_GetMemFree(void) { return 0; }

int ZarvoSys_SleepMS(uint32_t milliseconds) {
  struct timespec ts;
  ts.tv_sec = (time_t)(milliseconds / 1000);
  /* nanosleep needs tv_nsec below one second: 2500 ms becomes 2 s and 500000000 ns. A signal can
     end the sleep early, with -1 returned. */
  ts.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
  return nanosleep(&ts, NULL);
}
