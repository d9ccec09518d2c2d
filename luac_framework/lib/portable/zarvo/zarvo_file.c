/* Turns caller names into paths under one of two process-wide directories and hands them to the C
   library and POSIX calls. The setters fill the two directory buffers, BuildPath reads them, and
   each function that takes a file name resolves it into a local ZARVO_PATH_MAX buffer first. The
   stream functions work on a FILE* from the caller and only add argument checks and result codes.
   Names resolve against whatever directory is set at the time of the call, so the setters belong
   before the first use. */
#define _POSIX_C_SOURCE 200809L

#include "luac_framework/lib/portable/zarvo/zarvo_file.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"

/* Holds no trailing slash by default or after a set, since BuildPath puts one between it and the
   name. */
static char g_workDir[ZARVO_PATH_MAX] = "helvor";
/* Either empty or ending in "/"; BuildPath relies on this and joins the name without a separator. */
static char g_libDir[ZARVO_PATH_MAX] = "";

static const char kAbsPrefix[] = "abspath:";
enum { kAbsPrefixLen = sizeof kAbsPrefix - 1 };

/* The path of name; is_lib picks the library directory. */
static int BuildPath(char* out, const char* name, int is_lib) {
  if (out == NULL || name == NULL) return 0;
  if (strncmp(name, kAbsPrefix, kAbsPrefixLen) == 0) {
    return ZarvoSnprintf(out, ZARVO_PATH_MAX, "%s", name + kAbsPrefixLen);
  }
  if (name[0] == '/') return ZarvoSnprintf(out, ZARVO_PATH_MAX, "%s", name);
  /* Just one leading pair is dropped: "././a" becomes "./a". */
  if (name[0] == '.' && (name[1] == '/' || name[1] == '\\')) name += 2;
  if (is_lib) return ZarvoSnprintf(out, ZARVO_PATH_MAX, "%s%s", g_libDir, name);
  return ZarvoSnprintf(out, ZARVO_PATH_MAX, "%s%c%s", g_workDir, '/', name);
}

int ZarvoFsetworkdir(const char* dir) {
  if (dir == NULL || dir[0] == '\0') {
    ZarvoSnprintf(g_workDir, sizeof g_workDir, "%s", "helvor");
  } else {
    const size_t len = strlen(dir);
    /* Checked before the buffer is written, so a refused directory leaves the old one in force.
       The longest accepted case needs 384 + 7 + 1 = 392 bytes and fits in 512. */
    if (len > ZARVO_WORKDIR_MAX) return ZARVO_ERROR_INVALID_PARA_VALUE;
    /* All 384 characters are kept: a cut would silently name another directory. */
    ZarvoSnprintf(g_workDir, sizeof g_workDir, "%s%shelvor", dir, dir[len - 1] == '/' ? "" : "/");
  }
  /* The new directory stays in force even when mkdir fails, for instance because it already
     exists. */
  return mkdir(g_workDir, 0774);
}

int ZarvoFsetlibdir(const char* dir) {
  if (dir == NULL || dir[0] == '\0') {
    g_libDir[0] = '\0';
    return 0;
  }
  const int len = ZarvoSnprintf(g_libDir, ZARVO_WORKDIR_MAX, "%s", dir); /* 383 kept */
  /* An empty dir has returned above, so len is at least 1. With 383 characters kept, the slash
     lands at index 383 and the terminator at 384, inside the 512 bytes. */
  if (g_libDir[len - 1] != '/') {
    g_libDir[len] = '/';
    g_libDir[len + 1] = '\0';
  }
  return 0;
}

/* Hands out the static buffer itself, so a later ZarvoFsetworkdir changes the text the caller
   sees. */
const char* ZarvoFgetworkdir(void) { return g_workDir; }

int ZarvoFgetfullPath(char* out, const char* name) { return BuildPath(out, name, 0); }

int ZarvoFgetfulllibPath(char* out, const char* name) { return BuildPath(out, name, 1); }

FILE* ZarvoFopen(const char* name, const char* mode) {
  /* BuildPath writes nothing for a NULL name, so the check must come before path is used. */
  if (name == NULL || mode == NULL) return NULL;
  char path[ZARVO_PATH_MAX];
  BuildPath(path, name, 0);
  return fopen(path, mode);
}

int ZarvoFclose(FILE* file) { return file == NULL ? -1 : fclose(file); }

