/* Finds script modules by name, checks their packed image, and returns the decrypted and inflated
   code; it also adds modules from a patch to a dynamic table. A load runs from lmod_load through
   the name check, the table and file search, and the header and hash checks, and then decodes the
   body in a private copy. A patch, stored on disk or handed in by a caller, goes through
   update_lmodpatch, whose rows later loads can find. luaLoader_Init has to run before a patch is
   applied, because the patch walk takes the lock it creates. */
#define _POSIX_C_SOURCE 200809L

#include "luac_framework/lloader/lloader.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "luac_framework/env_mgr.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/common/logger/logger.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_rc4.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"

int LOGGER_LLOADER_INDEX = 0;

#define LLOG(level, ...) GLOBAL_LOG(level, LOGGER_LLOADER_INDEX, __VA_ARGS__)

/* A whole file larger than this is not read: no module needs more. */
#define LMOD_MAX_FILE_SIZE (LMOD_MAX_CODE_SIZE + (1u << 16))

/* Null until luaLoader_Init creates it and again after luaLoader_Uninit. update_lmodpatch holds it
   while it adds a patch's records. */
static native_mutex_t* g_loaderLock;

/* Null data hashes to its length, so lmod_jshash is not called with a null pointer. */
uint32_t JSHash_V(const void* data, uint32_t length) {
  if (data == NULL) return length;
  return lmod_jshash(data, length);
}

uint16_t littleend_touint16(const void* p) { return lmod_le16(p); }
uint32_t littleend_touint32(const void* p) { return lmod_le32(p); }

/* Header fields after the name: body length, body hash, description, ver, v_sdk, stamp, code
 * size, flags; and at least one byte behind them. */
enum { kFieldsAfterName = 4 + 4 + 8 + 4 * 5 };

/* Image layout: 4 magic bytes, the masked 16-bit header length at 4, the header hash at 6, the
   header at 10, and the body at the very end. Lengths are tested before the bytes they cover are
   read. The result is a new header that the caller frees, or null. */
