/* Export marker and status numbers of the zarvo platform layer, shared by the codec plug-ins and
 * the script runtime framework. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_TYPES_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_TYPES_H_

/* The libraries build with -fvisibility=hidden; this marks what they export. */
#define ZARVO_API __attribute__((visibility("default")))

/* Status numbers (0 is success). */
#define ZARVO_SUCCESS 0
#define ZARVO_ERROR_OUT_OF_MEMORY 10101
#define ZARVO_ERROR_NOT_SUPPORTED 10103
#define ZARVO_ERROR_INVALID_PARA 10106 /* bad argument */
#define ZARVO_ERROR_INVALID_PARAM ZARVO_ERROR_INVALID_PARA
#define ZARVO_ERROR_INVALID_PARA_VALUE 10107 /* bad argument value or unknown engine name */
#define ZARVO_ERROR_INVALID_HANDLE 10108     /* missing handle or empty input */
#define ZARVO_ERROR_INVALID_DATA 10109       /* frame coding produced no output */
#define ZARVO_ERROR_NOT_INIT 10111           /* missing handle at release */
#define ZARVO_ERROR_NULL_HANDLE 10112        /* no place for a new handle */
#define ZARVO_ERROR_NO_ENGINE_ROOM 10113     /* no engine thread has room */
#define ZARVO_ERROR_NOT_FOUND 10116
#define ZARVO_ERROR_NO_ENOUGH_BUFFER 10117 /* allocation failure */
#define ZARVO_ERROR_ALREADY_EXIST 10121
#define ZARVO_ERROR_CREATE_HANDLE 10129 /* initialisation failure */
#define ZARVO_ERROR_INVALID_STATE 10132 /* operation not allowed in the current state */
#define ZARVO_ERROR_ENGINE_NOT_ACTIVE 10133
#define ZARVO_ERROR_NET_CONNECTSOCK 10202
#define ZARVO_ERROR_NET_SENDSOCK 10204
#define ZARVO_ERROR_NET_RECVSOCK 10205
#define ZARVO_ERROR_NET_DNS 10214
#define ZARVO_ERROR_MODULE_NOT_FOUND 16001

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_TYPES_H_ */
