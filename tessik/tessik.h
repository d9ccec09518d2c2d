/* libtessik's codec entry points: 16 kHz mono 16-bit little-endian PCM coded with the SBC
 * sub-band codec (libsbc) into scrambled 64-byte frames, 256 PCM bytes (128 samples, 8 ms) per
 * frame. Every codec setting is fixed inside the library. The audio-coding dispatcher opens
 * libtessik.so by name and resolves these functions; nothing runs when the library is loaded.
 *
 * Ownership: the caller owns every buffer. The encoder writes 64 bytes per whole 256 bytes of
 * PCM (counting the bytes it carried over from the previous call) and keeps the remainder, up
 * to 255 bytes, for the next call; the decoder writes 256 bytes per whole 64-byte frame, ignores
 * a trailing partial frame, and unscrambles its input in place (on success the input holds plain
 * SBC frames; on failure it is left as it came).
 *
 * Threads: no shared state; one thread at a time per handle, distinct handles are independent.
 * One handle codes one stream: it keeps libsbc's filter state between calls.
 *
 * Results: 0, or a status of zarvo_types.h; 11900 when libsbc refuses a block or frame. */
#ifndef TESSIK_TESSIK_H_
#define TESSIK_TESSIK_H_

#ifdef __cplusplus
extern "C" {
#endif

#define TESSIK_API __attribute__((visibility("default")))

/* libsbc refused a block or a frame. */
#define TESSIK_ERROR_CODEC 11900

/* Writes a new handle to *handle (NULL first). 10112 when handle is NULL, 10117 when the handle
 * cannot be allocated, 10129 when libsbc cannot be initialised. The second argument is unused. */
TESSIK_API int TessikEncodeInit(void** handle, int unused);
/* The same as TessikEncodeInit. */
TESSIK_API int TessikDecodeInit(void** handle, short unused);

/* Codes the whole 256-byte blocks of the carried bytes followed by pcm[0..count) into out and
 * sets *out_count to 64 per block. 10108 for a NULL handle or a count of 0; 10106 for a NULL
 * pointer or when the carried bytes plus count pass 32 bits (nothing changes); 10101 when the
 * joining buffer cannot be allocated (the carried bytes are kept). */
TESSIK_API int TessikEncode(void* handle, const void* pcm, unsigned int count, void* out,
                            int* out_count);

/* Decodes the whole 64-byte frames of coded[0..count) into out and sets *out_count to 256 per
 * frame. 10108 for a NULL handle or a count of 0; 10106 for a NULL pointer or when the output
 * count would not fit an int; 11900 when a frame is refused or does not decode to exactly 256
 * bytes (the input is scrambled back as it came; *out_count is not written). */
TESSIK_API int TessikDecode(void* handle, void* coded, unsigned int count, void* out,
                            int* out_count);

/* Releases the handle; 10111 for NULL. */
TESSIK_API int TessikFini(void* handle);

/* 64, the coded frame length. */
TESSIK_API int TessikGetFrameLen(void);
/* 64, without looking at any data. */
TESSIK_API int TessikDetectFrameLen(void);

#ifdef __cplusplus
}
#endif

#endif /* TESSIK_TESSIK_H_ */