lmod_header* read_header(const void* image, uint32_t length) {
  const uint8_t* p = image;
  if (p == NULL || length < 4) {
    LLOG(LOGGER_LEVEL_ERR, "no magic number!");
    return NULL;
  }
  if (memcmp(p, LMOD_MAGIC, 4) != 0) {
    LLOG(LOGGER_LEVEL_ERR, "invalid magic number!");
    return NULL;
  }
  if (length < 10) {
    LLOG(LOGGER_LEVEL_ERR, "incomplete header!");
    return NULL;
  }
  /* XOR promotes to int, so the cast keeps the unmasked length within 16 bits. */
  const uint32_t h_len = (uint16_t)(lmod_le16(p + 4) ^ LMOD_HEADER_LEN_MASK);
  const uint32_t h_hash = lmod_le32(p + 6);
  /* Length is at least 10 here, so the subtraction cannot wrap. */
  if (length - 10 < h_len) {
    LLOG(LOGGER_LEVEL_ERR, "incomplete header!");
    return NULL;
  }
  const uint8_t* h = p + 10;
  if (lmod_jshash(h, h_len) != h_hash) {
    LLOG(LOGGER_LEVEL_ERR, "corrupted header!");
    return NULL;
  }
  if (h_len == 0) return NULL;
  const uint8_t* zero = memchr(h, 0, h_len);
  /* Without a terminator this value is only a placeholder, as the next test refuses the header.
     With the name "abc" it is 4, and h_len must then be at least 4 + 36 + 1 = 41. */
  const uint32_t name_end = zero == NULL ? h_len : (uint32_t)(zero - h) + 1;
  /* Every field must be there (and one byte behind them), else the header is refused. */
  if (zero == NULL || h_len - name_end < kFieldsAfterName + 1) {
    LLOG(LOGGER_LEVEL_ERR, "incomplete header!");
    return NULL;
  }
  /* Allocated only once the header bytes have passed, so the returns above have nothing to free;
     each failure below must free hd. */
  lmod_header* hd = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *hd);
  if (hd == NULL) return NULL;
  memset(hd, 0, sizeof *hd);
  ZarvoStrlcpy(hd->name, (const char*)h, (int)sizeof hd->name);
  const uint8_t* f = h + name_end;
  /* Stored masked like the header length, but with a 32-bit mask; the remaining fields are stored
     plain. */
  hd->bodyLength = lmod_le32(f) ^ LMOD_BODY_LEN_MASK;
  hd->bodyHash = lmod_le32(f + 4);
  memcpy(hd->description, f + 8, 8);
  hd->ver = lmod_le32(f + 16);
  hd->v_sdk = lmod_le32(f + 20);
  hd->stamp = lmod_le32(f + 24);
  hd->codeSize = lmod_le32(f + 28);
  hd->flags = lmod_le32(f + 32);
  /* The body may be shorter than what is left, since it is counted from the end. With length 200,
     h_len 50 and bodyLength 120, left is 140, the body starts at 80 and bytes 60 to 79 are
     ignored. */
  const uint32_t left = length - 10 - h_len;
  if (left < hd->bodyLength) {
    LLOG(LOGGER_LEVEL_ERR, "incomplete bin!");
    ZarvoMemory_DebugFree(__FILE__, __LINE__, hd);
    return NULL;
  }
  /* The hash covers the body as stored, before any decryption or inflating, so lmod_load must not
     alter the copy until this has passed. */
  if (lmod_jshash(p + length - hd->bodyLength, hd->bodyLength) != hd->bodyHash) {
    LLOG(LOGGER_LEVEL_ERR, "corrupted bin!");
    ZarvoMemory_DebugFree(__FILE__, __LINE__, hd);
    return NULL;
  }
  /* Sizes that cannot be honoured: a code size that wraps or passes the cap, or a plain body
   * that would not fit the code buffer. */
  if (hd->codeSize > LMOD_MAX_CODE_SIZE ||
      (!(hd->flags & LMOD_FLAG_ZLIB) && hd->bodyLength > hd->codeSize + 1)) {
    LLOG(LOGGER_LEVEL_ERR, "corrupted header!");
    ZarvoMemory_DebugFree(__FILE__, __LINE__, hd);
    return NULL;
  }
  return hd;
}

static void VersionText(uint32_t v, char* out, size_t size) {
  snprintf(out, size, "%d.%d.%d.%d", (int)(v >> 28), (int)((v >> 24) & 0xf),
           (int)((v >> 16) & 0xff), (int)(v & 0xffff));
}

/* Adds the rules that depend on the request: the name inside the image must equal the wanted one,
   and the SDK and crypt versions count only when their flags are set. A null name is compared as
   an empty one. The caller frees the returned header. */
lmod_header* check_lmodbin(const char* name, const void* image, uint32_t length) {
  lmod_header* hd = read_header(image, length);
  if (hd == NULL) {
    LLOG(LOGGER_LEVEL_ERR, "header failed!");
    return NULL;
  }
  const char* wanted = name != NULL ? name : "";
  const char* fail = NULL;
  if (strcmp(hd->name, wanted) != 0) {
    LLOG(LOGGER_LEVEL_ERR, "unexpected lmod! %s, %s", wanted, hd->name);
    fail = "name";
  } else if ((hd->flags & LMOD_FLAG_SDK_CHECK) && hd->v_sdk > LMOD_SDK_VERSION) {
    char text[32];
    VersionText(hd->v_sdk, text, sizeof text);
    LLOG(LOGGER_LEVEL_ERR, "uncompatible sdk version! %s, %s", LMOD_SDK_VERSION_TEXT, text);
    fail = "sdk";
  } else if ((hd->flags & LMOD_FLAG_RC4) && (hd->flags >> 29) != LMOD_CRYPT_VERSION) {
    /* The crypt version sits in the top three bits of the flags. */
    LLOG(LOGGER_LEVEL_ERR, "uncompatible crypt version! %d, %d", (int)(hd->flags >> 29),
         (int)LMOD_CRYPT_VERSION);
    fail = "crypt";
  }
  if (fail != NULL) {
    ZarvoMemory_DebugFree(__FILE__, __LINE__, hd);
    return NULL;
  }
  return hd;
}

