/*
 * Holds an INI document in memory as ordered lists, so that it can be parsed, looked up, edited
 * and written out again in its order. The top-level list has the sections, each section has a list
 * of its own with its keys, and comment and blank lines stay where they were read. Dictionaries
 * beside the lists map names to list nodes; the lists own the nodes, so a single removal takes the
 * node out of both before freeing it. Text comes in through ini_PatchN, which merges it line by
 * line into what is there, using the same AddSection and SetKey as ini_Set. ini_Build walks the
 * lists twice, first to count and then to write. The store is reference counted and goes with its
 * last release.
 */
#include "luac_framework/lib/common/ini/ini.h"
#include "luac_framework/lib/common/ini/ini_testing.h"

#include <stddef.h>
#include <string.h>

#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/luac/luac.h"

#define INI_BUCKETS 64
#define INI_KEY_WIDTH 32

enum { kIniBlank = 1, kIniComment = 2, kIniSection = 3, kIniKey = 4 };

typedef struct ini_key {
  char* name;
  /* An empty text is stored as NULL too, see ReplaceText. */
  char* value;   /* NULL: no value */
  char* comment; /* NULL: none */
} ini_key;

typedef struct ini_section {
  char* name;
  Qorvlist entries; /* of ini_entry: keys, comment and blank lines */
  /* Borrows the nodes: a node freed while its name is still here would leave a dangling pointer
     for the next lookup. */
  Qorvdict keys;    /* key name -> its Qorvlist_node in entries */
  char* comment;
} ini_section;

/* The payload of every list node; the node's data points at it. */
typedef struct ini_entry {
  int kind;
  union {
    char* text; /* comment line */
    ini_section* section;
    ini_key* key;
  } u;
} ini_entry;

struct ini_store {
  cOOPBase base; /* must stay first */
  cOOPInterface ops;
  char* name;
  Qorvlist entries;  /* top level: sections, comment and blank lines */
  Qorvdict sections; /* section name -> its Qorvlist_node in entries */
};

static void* Alloc(uint32_t size) { return ZarvoMemory_DebugAlloc(__FILE__, __LINE__, size); }
static void Free(void* p) { ZarvoMemory_DebugFree(__FILE__, __LINE__, p); }

/* The C locale's space class, without the locale. */
static int IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* Replaces *slot by a copy of text (empty text: no text); NULL text leaves it. 0, or -2 when the
 * copy cannot be made (the old text stays). */
static int ReplaceText(char** slot, const char* text) {
  if (text == NULL) return 0;
  char* copy = NULL;
  if (text[0] != '\0') {
    copy = ZarvoStrdup(text);
    if (copy == NULL) return -2;
  }
  /* The old text goes only after the copy exists, so a failure loses nothing. */
  Free(*slot);
  *slot = copy;
  return 0;
}

static ini_entry* EntryOf(Qorvlist_node* node) { return (ini_entry*)Qorvlist_node_get(node); }

static Qorvlist_node* NewEntry(int kind) {
  void* payload = NULL;
  Qorvlist_node* node = Qorvlist_node_new(NULL, sizeof(ini_entry), &payload);
  if (node == NULL) return NULL;
  ini_entry* e = (ini_entry*)payload;
  /* Zeroed so that FreeNode can take a node whose section or key was never attached: it finds NULL
     and frees just the node. */
  memset(e, 0, sizeof *e);
  e->kind = kind;
  return node;
}

/* Declared early because the two functions call each other: freeing a section's node frees the
   list inside it. Sections are added to the top-level list only, so this goes no deeper than two
   levels. */
static void FreeEntries(Qorvlist* list);

/* The node must already be out of its list and no longer reachable through a dictionary; neither
   is touched here. */
static void FreeNode(Qorvlist_node* node) {
  ini_entry* e = EntryOf(node);
  switch (e->kind) {
    case kIniComment:
      Free(e->u.text);
      break;
    case kIniSection:
      if (e->u.section != NULL) {
        FreeEntries(&e->u.section->entries);
        Qorvdict_uninit(&e->u.section->keys);
        Free(e->u.section->name);
        Free(e->u.section->comment);
        Free(e->u.section);
      }
      break;
    case kIniKey:
      if (e->u.key != NULL) {
        Free(e->u.key->name);
        Free(e->u.key->value);
        Free(e->u.key->comment);
        Free(e->u.key);
      }
      break;
    default:
      break;
  }
  Qorvlist_node_release(node);
}

