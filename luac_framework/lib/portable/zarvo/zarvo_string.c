/* Bounded copying and formatting, ASCII case folding, splitting and key lookup, integers to text,
   and address text to bytes and back. The functions keep no state between calls, so no order of
   calls is needed. Splitter and key lookup walk the text with a pair of pointers per piece, narrow
   that range with TrimRange and copy what remains through CopyOf; the caller owns each copy. The
   address parsers share IsDigit and HexValue and report failure as -1, because 0 is a valid prefix
   length. */
#define _POSIX_C_SOURCE 200809L /* strnlen */

#include "luac_framework/lib/portable/zarvo/zarvo_string.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

int ZarvoSnprintf(char* buf, int size, const char* fmt, ...) {
  if (buf == NULL || size <= 0) return 0;
  if (fmt == NULL) {
    buf[0] = '\0';
    return 0;
  }
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, (size_t)size, fmt, ap);
  va_end(ap);
  if (n < 0) {
    /* What the formatter left is undefined: hand back an empty text rather than garbage. */
    buf[0] = '\0';
    return 0;
  }
  /* vsnprintf returns the length the whole text would have had, so a cut text is counted by what
     the buffer holds: 20 characters into size 8 give 7. */
  return n < size ? n : size - 1;
}

static int Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

int ZarvoStrnicmp(const char* a, const char* b, unsigned int n) {
  /* NULL sorts before every text, even an empty one, and two NULLs are equal. */
  if (a == NULL || b == NULL) return a == b ? 0 : (a == NULL ? -1 : 1);
  for (unsigned int i = 0; i < n; ++i) {
    const int ca = Fold((unsigned char)a[i]);
    const int cb = Fold((unsigned char)b[i]);
    if (ca != cb) return ca - cb;
    /* Both texts end here, since ca equals cb; going on would read past the terminators. */
    if (ca == 0) break;
  }
  return 0;
}

int ZarvoStricmp(const char* a, const char* b) { return ZarvoStrnicmp(a, b, 0xffffffffu); }

char* ZarvoStrnstr(const char* area, const char* pattern, int area_len) {
  if (area == NULL || pattern == NULL) return NULL;
  const int plen = (int)strlen(pattern);
  /* The last start tried is area_len - plen, so a match cannot reach past the area: "world" in the
     first 10 bytes of "hello world" is tried at 0 to 5 and never at 6. */
  for (int p = 0; p <= area_len - plen; ++p) {
    if (strncmp(area + p, pattern, (size_t)plen) == 0) return (char*)(area + p);
  }
  return NULL;
}

int ZarvoStrlcpy(char* dst, const char* src, int size) {
  if (dst == NULL || src == NULL || size <= 0) return 0;
  const size_t len = strlen(src);
  const size_t n = len < (size_t)size - 1 ? len : (size_t)size - 1;
  memmove(dst, src, n);
  dst[n] = '\0';
  /* The full source length tells the caller about a cut: a result of size or more means text was
     lost, as with 8 for "abcdefgh" into 6 bytes. */
  return (int)len;
}

char* ZarvoStrsncpy(char* dst, const char* src, int size) {
  if (dst == NULL || size <= 0) return dst;
  if (dst == src) {
    dst[strnlen(dst, (size_t)size - 1)] = '\0';
    return dst;
  }
  size_t n = 0;
  if (src != NULL) {
    /* Looks at no more than size - 1 bytes, so src needs no terminator within them, unlike in
       ZarvoStrlcpy. */
    n = strnlen(src, (size_t)size - 1);
    memmove(dst, src, n);
  }
  dst[n] = '\0';
  return dst;
}

/* Here *last is the final character itself, not one past it as in TrimRange. An all-blank text
   ends with both pointers on its last blank, so meeting pointers do not mean that nothing is left. */
void ZarvoStrstrip(char** first, char** last) {
  if (first == NULL || last == NULL || *first == NULL || *last == NULL) return;
  while (*first < *last && **first == ' ') ++*first;
  while (*last > *first && **last == ' ') --*last;
}