/* The ram image wins over the rom one when both are set. The caller owns the copy, and *length is
   written only when the copy succeeds. */
uint8_t* read_from_memory(const lmoduleEntry* entry, uint32_t* length) {
  if (entry == NULL) return NULL;
  const uint8_t* image = entry->ram != NULL ? entry->ram : entry->rom;
  const uint32_t len = entry->ram != NULL ? entry->ramLen : entry->romLen;
  if (image == NULL) return NULL;
  uint8_t* copy = ZarvoMemory_Dup(image, len);
  if (copy != NULL && length != NULL) *length = len;
  return copy;
}

/* A whole file of the work directory, or NULL; *complete tells whether all of it was read. */
static uint8_t* ReadFile(const char* fileName, uint32_t* length, int* complete) {
  if (complete != NULL) *complete = 0;
  if (fileName == NULL) return NULL;
  FILE* f = ZarvoFopen(fileName, "rb");
  if (f == NULL) return NULL;
  struct stat st;
  /* Code runs from these files: only the process's own user may have written them. */
  if (fstat(fileno(f), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    char path[ZARVO_PATH_MAX];
    ZarvoFgetfullPath(path, fileName);
    LLOG(LOGGER_LEVEL_ERR, "unsafe file %s", path);
    ZarvoFclose(f);
    return NULL;
  }
  const int32_t size = ZarvoFsize(f);
  uint8_t* data = NULL;
  if (size >= 0 && (uint32_t)size <= LMOD_MAX_FILE_SIZE) {
    /* An empty file is an (empty) image too: the checks then say what is wrong with it. */
    data = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, size == 0 ? 1 : (uint32_t)size);
    /* Stays 0 for an empty file, where no read is made and the file still counts as complete. */
    uint32_t got = 0;
    if (data != NULL) {
      const int rc = size == 0 ? 0 : ZarvoFread(f, data, (uint32_t)size, &got);
      if (complete != NULL) *complete = rc == 0;
      if (length != NULL) *length = got;
    }
  }
  ZarvoFclose(f);
  return data;
}

/* Gives no sign of a partial read except the length; a cut module image is left to the length and
   hash checks of check_lmodbin. */
uint8_t* read_from_fs(const char* fileName, uint32_t* length) {
  return ReadFile(fileName, length, NULL);
}

/* The copy of name's image and whether it came from the dynamic table. */
static uint8_t* Find(const char* name, uint32_t* length, int* from_dynamic) {
  *from_dynamic = 0;
  /* The search order is built-in rows, the dynamic table, the added table, then "<name>.lmod" on
     disk. The first source that has the name decides: if its copy fails, later ones are not tried.
     A row with an empty name ends the built-in table. */
  for (const lmod_builtin* row = lua_pre_loadlmod; row->name[0] != '\0'; ++row) {
    if (strcmp(row->name, name) == 0) {
      LLOG(LOGGER_LEVEL_DBG, "a intalled entry");
      LLOG(LOGGER_LEVEL_DBG, "from rom");
      uint8_t* copy = ZarvoMemory_Dup(row->image, row->length);
      if (copy != NULL) *length = row->length;
      return copy;
    }
  }
  if (lua_dynadd_loadlmod(name) != NULL) {
    LLOG(LOGGER_LEVEL_DBG, "a intalled entry");
    LLOG(LOGGER_LEVEL_DBG, "from ram");
    *from_dynamic = 1;
    return lua_dynadd_copylmod(name, length);
  }
  if (lua_add_loadlmod(name) != NULL) {
    LLOG(LOGGER_LEVEL_DBG, "a intalled entry");
    LLOG(LOGGER_LEVEL_DBG, "from rom");
    return lua_add_copylmod(name, length);
  }
  LLOG(LOGGER_LEVEL_DBG, "a random entry");
  char file[LMOD_HEADER_NAME_SIZE + 64];
  /* A name too long for the buffer counts as not found, so a cut file name is never opened. */
  if (snprintf(file, sizeof file, "%s.lmod", name) >= (int)sizeof file) return NULL;
  return read_from_fs(file, length);
}