static void FreeEntries(Qorvlist* list) {
  Qorvlist_node* node;
  while ((node = Qorvlist_pop_front(list)) != NULL) FreeNode(node);
}

/* A blank (text NULL) or comment line appended to list; a failed allocation drops the line. */
static void AppendLine(Qorvlist* list, const char* text) {
  Qorvlist_node* node = NewEntry(text == NULL ? kIniBlank : kIniComment);
  if (node == NULL) return;
  if (text != NULL) {
    /* A comment line is never empty: it holds at least its "#" or ";". */
    EntryOf(node)->u.text = ZarvoStrdup(text);
    if (EntryOf(node)->u.text == NULL) {
      Qorvlist_node_release(node);
      return;
    }
  }
  Qorvlist_push_back(list, node);
}

static ini_section* FindSection(ini_store* s, const char* name) {
  Qorvlist_node* node = (Qorvlist_node*)Qorvdict_get(&s->sections, name);
  return node == NULL ? NULL : EntryOf(node)->u.section;
}

/* A new section appended to the document and registered; NULL with *err -2 (memory, empty
 * name) or -3 (registration). */
static ini_section* AddSection(ini_store* s, const char* name, const char* comment, int* err) {
  *err = -2;
  if (name == NULL || name[0] == '\0') return NULL;
  Qorvlist_node* node = NewEntry(kIniSection);
  if (node == NULL) return NULL;
  ini_section* sec = (ini_section*)Alloc(sizeof *sec);
  if (sec == NULL) {
    Qorvlist_node_release(node);
    return NULL;
  }
  memset(sec, 0, sizeof *sec);
  /* Attached before it is filled, so that from here on FreeNode(node) cleans up the section with
     whatever it has got so far. */
  EntryOf(node)->u.section = sec;
  Qorvlist_init(&sec->entries);
  sec->name = ZarvoStrdup(name);
  if (sec->name == NULL || Qorvdict_init(&sec->keys, INI_BUCKETS) != 0 ||
      ReplaceText(&sec->comment, comment) != 0) {
    FreeNode(node);
    return NULL;
  }
  /* The dictionary takes the address of the pointer; Qorvdict_get later gives the node itself
     back. */
  void* value = node;
  if (Qorvdict_set(&s->sections, sec->name, &value) != 0) {
    *err = -3;
    FreeNode(node);
    return NULL;
  }
  /* Linked last: a section that failed above was never visible in the document. */
  Qorvlist_push_back(&s->entries, node);
  *err = 0;
  return sec;
}

/* Creates the key or updates it in place, so a repeated key keeps its first position and takes the
   later value. A NULL value or comment leaves the old one, an empty one clears it. Gives -1 for a
   NULL name, and -2 for an empty name or when memory or registration fails. */
static int SetKey(ini_section* sec, const char* name, const char* value, const char* comment) {
  if (name == NULL) return -1;
  Qorvlist_node* node = (Qorvlist_node*)Qorvdict_get(&sec->keys, name);
  if (node == NULL) {
    if (name[0] == '\0') return -2;
    node = NewEntry(kIniKey);
    if (node == NULL) return -2;
    ini_key* key = (ini_key*)Alloc(sizeof *key);
    if (key == NULL) {
      Qorvlist_node_release(node);
      return -2;
    }
    memset(key, 0, sizeof *key);
    EntryOf(node)->u.key = key;
    key->name = ZarvoStrdup(name);
    void* slot = node;
    if (key->name == NULL || Qorvdict_set(&sec->keys, key->name, &slot) != 0) {
      FreeNode(node);
      return -2;
    }
    Qorvlist_push_back(&sec->entries, node);
  }
  ini_key* key = EntryOf(node)->u.key;
  /* A failure from here on leaves the key in the section, with the texts it had at that point. */
  if (ReplaceText(&key->value, value) != 0) return -2;
  if (ReplaceText(&key->comment, comment) != 0) return -2;
  return 0;
}

