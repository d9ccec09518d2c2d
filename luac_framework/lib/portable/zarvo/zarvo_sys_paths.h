/* Where the device identifier's two files lie (internal). Kept in a unit of their own so that
 * tests can move the files into a scratch directory by wrapping these at link time. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_SYS_PATHS_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_SYS_PATHS_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "/etc/HelvorSys.conf". */
const char* ZarvoSysMarkerPath(void);
/* Writes the identifier file's path (decoded from VALUE_LOCATION); its length. */
int ZarvoSysIdentifierPath(char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_SYS_PATHS_H_ */
