/*
 * korix.h - public interface of the KORIX library for NORVEX USB modules.
 *
 * Every function returns a 32-bit Windows error number (0 = success) unless its
 * description says it returns a device index or a bit mask.  The KORIX_ERROR_ constants
 * below are every code the library gives of its own, each with when it gives it; any
 * other system error of a failed transfer, or of a calibration file on disk, is passed
 * through unchanged.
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

/* Result codes: every code the library gives of its own, and when. */
/* Success. */
#define KORIX_SUCCESS 0u
/* No module (siFirst / siOnly found none, or the slot is empty); no bulk acquisition or
 * pulse-width measurement was started to poll, abort, stop or collect; no analog output
 * stream is open (the DACOutput functions). */
#define KORIX_ERROR_FILE_NOT_FOUND 2u
/* Busy: an analog acquisition runs on the module, or an analog output stream is open or
 * closing. */
#define KORIX_ERROR_BUSY 4u
/* KORIX_CloseDevice on a slot that holds nothing. */
#define KORIX_ERROR_INVALID_HANDLE 6u
/* No memory for an acquisition's transfer buffer. */
#define KORIX_ERROR_NOT_ENOUGH_MEMORY 8u
/* A value the module cannot take: a frequency no counter divisors give, a range code above
 * 7, a configuration block whose scan channels run backwards or past the module's, or
 * calibration references too far from their ideal readings. */
#define KORIX_ERROR_INVALID_DATA 13u
/* No memory for a host table (an analog output calibration file being read); an analog
 * output frame, memory load or output count above its limit. */
#define KORIX_ERROR_OUTOFMEMORY 14u
/* A fast scan used before its initialisation; more than 32 analog output blocks wait to be
 * sent (DACOutputFrame: try again once some have gone). */
#define KORIX_ERROR_NOT_READY 21u
/* A length past the end of an area (custom EEPROM, flash, defaults table) or longer than a
 * control transfer carries; a lookup pattern longer than 256 bytes. */
#define KORIX_ERROR_BAD_LENGTH 24u
/* An address or sector beyond an area (custom EEPROM, flash). */
#define KORIX_ERROR_SEEK 25u
/* The module kept refusing the bytes of a calibration table; a module took none of the
 * bytes of an analog output stream's bulk write. */
#define KORIX_ERROR_WRITE_FAULT 29u
/* The module answered with fewer bytes than asked for (the device descriptor at opening,
 * the configuration block, the immediate inputs). */
#define KORIX_ERROR_READ_FAULT 30u
/* A transfer failed and the system reported no error. */
#define KORIX_ERROR_GEN_FAILURE 31u
/* No continuous acquisition runs on the module (ending or querying one); a calibration
 * file shorter than a table, or a save file that took fewer bytes; a fast scan that ended
 * before all its samples came. */
#define KORIX_ERROR_HANDLE_EOF 38u
/* Not supported by this module, transport or library (also: the module lacks the newer
 * firmware). */
#define KORIX_ERROR_NOT_SUPPORTED 50u
/* siOnly while several modules are attached; several modules match a lookup. */
#define KORIX_ERROR_DUP_NAME 52u
/* An argument out of range. */
#define KORIX_ERROR_INVALID_PARAMETER 87u
/* A caller's buffer is too small (its size is reported back). */
#define KORIX_ERROR_INSUFFICIENT_BUFFER 122u
/* A calibration name that starts with ':' but is none of the special names. */
#define KORIX_ERROR_MOD_NOT_FOUND 126u
/* DACOutputStart while output has been started already. */
#define KORIX_ERROR_ALREADY_EXISTS 183u
/* A watchdog number other than 0 (WDG_Pet). */
#define KORIX_ERROR_INVALID_FLAG_NUMBER 186u
/* A digital line or port, or a counter block, counter, mode or gate, beyond the module's. */
#define KORIX_ERROR_INVALID_ADDRESS 487u
/* An acquisition was aborted (ADC_BulkAbort). */
#define KORIX_ERROR_OPERATION_ABORTED 995u
/* A caller's buffer could not be read or written; nothing was sent. */
#define KORIX_ERROR_NOACCESS 998u
/* No new measurement since the last one was collected (CTR_GetPulseWidthMeasurement). */
#define KORIX_ERROR_NO_DATA_DETECTED 1104u
/* The module lacks the capability the function needs. */
#define KORIX_ERROR_NO_CAPABILITY 1349u
/* Internal failure caught at the library boundary. */
#define KORIX_ERROR_INTERNAL_ERROR 1359u
/* Invalid device index, channel or reference index. */
#define KORIX_ERROR_INVALID_INDEX 1413u
/* A triggered analog scan timed out and was started by software; no complete scan came
 * within the time (ADC_ReadData); a fast scan did not end in time. */
#define KORIX_ERROR_TIMEOUT 1460u
/* The module was removed. */
#define KORIX_ERROR_DEVICE_REMOVED 1617u
/* An acquisition buffer or ring size the module cannot stream into. */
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
