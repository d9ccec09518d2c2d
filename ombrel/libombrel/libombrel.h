/* libombrel: 16 kHz mono speech coded by the 7 kHz MLT transform coder at 16000 bit/s, every
 * coded frame scrambled. The audio-coding dispatcher opens libombrel.so by name and resolves
 * these five functions; the library exports nothing else and runs nothing at load.
 *
 * One setting: bit rate 16000 with bandwidth 7000 (anything else: 10129). A frame is 320 samples
 * (640 bytes of machine-order 16-bit PCM) in, 40 coded bytes out. The encoder codes the whole
 * 640-byte frames of its input and ignores the rest; the decoder decodes the whole 40-byte frames
 * and ignores the rest; there is no carry-over between calls. The caller gives room for every
 * whole frame (40 bytes per 640 in, 640 bytes per 40 in). The input is never modified.
 *
 * A handle is an encoder or a decoder and codes one stream: consecutive calls continue it.
 * Coding allocates nothing. One thread at a time per handle; distinct handles are independent.
 *
 * Results: 0, or 10106 (a null pointer with input, or a decoded length past 32 bits; nothing
 * written), 10108 (no engine, or a handle of the other kind), 10109 (a frame coded to nothing),
 * 10111, 10112, 10117, 10129 as each function says. */
#ifndef OMBREL_LIBOMBREL_LIBOMBREL_H_
#define OMBREL_LIBOMBREL_LIBOMBREL_H_

#ifdef __cplusplus
extern "C" {
#endif

#define LIBOMBREL_API __attribute__((visibility("default")))

/* Writes a new encoder handle to *codingHandle (NULL first, and after any failure). 10112 when
 * codingHandle is NULL, 10129 for another setting, 10117 when memory runs out. */
LIBOMBREL_API int LibOmbrelEncodeInit(void** codingHandle, long w32BitRate, short w16Bandwidth);
/* The same for a decoder. */
LIBOMBREL_API int LibOmbrelDecodeInit(void** codingHandle, long w32BitRate, short w16Bandwidth);

/* Codes the whole frames of pInData[0..pInSize) into pOutData; *pOutSize = bytes written. */
LIBOMBREL_API int LibOmbrelEncoder(void* codingHandle, const void* pInData, unsigned int pInSize,
                                   void* pOutData, unsigned int* pOutSize);
/* Decodes the whole frames of pInData[0..pInSize) into pOutData; *pOutSize = bytes written. */
LIBOMBREL_API int LibOmbrelDecoder(void* codingHandle, const void* pInData, unsigned int pInSize,
                                   void* pOutData, unsigned int* pOutSize);

/* Releases the handle; 10111 (nothing freed) for NULL or a handle without engine. */
LIBOMBREL_API int LibOmbrelFini(void* codingHandle);

#ifdef __cplusplus
}
#endif

#endif /* OMBREL_LIBOMBREL_LIBOMBREL_H_ */