/* ---- object base ---- */

static uint32_t IniAddReference(void* obj) { return cOOPBase_AddReference(obj); }

static void FreeStore(ini_store* s) {
  FreeEntries(&s->entries);
  Qorvdict_uninit(&s->sections);
  Free(s->name);
  Free(s);
}

static uint32_t IniRelease(void* obj) {
  const uint32_t left = cOOPBase_Release(obj);
  /* The cast holds because base is the first member, so the object and its base share one address. */
  if (left == 0 && obj != NULL) FreeStore((ini_store*)obj);
  return left;
}

static cOOPMethod IniQuery(void* obj, const char* method) {
  (void)obj;
  (void)method;
  return NULL;
}

/* ---- parsing ---- */

/* The first of: the end, the sought character (-1: none), or a ";" after white space. The first
 * character is tested only against the end and the sought character. */
static char* Scan(char* p, char* end, int sought) {
  for (char* q = p; q < end; ++q) {
    if (sought >= 0 && (unsigned char)*q == (unsigned)sought) return q;
    /* The white space rule lets values contain a semicolon: in "a;b ;c" the first one follows "a"
       and is passed over, the second follows a space and ends the scan at offset 4. */
    if (q > p && *q == ';' && IsSpace((unsigned char)q[-1])) return q;
  }
  return end;
}

static char* TrimEnd(char* begin, char* end) {
  while (end > begin && IsSpace((unsigned char)end[-1])) --end;
  return end;
}

/* One line [p, end), *end writable (it is set to NUL). cur: the current section. */
static void ParseLine(ini_store* s, ini_section** cur, char* p, char* end) {
  *end = '\0';
  /* Only a line with no characters at all is kept as blank; one of mere white space is dropped
     further down. */
  if (p == end) {
    AppendLine(*cur != NULL ? &(*cur)->entries : &s->entries, NULL);
    return;
  }
  char* line = p;
  while (p < end && IsSpace((unsigned char)*p)) ++p;
  if (p == end) return;
  if (*p == '#' || *p == ';') {
    /* Stores the line from its start, so the indentation before the comment sign is kept. */
    AppendLine(*cur != NULL ? &(*cur)->entries : &s->entries, line);
    return;
  }
  if (*p == '[') {
    char* close = Scan(p + 1, end, ']');
    /* A header without its bracket is dropped and the current section stays, so the keys after it
       still go to the section before. */
    if (close == end || *close != ']') return;
    *close = '\0';
    /* Since Scan does not test its first character for a comment, "[a] ;x" has the comment "x" but
       "[a];x" has none. */
    char* c = Scan(close + 1, end, -1);
    const char* comment = c < end ? c + 1 : NULL;
    ini_section* sec = FindSection(s, p + 1);
    /* A section that is already there is continued: its new keys join the old ones and the comment
       on this header is ignored. For "[]" AddSection gives NULL, which leaves no current section,
       so the keys that follow are dropped until the next good header. */
    if (sec == NULL) {
      int err;
      sec = AddSection(s, p + 1, comment, &err);
    }
    *cur = sec;
    return;
  }
  if (*cur == NULL) return;
  /* "=" is sought through the whole line before ":" gets a chance, so "a:b=c" is the key "a:b"
     with the value "c". */
  char* sep = Scan(p, end, '=');
  if (sep == end || *sep != '=') {
    sep = Scan(p, end, ':');
    if (sep == end || *sep != ':') return;
  }
  char* v = sep + 1;
  while (v < end && IsSpace((unsigned char)*v)) ++v;
  /* For "k = a ;x" the separator is at 2, v at 4 and c at 6. Trimming then puts the NULs at 5 and
     1, which leaves "k", "a" and the comment "x". */
  char* c = Scan(v, end, -1);
  const char* comment = NULL;
  if (c < end) comment = c + 1;
  *TrimEnd(v, c) = '\0';
  *TrimEnd(p, sep) = '\0';
  /* An empty value is passed as NULL, so "k =" creates a key without a value but leaves the value
     of an existing one. The result is not looked at: a key that cannot be stored is skipped and
     parsing goes on. */
  SetKey(*cur, p, *v != '\0' ? v : NULL, comment);
}

