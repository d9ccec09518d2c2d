/* System information of the zarvo platform layer: identities, clocks, local calendar time
 * corrected by a network-time offset, the operating system, the data model and a device
 * identifier kept in two files. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_SYS_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_SYS_H_

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"
#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A local calendar time. */
typedef struct ZarvoSysTime {
  uint16_t wYear;
  uint16_t wMonth;     /* 1 to 12 */
  uint16_t wDay;       /* of the month */
  uint16_t wDayOfWeek; /* 0 = Sunday */
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
} ZarvoSysTime;

/* Network-time state: the offset added to the wall clock by ZarvoSys_GetLocalTime, the
 * round-trip delay of the accepted sample (0: none yet), the wall-clock second it was accepted,
 * and the mutex over the three (made and destroyed by framework start-up and shutdown). */
ZARVO_API extern double g_ntpOffset;
ZARVO_API extern double g_ntpDelayRtt;
ZARVO_API extern int64_t g_ntpLastUpdate;
ZARVO_API extern native_mutex_t* g_globalNtpOffsetLock;

/* Where the device identifier file lies, in a stored form of its own. */
ZARVO_API extern const unsigned char VALUE_LOCATION[18];

ZARVO_API int ZarvoSys_GetProcessID(void);
ZARVO_API pthread_t ZarvoSys_GetThreadID(void);
ZARVO_API int64_t ZarvoSys_GetTime(void);      /* wall-clock seconds */
ZARVO_API int64_t ZarvoSys_GetMilliTime(void); /* wall-clock milliseconds */
/* -1 for NULL, else 0. */
ZARVO_API int ZarvoSys_Gettimeofday(struct timeval* tv);
/* Wall clock plus g_ntpOffset as local time; NULL is ignored. */
ZARVO_API void ZarvoSys_GetLocalTime(ZarvoSysTime* out);
/* Seconds since 1970 of a local time (the day of the week is ignored) and microseconds =
 * milliseconds x 1000; -1 seconds for NULL. */
ZARVO_API struct timeval ZarvoSys_MkTime(const ZarvoSysTime* time);
/* Offers one network-time sample; accepted when none is stored, when its delay is smaller, or
 * when more than 1800 s have passed and its delay is below 400. The unlock result. */
ZARVO_API int ZarvoSys_NtpProcess(double delay, double offset);
/* Monotonic milliseconds, kept to 32 bits (wraps after about 49.7 days). */
ZARVO_API uint32_t ZarvoSys_GetTickCount(void);
/* A failure that repeats (no descriptor free, say) is logged once, then at most once a period
 * with the count of those in between. Zero-initialised; any thread. */
typedef struct ZarvoLogLimit {
  uint32_t last;  /* tick of the last line */
  uint32_t count; /* occurrences since it */
  int logged;
} ZarvoLogLimit;
/* Counts one occurrence: 1 when a line is due now, *count then holding the occurrences it
 * stands for (those since the last line, this one included); else 0. Internal: not exported. */
int ZarvoLogLimit_Due(ZarvoLogLimit* limit, uint32_t periodMs, uint32_t* count);
ZARVO_API const char* ZarvoSys_GetOSType(void); /* "Linux" */
/* Sizes of int, long and pointer as digits ("488"); buf of at least 8 bytes. */
ZARVO_API char* ZarvoSys_GetDataModel(char* buf);
/* "helvor_mac=<interface>:xx:xx:xx:xx:xx:xx", read from its files or built once and stored;
 * NULL when there is none. */
ZARVO_API const char* ZarvoSys_GetDeviceID(void);
ZARVO_API void ZarvoSys_GetCpuOccupy(void);
ZARVO_API int ZarvoSys_GetCpuProcTime(void);
ZARVO_API int ZarvoSys_GetMemFree(void);
ZARVO_API int ZarvoSys_SleepMS(uint32_t milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_SYS_H_ */