/* A module name names a file of the work directory itself: no separator, no leading dot (no
 * parent, no hidden file), not empty and not in the file layer's "abspath:" form. */
static int PlainModuleName(const char* name) {
  if (name[0] == '\0' || name[0] == '.' || strncmp(name, "abspath:", 8) == 0) return 0;
  return strchr(name, '/') == NULL && strchr(name, '\\') == NULL;
}

/* Returns an entry to be freed with lmod_entry_release, or null with the reason in *status, which
   may itself be null. Every exit passes through done, so hd and copy must hold either null or
   something this call owns. */
lmod_entry* lmod_load(const char* name, const char* engineName, int* status) {
  int rc = 0;
  lmod_entry* out = NULL;
  uint8_t* copy = NULL;
  lmod_header* hd = NULL;
  if (name == NULL) {
    rc = ZARVO_ERROR_INVALID_PARA;
    goto done;
  }
  if (!PlainModuleName(name)) {
    /* Refused before any table or file is looked at (the name is cut: it comes from scripts). */
    LLOG(LOGGER_LEVEL_ERR, "module name refused! %.64s", name);
    rc = ZARVO_ERROR_LMOD_NOT_FOUND;
    goto done;
  }
  LLOG(LOGGER_LEVEL_INF, "load %s", name);
  const uint32_t start = ZarvoSys_GetTickCount();
  uint32_t length = 0;
  int from_dynamic = 0;
  /* A private copy is needed because the body is decrypted in place below. */
  copy = Find(name, &length, &from_dynamic);
  if (copy != NULL) {
    hd = check_lmodbin(name, copy, length);
    if (hd == NULL) {
      LLOG(LOGGER_LEVEL_WAR, "check lmod failed!");
      /* Drops the failing dynamic row so that it does not keep hiding the sources searched after
         it. This call still fails; there is no second search. */
      if (from_dynamic) lua_dynadd_dellmod(name);
    }
  }
  if (hd == NULL) {
    LLOG(LOGGER_LEVEL_ERR, "not found!");
    rc = ZARVO_ERROR_LMOD_NOT_FOUND;
    goto done;
  }
  /* The time covers finding and checking, not the decoding that follows. */
  LLOG(LOGGER_LEVEL_PRF, "load %s cost %d (ms)", name, (int)(ZarvoSys_GetTickCount() - start));
  out = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *out);
  /* One byte more than the code size, for the closing zero written below. */
  char* code = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, hd->codeSize + 1);
  if (out == NULL || code == NULL) {
    LLOG(LOGGER_LEVEL_ERR, "load %s.lmod(%s) failed!", name, engineName != NULL ? engineName : "");
    ZarvoMemory_DebugFree(__FILE__, __LINE__, out);
    ZarvoMemory_DebugFree(__FILE__, __LINE__, code);
    out = NULL;
    rc = ZARVO_ERROR_OUT_OF_MEMORY;
    goto done;
  }
  memset(out, 0, sizeof *out);
  ZarvoStrlcpy(out->engineName, engineName != NULL && engineName[0] != '\0' ? engineName : name,
               (int)sizeof out->engineName);
  /* Counted from the end, exactly as read_header did when it checked the hash. */
  uint8_t* body = copy + length - hd->bodyLength;
  if (hd->flags & LMOD_FLAG_RC4) {
    uint8_t key[16];
    /* The key is derived from the image's own body length and stamp, so both must be the values
       read from the header. */
    lmod_body_key(hd->bodyLength, hd->stamp, key);
    struct rc4_state rc4;
    rc4_setup(&rc4, key, (int)sizeof key);
    rc4_crypt(&rc4, body, (int)hd->bodyLength);
  }
  if (hd->flags & LMOD_FLAG_ZLIB) {
    /* Goes in as the buffer's capacity and comes back as the inflated size. With codeSize 100 the
       buffer has 101 bytes; if 60 come out, bytes 60 to 100 are cleared, and if 101 come out there
       is nothing to clear. */
    uLongf got = hd->codeSize + 1;
    if (uncompress((Bytef*)code, &got, body, hd->bodyLength) != Z_OK) {
      /* Corrupt, or inflating past the code buffer. */
      LLOG(LOGGER_LEVEL_ERR, "load %s.lmod(%s) failed!", name, out->engineName);
      ZarvoMemory_DebugFree(__FILE__, __LINE__, code);
      ZarvoMemory_DebugFree(__FILE__, __LINE__, out);
      out = NULL;
      rc = ZARVO_ERROR_LMOD_NOT_FOUND;
      goto done;
    }
    out->codeLength = (uint32_t)got;
    if (got <= hd->codeSize) memset(code + got, 0, hd->codeSize + 1 - got);
  } else {
    memcpy(code, body, hd->bodyLength);
    /* read_header limits a plain body to codeSize + 1, so this count cannot wrap and is 0 at that
       limit. */
    memset(code + hd->bodyLength, 0, hd->codeSize + 1 - hd->bodyLength);
    /* For a plain body this is the whole buffer, zero padding included: codeSize 100 with an
       80-byte body gives 101. */
    out->codeLength = hd->codeSize + 1;
  }
  code[hd->codeSize] = '\0';
  out->code = code;
  out->header = hd;
  /* The entry owns the header now; without this the cleanup below would free it. */
  hd = NULL;
