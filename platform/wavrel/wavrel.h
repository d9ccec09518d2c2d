/* Audio-coding dispatcher: codes audio by algorithm name through codec libraries that it opens
 * by name at start.
 *
 * Life of a process: WavrelInit once (opens the codec libraries it finds), then any number of
 * streams, then WavrelFini once after every stream has ended. Life of a stream: WavrelStart
 * (writes an opaque handle), WavrelEncode / WavrelDecode calls, WavrelEnd.
 *
 * Algorithms: "ombrel" (served by a library that exports the LibOmbrel* entry points) and
 * "tessik" (a library that exports the Tessik* entry points), see wavrel_codec.h; "speex" and
 * "speex-wb" (libspeex), "opus", "opus-wb" and "opus-swb" (libopus), "lame" (libmp3lame), "amr"
 * (opencore-amrnb) and "amr-wb" (opencore-amrwb with vo-amrwbenc), see wavrel_libs.h for their
 * stream formats and parameters. Which file provides them does not matter: every library of the
 * list is asked for every set of entry points, and the first library that has a complete set
 * serves the algorithm. A listed name that cannot be opened is also looked for under the file
 * names a Debian system gives that library ("liblame.so" as libmp3lame.so.0, "libamr.so" as
 * libopencore-amrnb.so.0, "libamr_wb.so" as libopencore-amrwb.so.0 and libvo-amrwbenc.so.0,
 * "libspeex.so" as libspeex.so.1, "libopus.so" as libopus.so.0).
 *
 * PCM is 16-bit samples in the machine's byte order, one channel. A stream may be handed over in
 * pieces of any size: bytes that do not fill a whole frame wait inside the stream for the next
 * call. An encoding call without input (in == NULL, in_len 0) drains the stream: a waiting
 * partial frame is padded with silence and coded.
 *
 * Ownership: the caller owns every text and buffer it passes; the dispatcher writes only into
 * `out` (never more than the room given in *out_len) and *out_len. A handle belongs to the
 * dispatcher from WavrelStart until WavrelEnd.
 *
 * Thread-safety: calls for different handles may run concurrently; calls for one handle must
 * come from one thread at a time. WavrelInit and WavrelFini may run concurrently with
 * WavrelStart / WavrelEnd (they serialise on an internal lock). Nothing blocks except on that
 * lock; no call starts a thread.
 *
 * Every function returns 0 on success. A non-zero status is one of the WAVREL_E* values below, or
 * the non-zero status of the codec library that refused the call, passed on unchanged. */
#ifndef PLATFORM_WAVREL_WAVREL_H_
#define PLATFORM_WAVREL_WAVREL_H_

#define WAVREL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WavrelInst WavrelInst; /* one coding stream; opaque */

enum {
  WAVREL_OK = 0,
  WAVREL_EBADARG = 20001,    /* a required pointer is NULL or a length is negative */
  WAVREL_ENOTINIT = 20002,   /* WavrelInit has not been called, or WavrelFini has run */
  WAVREL_EBUSY = 20003,      /* WavrelInit twice; WavrelFini while streams are still open */
  WAVREL_EALGORITHM = 20004, /* unknown algorithm, or no library of the list serves it */
  WAVREL_EPARAM = 20005,     /* malformed parameter or mode text, or a value out of range */
  WAVREL_EROOM = 20006,      /* the output room cannot hold the coded frames; nothing consumed */
  WAVREL_ENOMEM = 20007,     /* out of memory */
  WAVREL_EINTERNAL = 20008,  /* a codec library broke its contract (reported too many bytes) */
  WAVREL_EDATA = 20009       /* coded input that is no frame of the algorithm; the stream drops
                                what it held */
};

/* Opens the codec libraries named in `libraries`, separated by ";" (blanks around a name are
 * ignored), each by its bare name through the dynamic loader's search path. A library that cannot
 * be opened, or that exports no complete set of entry points, is skipped without failing.
 * `reserved` is not used (pass "" or NULL). */
WAVREL_API int WavrelInit(const char* libraries, const char* reserved);

/* Starts a stream of `algorithm` (see above) with the parameter text `params` ("key=value" pairs
 * separated by ","; NULL or "" for the defaults). "ombrel" reads "bitrate" (bit/s, default 16000)
 * and "bandwidth" (Hz, default 7000); "lame" reads "samplerate" (Hz, default 16000); the others
 * take no parameters; other keys are ignored. On success *inst holds the new handle; on failure
 * *inst is NULL. */
WAVREL_API int WavrelStart(WavrelInst** inst, const char* algorithm, const char* params);

/* Encodes `in_len` bytes of PCM. *out_len: room of `out` in bytes on entry, bytes written on
 * return. `mode` is "mode=" followed by the codec's mode (NULL or "" allowed): the quality of
 * "speex"/"speex-wb", the bit-rate mode of "amr"/"amr-wb"; the other algorithms ignore its value.
 * in == NULL with in_len 0 drains the stream ("lame": flushes the encoder). */
WAVREL_API int WavrelEncode(WavrelInst* inst, const char* in, int in_len, char* out,
                            unsigned int* out_len, const char* mode);

/* Decodes `in_len` coded bytes into PCM. *out_len: room in bytes on entry, bytes written on
 * return. */
WAVREL_API int WavrelDecode(WavrelInst* inst, const char* in, int in_len, char* out, int* out_len);

/* Ends a stream and frees its handle, also when the codec library reports a failure (whose
 * status is returned). */
WAVREL_API int WavrelEnd(WavrelInst* inst);

/* Closes the codec libraries. Refused (WAVREL_EBUSY) while streams are open. */
WAVREL_API int WavrelFini(void);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_WAVREL_WAVREL_H_ */