char* ZarvoItoa(int32_t value, char* buf, int base) {
  /* Base 0 would divide by zero, base 1 would never use up the value, and a base above 36 would
     run off the digit table. */
  if (base < 2 || base > 36) return NULL;
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const int negative = base == 10 && value < 0;
  /* The magnitude in unsigned arithmetic: no overflow for INT32_MIN. */
  uint32_t mag = negative ? 0u - (uint32_t)value : (uint32_t)value;
  char tmp[34];
  int n = 0;
  /* Runs at least once, so 0 still gives a digit. The digits come out lowest first and are copied
     back in reverse. */
  do {
    tmp[n++] = kDigits[mag % (uint32_t)base];
    mag /= (uint32_t)base;
  } while (mag != 0);
  const int len = n + negative;
  if (buf == NULL) {
    /* One byte more than sign and digits, so -255 asks for 5. A caller's own buffer needs the same
       room, up to 33 bytes in base 2. */
    buf = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, (uint32_t)len + 1);
    if (buf == NULL) return NULL;
  }
  int i = 0;
  if (negative) buf[i++] = '-';
  while (n > 0) buf[i++] = tmp[--n];
  buf[i] = '\0';
  return buf;
}

/* A new terminated copy of len bytes. */
static char* CopyOf(const char* text, size_t len) {
  /* The size is passed on as 32 bits; a larger len would make len + 1 wrap. */
  if (len >= UINT32_MAX) return NULL;
  char* copy = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, (uint32_t)len + 1);
  if (copy == NULL) return NULL;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

char* ZarvoStrdup(const char* text) {
  if (text == NULL || text[0] == '\0') return NULL;
  return CopyOf(text, strlen(text));
}

/* Narrows [*b, *e) past leading and trailing blanks. */
static void TrimRange(const char** b, const char** e) {
  while (*b < *e && **b == ' ') ++*b;
  while (*e > *b && (*e)[-1] == ' ') --*e;
}

char* ZarvoStrGetKVPairVal(const char* text, char kv_sep, char pair_sep, const char* key) {
  if (text == NULL || key == NULL) return NULL;
  const size_t key_len = strlen(key);
  const char* p = text;
  for (;;) {
    const char* end = strchr(p, pair_sep);
    if (end == NULL || pair_sep == '\0') end = p + strlen(p);
    /* The first kv_sep splits the pair, so "a=b=c" has the value "b=c". The search stops at end,
       or it could take the separator of a later pair. */
    const char* sep = memchr(p, kv_sep, (size_t)(end - p));
    if (sep == NULL) return NULL;
    const char* kb = p;
    const char* ke = sep;
    TrimRange(&kb, &ke);
    const char* vb = sep + 1;
    const char* ve = end;
    TrimRange(&vb, &ve);
    /* Comparing lengths first keeps a key from matching a longer name that starts with it. An
       empty value falls through to the next pair. */
    if ((size_t)(ke - kb) == key_len && memcmp(kb, key, key_len) == 0 && ve > vb) {
      return CopyOf(vb, (size_t)(ve - vb));
    }
    if (*end == '\0') return NULL;
    p = end + 1;
  }
}

int ZarvoStrSplit(const char* text, char sep, char** out, int cap) {
  if (text == NULL || out == NULL || cap <= 0) return 0;
  int count = 0;
  const char* p = text;
  while (count < cap) {
    const char* end = sep == '\0' ? NULL : strchr(p, sep);
    if (end == NULL) end = p + strlen(p);
    const char* b = p;
    const char* e = end;
    TrimRange(&b, &e);
    if (e > b) {
      char* piece = CopyOf(b, (size_t)(e - b));
      /* A failed copy leaves no gap: out[0] to out[count - 1] are all valid blocks, and later
         entries stay untouched. */
      if (piece != NULL) out[count++] = piece;
    }
    if (*end == '\0') break;
    p = end + 1;
  }
  return count;
}

/* ---- IPv4 network numbers ---- */

static int IsDigit(int c) { return c >= '0' && c <= '9'; }

