/* The native half of the scripts' XML support: a tokenizer, a tree builder that turns XML text
 * into nested tables, an entity encoder and the process-wide table of named character codes.
 * The script half is the built-in module "LuaXml" (its xml.str renders a table back). Memory
 * here comes from the system allocator. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_XML_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_XML_H_

#include <stddef.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* Marker tokens: a start tag begins (the tag name follows), the start tag ended with ">", an
 * element ended ("/>" or an end tag). */
#define XML_TOKEN_START "\x1C"
#define XML_TOKEN_TAGEND "\x1D"
#define XML_TOKEN_END "\x1B"

/* The process-wide code table holds at most this many codes: registerCode refuses the next one
 * with the error "LuaXml ERROR: too many codes (at most 65536).". */
#define XML_MAX_CODES 65536
/* ... and at most this many bytes of the codes' texts (decoded and encoded together; the table
 * costs about 22 bytes a text byte; the process grows by up to about 41 with what the
 * allocator keeps after the table's arrays grow): registerCode refuses a code past it with the
 * error "LuaXml ERROR: too many code bytes (at most 2097152).". */
#define XML_MAX_CODE_BYTES (2 * 1024 * 1024)

/* Elements nested deeper than this make eval give nothing. */
#define XML_MAX_DEPTH 1000

typedef struct Tokenizer Tokenizer;

/* A tokenizer over the text (not owned, not copied); NULL when memory runs out. */
ZARVO_API Tokenizer* Tokenizer_new(const char* text, size_t size);
/* The next token, NUL-terminated and valid until the next call; NULL at the end of the input. */
ZARVO_API const char* Tokenizer_next(Tokenizer* tok);
ZARVO_API void Tokenizer_delete(Tokenizer* tok);

/* Registers the global table "xml" with load, eval, encode and registerCode (creating it or
 * reusing one) and returns it. */
ZARVO_API int luaopen_LuaXML_lib(struct lua_State* L);
/* Empties the process-wide code table and frees it (the framework's stop does; so do tests). */
void luac_xml_clearcodes(void);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_XML_H_ */