done:
  ZarvoMemory_DebugFree(__FILE__, __LINE__, hd);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, copy);
  if (status != NULL) *status = rc;
  return out;
}

void lmod_entry_release(lmod_entry* entry) {
  if (entry == NULL) return;
  ZarvoMemory_DebugFree(__FILE__, __LINE__, entry->header);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, entry->code);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, entry);
}

static int PatchFail(const char* why) {
  LLOG(LOGGER_LEVEL_ERR, "%s", why);
  return -1;
}

/* Patch layout: 6 magic bytes, the 16-bit header length at 6, the header hash at 8, the header at
   12, then the module area. Returns -1 when a check fails. Once the walk starts the result is 0,
   even if a cut record ends it early, and the records added before that stay. */
int update_lmodpatch(const void* data, uint32_t length) {
  LLOG(LOGGER_LEVEL_INF, "update lmod.patch");
  const uint8_t* p = data;
  if (p == NULL || length < 6) return PatchFail("no magic number!");
  if (memcmp(p, LMOD_PATCH_MAGIC, 6) != 0) return PatchFail("invalid magic number!");
  if (length < 12) return PatchFail("incomplete header1!");
  const uint32_t h_len = lmod_le16(p + 6);
  if (length - 12 < h_len) return PatchFail("incomplete header2!");
  const uint8_t* h = p + 12;
  if (lmod_jshash(h, h_len) != lmod_le32(p + 8)) return PatchFail("corrupted header!");
  const uint8_t* zero = memchr(h, 0, h_len);
  const uint32_t ver_end = zero == NULL ? h_len : (uint32_t)(zero - h) + 1;
  /* The version, the module count, the modules' length and hash must all be there. */
  if (zero == NULL || h_len - ver_end < 2 + 4 + 4) return PatchFail("incomplete header2!");
  char version[32];
  ZarvoStrlcpy(version, (const char*)h, (int)sizeof version);
  /* The version must begin with this SDK's text and have at least 13 characters; what follows the
     prefix is not compared. */
  if (strncmp(version, LMOD_SDK_VERSION_TEXT, strlen(LMOD_SDK_VERSION_TEXT)) != 0 ||
      strlen(version) < 13) {
    LLOG(LOGGER_LEVEL_ERR, "uncompatible sdk version! %s, %s", LMOD_SDK_VERSION_TEXT, version);
    return -1;
  }
  envMgr_SetString("system", "lver", version);
  const uint32_t count = lmod_le16(h + ver_end);
  const uint32_t m_len = lmod_le32(h + ver_end + 2);
  const uint32_t m_hash = lmod_le32(h + ver_end + 6);
  const uint32_t m_start = 12 + h_len;
  if (length - m_start < m_len) return PatchFail("incomplete lmods!");
  const uint8_t* m = p + m_start;
  if (lmod_jshash(m, m_len) != m_hash) return PatchFail("corrupted lmods!");
  native_mutex_take(g_loaderLock, 0);
  uint32_t at = 0;
  /* A record is one skipped byte, a zero-terminated name, a 32-bit image length and the image. For
     "abc" at 0, the name starts at 1, after_name is 5, the image starts at 9, and with 20 image
     bytes the next record is at 29. Since at never passes m_len, the subtractions cannot wrap. */
  for (uint32_t i = 0; i < count; ++i) {
    if (m_len - at < 1) break;
    const uint8_t* rec_name = m + at + 1;
    const uint8_t* name_zero = memchr(rec_name, 0, m_len - at - 1);
    if (name_zero == NULL) break;
    const uint32_t after_name = (uint32_t)(name_zero - m) + 1;
    if (m_len - after_name < 4) break;
    const uint32_t img_len = lmod_le32(m + after_name);
    if (m_len - after_name - 4 < img_len) break; /* past the area: the walk ends */
    uint8_t* image = ZarvoMemory_Dup(m + after_name + 4, img_len);
    /* A result of 0 leaves the image with the table; otherwise it is still owned here and is
       freed. */
    if (image != NULL && lua_dynadd_addlmod((const char*)rec_name, image, img_len) != 0) {
      ZarvoMemory_DebugFree(__FILE__, __LINE__, image);
    }
    at = after_name + 4 + img_len;
  }
  native_mutex_given(g_loaderLock);
  return 0;
}