static int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int inet_pton4(const char* src, unsigned char* dst, unsigned int size) {
  if (src == NULL || dst == NULL) return -1;
  const unsigned char* s = (const unsigned char*)src;
  unsigned char* const start = dst;
  unsigned char* const limit = dst + size;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && HexValue(s[2]) >= 0) {
    /* Hexadecimal: one byte per pair of digits; an odd last digit is the byte's high half. */
    s += 2;
    int pending = 0;
    unsigned value = 0;
    for (; HexValue(*s) >= 0; ++s) {
      value = (value << 4) | (unsigned)HexValue(*s);
      if (++pending == 2) {
        if (dst == limit) return -1;
        *dst++ = (unsigned char)value;
        pending = 0;
        value = 0;
      }
    }
    if (pending) {
      if (dst == limit) return -1;
      *dst++ = (unsigned char)(value << 4);
    }
  } else if (IsDigit(s[0])) {
    for (;;) {
      unsigned value = 0;
      do {
        value = value * 10 + (unsigned)(*s - '0');
        /* Checked after each digit, so a long run of digits cannot overflow. */
        if (value > 255) return -1;
        ++s;
      } while (IsDigit(*s));
      if (dst == limit) return -1;
      *dst++ = (unsigned char)value;
      if (*s == '\0' || *s == '/') break;
      if (*s != '.') return -1;
      ++s;
      if (!IsDigit(*s)) return -1;
    }
  } else {
    return -1;
  }
  int bits = -1;
  if (*s == '/') {
    ++s;
    if (!IsDigit(*s)) return -1;
    bits = 0;
    do {
      bits = bits * 10 + (*s - '0');
      if (bits > 32) return -1;
      ++s;
    } while (IsDigit(*s));
  }
  if (*s != '\0' || dst == start) return -1;
  const int given = (int)(dst - start) * 8;
  if (bits == -1) {
    if (start[0] >= 240) {
      bits = 32;
    } else if (start[0] >= 224) {
      bits = 8;
    } else if (start[0] >= 192) {
      bits = 24;
    } else if (start[0] >= 128) {
      bits = 16;
    } else {
      bits = 8;
    }
    if (bits < given) bits = given;
    if (bits == 8 && start[0] == 224) bits = 4;
  }
  while (bits > (int)(dst - start) * 8) {
    if (dst == limit) return -1;
    *dst++ = 0;
  }
  return bits;
}

char* inet_ntop4(const unsigned char* src, char* dst, unsigned int size) {
  if (src == NULL || dst == NULL) return NULL;
  char tmp[16];
  const int n = snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", src[0], src[1], src[2], src[3]);
  if (n < 0 || (unsigned)n >= size) return NULL;
  memcpy(dst, tmp, (size_t)n + 1);
  return dst;
}

/* ---- IPv6 ---- */

/* Parses a strict dotted quad of [s, e) into out; 1 on success. */
static int ParseDottedQuad(const char* s, const char* e, unsigned char out[4]) {
  int parts = 0;
  while (parts < 4) {
    if (s == e || !IsDigit(*s)) return 0;
    unsigned value = 0;
    int digits = 0;
    while (s < e && IsDigit(*s)) {
      value = value * 10 + (unsigned)(*s - '0');
      if (++digits > 3 || value > 255) return 0;
      ++s;
    }
    out[parts++] = (unsigned char)value;
    if (parts < 4) {
      if (s == e || *s != '.') return 0;
      ++s;
    }
  }
  return s == e;
}

