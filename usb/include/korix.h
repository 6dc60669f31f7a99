/*
 * korix.h - public interface of the KORIX library for NORVEX USB modules.
 *
 * Every function returns a 32-bit Windows error number (0 = success) unless its
 * description says it returns a device index or a bit mask.  Library-wide codes:
 *
 *     0     success
 *     2     no module (siFirst / siOnly found none, or the slot is empty); no analog
 *           output stream open (the DACOutput functions)
 *     4     busy: an analog acquisition runs on the module, or an analog output
 *           stream is open or closing
 *     6     KORIX_CloseDevice on a slot that holds nothing
 *     8     no memory for an acquisition's transfer buffer
 *     14    an analog output frame, memory load or output count above its limit
 *     21    a fast scan used before its initialisation; more than 32 analog output
 *           blocks waiting to be sent (DACOutputFrame: try again once some have gone)
 *     29    a module took none of the bytes of a bulk write
 *     30    the module's device descriptor came back short at opening
 *     31    a transfer failed and the system reported no error
 *     38    no continuous acquisition runs on the module (ending or querying one)
 *     50    not supported by this module, transport or library
 *     52    siOnly while several modules are attached
 *     87    an argument out of range
 *     122   a caller's buffer is too small (its size is reported back)
 *     183   DACOutputStart while output has been started already
 *     487   a digital line or port number beyond the module's ports
 *     995   an acquisition was aborted (ADC_BulkAbort)
 *     998   a caller's buffer could not be read or written; nothing was sent
 *     1349  the module lacks the capability the function needs
 *     1359  internal failure caught at the library boundary
 *     1413  invalid device index, channel or reference index
 *     1460  a triggered analog scan timed out and was started by software; no
 *           complete scan came within the time (ADC_ReadData)
 *     1617  the module was removed
 *     1784  an acquisition buffer or ring size the module cannot stream into
 *
 * Any other system error of a failed transfer is passed through unchanged.
 *
 * Device indexes: 0..31 name a slot of the device table; KORIX_siFirst picks the
 * lowest attached slot, KORIX_siOnly the single attached one, KORIX_siReloadOnly
 * closes everything, rediscovers and then acts as KORIX_siOnly.
 *
 * Every function is exported under its plain name, an underscore twin (the same
 * entry point) and a "VB" wrapper, except where noted.  On 32-bit Windows the
 * plain and underscore names use __cdecl and the VB names __stdcall.
 */
#ifndef KORIX_H
#define KORIX_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KORIX_CC __cdecl
#define KORIX_VBCC __stdcall
#else
#define KORIX_CC
#define KORIX_VBCC
#endif

#if defined(KORIX_BUILDING)
#if defined(_WIN32)
#define KORIX_API
#else
#define KORIX_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32) && !defined(KORIX_STATIC)
#define KORIX_API __declspec(dllimport)
#else
#define KORIX_API
#endif

/* Special device indexes. */
#define KORIX_siFirst 0xFFFFFFFEu
#define KORIX_siOnly 0xFFFFFFFDu
#define KORIX_siReloadOnly 0xFFFFFFFCu
/* Returned by functions that return a device index, on failure. */
#define KORIX_INVALID_INDEX 0xFFFFFFFFu
/* Number of slots in the device table. */
#define KORIX_MAX_DEVICES 32u

/* Result codes used throughout the library. */
#define KORIX_SUCCESS 0u
#define KORIX_ERROR_FILE_NOT_FOUND 2u
#define KORIX_ERROR_BUSY 4u
#define KORIX_ERROR_INVALID_HANDLE 6u
#define KORIX_ERROR_NOT_ENOUGH_MEMORY 8u
#define KORIX_ERROR_INVALID_DATA 13u
#define KORIX_ERROR_OUTOFMEMORY 14u
#define KORIX_ERROR_NOT_READY 21u
#define KORIX_ERROR_BAD_LENGTH 24u
#define KORIX_ERROR_SEEK 25u
#define KORIX_ERROR_WRITE_FAULT 29u
#define KORIX_ERROR_READ_FAULT 30u
#define KORIX_ERROR_GEN_FAILURE 31u
#define KORIX_ERROR_HANDLE_EOF 38u
#define KORIX_ERROR_NOT_SUPPORTED 50u
#define KORIX_ERROR_DUP_NAME 52u
#define KORIX_ERROR_INVALID_PARAMETER 87u
#define KORIX_ERROR_INSUFFICIENT_BUFFER 122u
#define KORIX_ERROR_MOD_NOT_FOUND 126u
#define KORIX_ERROR_ALREADY_EXISTS 183u
#define KORIX_ERROR_OPERATION_ABORTED 995u
#define KORIX_ERROR_INVALID_ADDRESS 487u
#define KORIX_ERROR_NOACCESS 998u
#define KORIX_ERROR_NO_CAPABILITY 1349u
#define KORIX_ERROR_INTERNAL_ERROR 1359u
#define KORIX_ERROR_INVALID_INDEX 1413u
#define KORIX_ERROR_TIMEOUT 1460u
#define KORIX_ERROR_DEVICE_REMOVED 1617u
#define KORIX_ERROR_INVALID_USER_BUFFER 1784u

/* WinUSB pipe types, as GetPipes reports them in bits 8 and up. */
#define KORIX_PIPE_CONTROL 0u
#define KORIX_PIPE_ISOCHRONOUS 1u
#define KORIX_PIPE_BULK 2u
#define KORIX_PIPE_INTERRUPT 3u

/* A handle as the system hands it out (a file handle or a WinUSB interface handle). */
typedef void* KORIX_HANDLE;

/* The callback of a continuous acquisition (ADC_BulkContinuousCallbackStart), called on the
 * library's delivery thread with each filled buffer in the order the buffers were filled:
 *     (data, bytes, 0, Context)  a buffer of raw 16-bit little-endian samples;
 *     (data, bytes, 4, Context)  the same, the first data of a buffer the pool had to add
 *                                because the application had not yet handed all back;
 *     (NULL, 0, 2, Context)      the last call: delivery has ended.
 * The buffer belongs to the library and is valid only during the call.  On 32-bit Windows
 * the callback uses the standard convention (__stdcall), whatever form of the start
 * function was called. */
#define KORIX_CONT_FLAG_LAST 2u
#define KORIX_CONT_FLAG_NEW_BUFFER 4u
typedef void(KORIX_VBCC* PContCallback)(uint8_t* pBuf, uint32_t BufSize, uint32_t Flags,
                                        uint32_t Context);

#include "korix_functions.h"

#endif /* KORIX_H */