/* Reads and applies the stored patch. */
static void ApplyStoredPatch(void) {
  uint32_t length = 0;
  int complete = 0;
  uint8_t* data = ReadFile("lmod.patch", &length, &complete);
  if (data == NULL) return;
  /* Only a file that was read in full and then refused is deleted. After a failed read it stays
     for the next start, while an empty file counts as complete, fails the magic check and is
     removed. */
  if (update_lmodpatch(data, length) != 0 && complete) ZarvoFdelete("lmod.patch");
  ZarvoMemory_DebugFree(__FILE__, __LINE__, data);
}

/* The table is opened first because applying the patch adds rows to it. A missing or refused patch
   does not change the result. */
int lua_dynadd_init(void) {
  const int rc = lua_dynadd_opentable();
  if (rc != 0) return rc;
  ApplyStoredPatch();
  return 0;
}

/* Calling it again while the lock exists keeps that lock and returns 0. */
int luaLoader_Init(void) {
  if (g_loaderLock != NULL) return 0;
  g_loaderLock = native_mutex_create("luaLoader", 0);
  return g_loaderLock == NULL ? ZARVO_ERROR_CREATE_HANDLE : 0;
}

void luaLoader_Uninit(void) {
  native_mutex_destroy(g_loaderLock);
  g_loaderLock = NULL;
}

/* Returns ZARVO_ERROR_INVALID_PARA when apply is 0 or there is no data, otherwise the 0 or -1 of
   update_lmodpatch. The data is only read, and the images are copied out of it, so the caller
   keeps its buffer. */
int luaEngine_UpdateLmodPatch(int apply, const void* data, uint32_t length) {
  if (!apply || data == NULL || length == 0) return ZARVO_ERROR_INVALID_PARA;
  return update_lmodpatch(data, length);
}