/* Parses the address part [s, e) into 16 bytes; 1 on success. */
static int ParseIPv6(const char* s, const char* e, unsigned char out[16]) {
  unsigned char tmp[16] = {0};
  int pos = 0;  /* bytes filled */
  int gap = -1; /* byte index of "::" */
  if (s < e && *s == ':') {
    if (e - s < 2 || s[1] != ':') return 0;
    gap = 0;
    s += 2;
  }
  const char* group_start = s;
  while (s < e) {
    /* One group, or the dotted tail. */
    group_start = s;
    unsigned value = 0;
    int digits = 0;
    while (s < e && HexValue(*s) >= 0) {
      value = (value << 4) | (unsigned)HexValue(*s);
      if (++digits > 4) return 0;
      ++s;
    }
    /* The dot shows that the digits just read were decimal, so the quad is parsed again from
       group_start. It needs four free bytes and must run to the end of the address. */
    if (s < e && *s == '.') {
      if (pos > 12) return 0;
      if (!ParseDottedQuad(group_start, e, tmp + pos)) return 0;
      pos += 4;
      s = e;
      break;
    }
    if (digits == 0 || pos > 14) return 0;
    tmp[pos++] = (unsigned char)(value >> 8);
    tmp[pos++] = (unsigned char)value;
    if (s == e) break;
    if (*s != ':') return 0;
    ++s;
    if (s < e && *s == ':') {
      if (gap >= 0) return 0;
      gap = pos;
      ++s;
    } else if (s == e) {
      return 0; /* a single trailing colon */
    }
  }
  if (gap >= 0) {
    if (pos == 16) return 0; /* "::" must stand for at least one group */
    /* The bytes after the gap slide to the end and the hole is cleared: "1::2" has pos 4 and gap
       2, so two bytes move to index 14 and bytes 2 to 13 become zero. */
    const int moved = pos - gap;
    memmove(tmp + 16 - moved, tmp + gap, (size_t)moved);
    memset(tmp + gap, 0, (size_t)(16 - moved - gap));
  } else if (pos != 16) {
    return 0;
  }
  memcpy(out, tmp, 16);
  return 1;
}

int inet_pton6(const char* src, unsigned char* dst, unsigned int size) {
  if (src == NULL || dst == NULL) return -1;
  const char* slash = strchr(src, '/');
  const char* end = slash != NULL ? slash : src + strlen(src);
  int bits = 128;
  if (slash != NULL) {
    const char* b = slash + 1;
    if (!IsDigit(*b) || (b[0] == '0' && b[1] != '\0')) return -1;
    bits = 0;
    for (; *b != '\0'; ++b) {
      if (!IsDigit(*b)) return -1;
      bits = bits * 10 + (*b - '0');
      if (bits > 128) return -1;
    }
  }
  unsigned char addr[16];
  if (!ParseIPv6(src, end, addr)) return -1;
  /* Rounds up to whole bytes, so /10 copies 2. Bits beyond the prefix in the last byte are copied
     as written, not masked. */
  const unsigned int bytes = ((unsigned)bits + 7u) / 8u;
  if (bytes > size) return -1;
  memcpy(dst, addr, bytes);
  return bits;
}

char* inet_ntop6(const unsigned char* src, char* dst, unsigned int size) {
  if (src == NULL || dst == NULL) return NULL;
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = ((unsigned)src[2 * i] << 8) | src[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  /* A dotted tail needs the zero run to start at group 0: six zeros, seven unless the last group
     is 1 (so "::1" stays hexadecimal), or five followed by ffff. Eight zeros match no case and
     give "::". */
  const int dotted = best == 0 && (best_len == 6 || (best_len == 7 && groups[7] != 1) ||
                                   (best_len == 5 && groups[5] == 0xffff));
  char tmp[64];
  char* p = tmp;
  const int last_group = dotted ? 6 : 8;
  for (int i = 0; i < last_group; ++i) {
    if (best >= 0 && i >= best && i < best + best_len) {
      /* Writes one colon of the "::"; the next group's separator or a colon after the loop adds
         the second. */
      if (i == best) *p++ = ':';
      continue;
    }
    if (i != 0) *p++ = ':';
    p += sprintf(p, "%x", groups[i]);
  }
  if (dotted) {
    *p++ = ':'; /* closes the "::" or separates the last group written */
    p += sprintf(p, "%u.%u.%u.%u", src[12], src[13], src[14], src[15]);
  } else if (best >= 0 && best + best_len == 8) {
    *p++ = ':';
  }
  *p = '\0';
  const size_t len = (size_t)(p - tmp);
  if (len >= size) return NULL;
  memcpy(dst, tmp, len + 1);
  return dst;
}
