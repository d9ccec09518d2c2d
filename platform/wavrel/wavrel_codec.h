/* The entry points that the audio-coding dispatcher resolves by name in a codec library, as C
 * function types. A codec library exports them with C linkage; the dispatcher never calls
 * anything else in it.
 *
 * Conventions of both sets: every function returns 0 on success; handles are opaque and written
 * through the first argument of the init functions; the caller owns every input and output
 * buffer; output counts are in bytes. One handle is used by one thread at a time.
 *
 * "ombrel" (transform codec): PCM frames of 640 bytes code into frames of 40 bytes. The encoder
 * codes the whole 640-byte frames of its input and ignores the rest; the decoder decodes the
 * whole 40-byte frames and ignores the rest. Its frame counts are 16-bit, so the dispatcher
 * hands over at most 1024 frames per call. It never modifies its input.
 *
 * "tessik" (sub-band codec): PCM blocks of 256 bytes code into frames of TessikGetFrameLen()
 * bytes. The decoder unscrambles its input in place, so the dispatcher hands it a copy. */
#ifndef PLATFORM_WAVREL_WAVREL_CODEC_H_
#define PLATFORM_WAVREL_WAVREL_CODEC_H_

#ifdef __cplusplus
extern "C" {
#endif

/* LibOmbrelEncodeInit / LibOmbrelDecodeInit (where to store the handle, bit rate in bit/s,
 * bandwidth in Hz). */
typedef int (*LibOmbrelInitFn)(void** coding_handle, long bit_rate, short bandwidth);
/* LibOmbrelEncoder / LibOmbrelDecoder (handle, input, input bytes, output, output bytes written;
 * the output must have room for every whole frame of the input). */
typedef int (*LibOmbrelCodeFn)(void* coding_handle, const void* in, unsigned int in_size, void* out,
                               unsigned int* out_size);
typedef int (*LibOmbrelFiniFn)(void* coding_handle); /* LibOmbrelFini */

/* TessikEncodeInit (where to store the handle, unused int). */
typedef int (*TessikEncodeInitFn)(void** coding_handle, int unused);
/* TessikDecodeInit (where to store the handle, unused short). */
typedef int (*TessikDecodeInitFn)(void** coding_handle, short unused);
/* TessikEncode (handle, PCM, bytes, output, output bytes written). */
typedef int (*TessikEncodeFn)(void* coding_handle, const void* in, unsigned int in_size, void* out,
                              int* out_size);
/* TessikDecode (handle, coded bytes modified in place, bytes, PCM output, bytes written). */
typedef int (*TessikDecodeFn)(void* coding_handle, void* in, unsigned int in_size, void* out,
                              int* out_size);
typedef int (*TessikFiniFn)(void* coding_handle); /* TessikFini */
typedef int (*TessikFrameLenFn)(void);            /* TessikGetFrameLen, TessikDetectFrameLen */

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_WAVREL_WAVREL_CODEC_H_ */