int ZarvoFseek(FILE* file, int origin, int offset) {
  if (file == NULL) return -1;
  /* The wrapper takes origin before offset, the reverse of fseek. */
  return fseek(file, offset, origin);
}

int32_t ZarvoFsize(FILE* file) {
  if (file == NULL) return -1;
  const long here = ftell(file);
  if (here < 0 || fseek(file, 0, SEEK_END) != 0) return -1;
  const long size = ftell(file);
  fseek(file, here, SEEK_SET);
  return (int32_t)size;
}

int ZarvoFread(FILE* file, void* buf, uint32_t len, uint32_t* count) {
  if (file == NULL || buf == NULL || len == 0) return -1;
  /* Cleared only after the argument check: a -1 return leaves *count as it was. */
  if (count != NULL) *count = 0;
  const size_t n = fread(buf, 1, len, file);
  if (count != NULL) *count = (uint32_t)n;
  return n == len ? 0 : -2;
}

int ZarvoFwrite(FILE* file, const void* data, uint32_t len, uint32_t* count) {
  if (file == NULL || data == NULL || len == 0) return -1;
  if (count != NULL) *count = 0;
  const size_t n = fwrite(data, 1, len, file);
  if (count != NULL) *count = (uint32_t)n;
  return n == len ? 0 : -2;
}

char* ZarvoFgets(FILE* file, char* buf, int size) {
  if (file == NULL || buf == NULL || size <= 0) return NULL;
  return fgets(buf, size, file);
}

int ZarvoFputs(FILE* file, const char* text) {
  if (file == NULL || text == NULL) return -1;
  return fputs(text, file);
}

int ZarvoFeof(FILE* file) { return file == NULL ? -1 : feof(file); }

int ZarvoFflush(FILE* file) { return file == NULL ? -1 : fflush(file); }

int ZarvoFmkdir(const char* name, int mode) {
  if (name == NULL) return ZARVO_ERROR_INVALID_PARA;
  char path[ZARVO_PATH_MAX];
  BuildPath(path, name, 0);
  return mkdir(path, mode == 0 ? 0774 : (mode_t)mode);
}

int ZarvoFrename(const char* old_name, const char* new_name) {
  if (old_name == NULL || new_name == NULL) return ZARVO_ERROR_INVALID_PARA;
  char from[ZARVO_PATH_MAX];
  char to[ZARVO_PATH_MAX];
  BuildPath(from, old_name, 0);
  BuildPath(to, new_name, 0);
  return rename(from, to);
}

int ZarvoFdelete(const char* name) {
  if (name == NULL) return ZARVO_ERROR_INVALID_PARA;
  char path[ZARVO_PATH_MAX];
  BuildPath(path, name, 0);
  return remove(path);
}

/* Makes the directory path unless it exists as one. */
static int MakeOne(const char* path, int mode) {
  struct stat st;
  if (stat(path, &st) != 0) {
    if (errno != ENOENT) return -1;
    if (mkdir(path, (mode_t)mode) == 0) return 0;
    /* EEXIST here means something else created the entry after the first stat; it is looked up
       again so that the directory test below decides. */
    if (errno != EEXIST || stat(path, &st) != 0) return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

/* Cuts the path at each slash in turn and makes every prefix. "/w/helvor/a//b" gives "/w",
   "/w/helvor", "/w/helvor/a" and "/w/helvor/a//b"; leading and repeated slashes are skipped so
   that no empty component is tried. */
int ZarvoFmkdirs(const char* name, int mode) {
  if (name == NULL) return ZARVO_ERROR_INVALID_PARA;
  char full[ZARVO_PATH_MAX];
  const int len = BuildPath(full, name, 0);
  if (len <= 0) return ZARVO_ERROR_INVALID_PARA;
  char* path = ZarvoMemory_Dup(full, (uint32_t)len + 1);
  if (path == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  int rc = 0;
  char* p = path;
  while (*p == '/') ++p;
  while (*p != '\0') {
    char* end = strchr(p, '/');
    if (end != NULL) *end = '\0';
    rc = MakeOne(path, mode);
    /* The slash goes back before the next round, because each prefix is read from the start of
       path. */
    if (end != NULL) *end = '/';
    /* Stops at the first failure, leaving the directories made so far, or after a last component
       without a slash. */
    if (rc != 0 || end == NULL) break;
    p = end;
    while (*p == '/') ++p;
  }
  ZarvoMemory_DebugFree(__FILE__, __LINE__, path);
  return rc;
}