int ini_PatchN(ini_store* s, const char* text, uint32_t len) {
  if (s == NULL || text == NULL) return -1;
  /* The text ends at a NUL, as a C text does. */
  const char* nul = (const char*)memchr(text, '\0', len);
  if (nul != NULL) len = (uint32_t)(nul - text);
  /* A private copy, because ParseLine cuts the line up with NULs. The extra byte gives the last
     line a place for its own. */
  char* copy = (char*)Alloc(len + 1u);
  if (copy == NULL) return -2;
  memcpy(copy, text, len);
  copy[len] = '\0';
  /* Each patch starts outside any section, whatever the patch before it ended in. */
  ini_section* cur = NULL;
  char* end = copy + len;
  char* p = copy;
  while (p < end) {
    char* q = p;
    while (q < end && *q != '\r' && *q != '\n') ++q;
    char* next = q;
    /* CR, LF and CR LF each end one line: in "a\r\nb" q is 1 and next is 3. This must be worked
       out before ParseLine, which overwrites the character at q. */
    if (q < end) next = (*q == '\r' && q + 1 < end && q[1] == '\n') ? q + 2 : q + 1;
    ParseLine(s, &cur, p, q);
    p = next;
  }
  Free(copy);
  return 0;
}

int ini_Patch(ini_store* s, const char* text) {
  if (s == NULL || text == NULL) return -1;
  return ini_PatchN(s, text, (uint32_t)strlen(text));
}

/* ---- interface ---- */

ini_store* ini_New(const char* name, const char* text) {
  /* A store may have no name (NULL), but an empty name is refused. */
  if (name != NULL && name[0] == '\0') return NULL;
  ini_store* s = (ini_store*)Alloc(sizeof *s);
  if (s == NULL) return NULL;
  memset(s, 0, sizeof *s);
  s->ops.addReference = IniAddReference;
  s->ops.release = IniRelease;
  s->ops.query = IniQuery;
  /* Points into the store itself, so a store must not be copied or moved as bytes. */
  s->base.itf = &s->ops;
  /* This reference belongs to the caller, who gives it back with ini_Release. */
  s->base.refCount = 1;
  Qorvlist_init(&s->entries);
  if (Qorvdict_init(&s->sections, INI_BUCKETS) != 0) {
    /* FreeStore is used only once the section dictionary has been set up. */
    Free(s);
    return NULL;
  }
  if (name != NULL && (s->name = ZarvoStrdup(name)) == NULL) {
    FreeStore(s);
    return NULL;
  }
  if (text != NULL && ini_Patch(s, text) == -2) {
    FreeStore(s);
    return NULL;
  }
  return s;
}

void ini_Release(ini_store* s) {
  if (s != NULL) s->base.itf->release(s);
}

const char* ini_GetName(const ini_store* s) { return s == NULL ? NULL : s->name; }

/* The text stays the store's: it is valid until the key's value is replaced, the key or its
   section is removed, or the store is freed. NULL means no such key or a key without a value. */
const char* ini_Get(ini_store* s, const char* section, const char* key) {
  if (s == NULL || section == NULL || key == NULL) return NULL;
  ini_section* sec = FindSection(s, section);
  if (sec == NULL) return NULL;
  Qorvlist_node* node = (Qorvlist_node*)Qorvdict_get(&sec->keys, key);
  return node == NULL ? NULL : EntryOf(node)->u.key->value;
}

int ini_Set(ini_store* s, const char* section, const char* key, const char* value,
            const char* comment) {
  if (s == NULL || key == NULL) return -1;
  if (section == NULL || section[0] == '\0') return -2;
  ini_section* sec = FindSection(s, section);
  if (sec == NULL) {
    int err;
    /* The new section stays even when SetKey then refuses the key. */
    sec = AddSection(s, section, NULL, &err);
    if (sec == NULL) return err;
  }
  return SetKey(sec, key, value, comment);
}

