/* Export marker and status numbers of the zarvo platform layer, shared by the codec plug-ins and
 * the script runtime framework. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_TYPES_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_TYPES_H_

/* The libraries build with -fvisibility=hidden; this marks what they export. */
#define ZARVO_API __attribute__((visibility("default")))

/* Status numbers (0 is success). */
#define ZARVO_SUCCESS 0
#define ZARVO_ERROR_OUT_OF_MEMORY 10101
#define ZARVO_ERROR_INVALID_PARAM 10106    /* bad argument */
#define ZARVO_ERROR_INVALID_HANDLE 10108   /* missing handle or empty input */
#define ZARVO_ERROR_INVALID_DATA 10109     /* frame coding produced no output */
#define ZARVO_ERROR_NOT_INIT 10111         /* missing handle at release */
#define ZARVO_ERROR_NULL_HANDLE 10112      /* no place for a new handle */
#define ZARVO_ERROR_NO_ENOUGH_BUFFER 10117 /* allocation failure */
#define ZARVO_ERROR_CREATE_HANDLE 10129    /* initialisation failure */

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_TYPES_H_ */
