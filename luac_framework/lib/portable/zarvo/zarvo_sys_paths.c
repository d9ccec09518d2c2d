/*
 * Holds the marker's path in plain text and the identifier's path XOR-coded, decoding the latter
 * into the caller's buffer on request.
 */
#include "luac_framework/lib/portable/zarvo/zarvo_sys_paths.h"

#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"

/* "/etc/.HelvorSysId" and its terminator, byte i stored XOR (0x5c + i). */
const unsigned char VALUE_LOCATION[18] = {0x73, 0x38, 0x2a, 0x3c, 0x4f, 0x4f, 0x2a, 0x06, 0x08,
                                          0x13, 0x09, 0x15, 0x3b, 0x10, 0x19, 0x22, 0x08, 0x6d};

const char* ZarvoSysMarkerPath(void) { return "/etc/HelvorSys.conf"; }

int ZarvoSysIdentifierPath(char* out, size_t size) {
  if (out == NULL || size == 0) return 0;
  size_t i = 0;
  /* Stops one short of size to keep room for the terminator: size 8 yields 7 characters and
     returns 7. */
  for (; i + 1 < size && i < sizeof VALUE_LOCATION; ++i) {
    out[i] = (char)(VALUE_LOCATION[i] ^ (unsigned char)(0x5c + i));
    if (out[i] == '\0') return (int)i;
  }
  out[i] = '\0';
  return (int)i;
}