void ini_Remove(ini_store* s, const char* section, const char* key) {
  if (s == NULL) return;
  /* Without a section the whole document goes, top-level comment and blank lines included; the
     store's name and references stay. */
  if (section == NULL) {
    FreeEntries(&s->entries);
    Qorvdict_uninit(&s->sections);
    Qorvdict_init(&s->sections, INI_BUCKETS);
    return;
  }
  Qorvlist_node* snode = (Qorvlist_node*)Qorvdict_get(&s->sections, section);
  if (snode == NULL) return;
  ini_section* sec = EntryOf(snode)->u.section;
  if (key == NULL) {
    Qorvdict_remove(&s->sections, section);
    Qorvlist_remove(&s->entries, snode);
    FreeNode(snode);
    return;
  }
  Qorvlist_node* knode = (Qorvlist_node*)Qorvdict_remove(&sec->keys, key);
  if (knode == NULL) return;
  Qorvlist_remove(&sec->entries, knode);
  FreeNode(knode);
}

/* ---- building ---- */

typedef struct Out {
  char* p;      /* NULL: only count */
  uint64_t len; /* bytes written (or counted) so far */
} Out;

/* Counting and writing share this one path, so the buffer sized by the first pass fits the second
   exactly. */
static void Put(Out* o, const char* text, size_t n) {
  if (o->p != NULL) memcpy(o->p + o->len, text, n);
  o->len += n;
}
static void PutS(Out* o, const char* text) { Put(o, text, strlen(text)); }

static void PutSpaces(Out* o, size_t n) {
  if (o->p != NULL) memset(o->p + o->len, ' ', n);
  o->len += n;
}

static void PutLines(Out* o, Qorvlist* list) {
  for (Qorvlist_node* n = Qorvlist_peek_front(list); n != NULL; n = Qorvlist_peek_next(list, n)) {
    const ini_entry* e = EntryOf(n);
    switch (e->kind) {
      case kIniBlank:
        break;
      case kIniComment:
        PutS(o, e->u.text);
        break;
      case kIniSection:
        Put(o, "[", 1);
        PutS(o, e->u.section->name);
        Put(o, "]", 1);
        if (e->u.section->comment != NULL) {
          Put(o, " ;", 2);
          PutS(o, e->u.section->comment);
        }
        Put(o, "\r\n", 2);
        PutLines(o, &e->u.section->entries);
        /* The header's line break is already out, and each entry has ended its own line, so the
           common one below must be skipped. */
        continue;
      case kIniKey: {
        const ini_key* k = e->u.key;
        const size_t n_len = strlen(k->name);
        Put(o, k->name, n_len);
        /* Lines up the "=" signs: "k" gets 31 spaces, and with the value "a" its line takes 38
           bytes, line break included. Longer names are written whole and push the sign to the
           right. */
        if (n_len < INI_KEY_WIDTH) PutSpaces(o, INI_KEY_WIDTH - n_len);
        Put(o, " =", 2);
        if (k->value != NULL) {
          Put(o, " ", 1);
          PutS(o, k->value);
        }
        if (k->comment != NULL) {
          Put(o, " ;", 2);
          PutS(o, k->comment);
        }
        break;
      }
      default:
        continue;
    }
    Put(o, "\r\n", 2);
  }
}

/* The caller owns the returned buffer, which comes from ZarvoMemory_DebugAlloc. It ends with a NUL
   that *len does not count. An empty document gives NULL with *len 0, just as a failure does. */
char* ini_Build(ini_store* s, uint32_t* len) {
  if (len != NULL) *len = 0;
  if (s == NULL || Qorvlist_empty(&s->entries)) return NULL;
  Out count = {NULL, 0};
  PutLines(&count, &s->entries);
  /* The count is 64 bits wide, so a document too big for the 32-bit allocation size is caught here
     instead of wrapping to a small one. */
  if (count.len >= UINT32_MAX - 16u) return NULL;
  Out out = {(char*)Alloc((uint32_t)count.len + 1u), 0};
  if (out.p == NULL) return NULL;
  PutLines(&out, &s->entries);
  out.p[out.len] = '\0';
  if (len != NULL) *len = (uint32_t)out.len;
  return out.p;
}
