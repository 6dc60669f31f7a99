/*
 * talmor.h - public interface of the TALMOR library for NORVEX PCI and PCI Express cards.
 *
 * When the library is loaded it finds the cards through the maker's PCI driver and
 * numbers the cards it knows from 0, in the order the system lists them; that board
 * index (iBoard, 64-bit) is the first argument of every function.  The board table is
 * not refreshed until the library is loaded again.
 *
 * Every function returns a 32-bit Windows error number (0 = success) unless its
 * description says otherwise.  Library-wide codes:
 *
 *     0     success
 *     12    PIO_QueryBARBase without a writable output pointer
 *     13    a value the card cannot take (rate divisor, DAC count or voltage)
 *     21    not ready: DAC_OutputV on a channel whose range was never set, or no
 *           stream exists on the sequencer
 *     30    the card delivered fewer samples (or bytes) than asked for
 *     31    a driver request failed and the system reported no error
 *     38    no filled chunk is queued (ADC_PollData, ADC_ClearData)
 *     50    not supported
 *     66    the card does not support the operation (its register layout)
 *     67    the board-list registry key is missing
 *     87    an argument out of range (BAR number, range code or range name)
 *     170   busy: a stream runs on the sequencer
 *     487   a required pointer is null or the caller's buffer cannot be read or written
 *     997   a DMA transfer is pending on the caller's overlapped structure
 *     998   PIO_GetDeviceHandle with an output pointer that cannot be written
 *     1349  the card's register map is not one the operation knows
 *     1359  internal failure caught at the library boundary
 *     1413  invalid board index, sequencer, channel or channel count
 *     1426  unknown callback type
 *     1427  the stream delivers to a callback: there is no queue to poll or clear
 *
 * Any other error of a failed driver request is passed through unchanged.
 *
 * Every function is exported under its plain name, an underscore twin (the same entry
 * point) and a "VB" wrapper.  On 32-bit Windows the plain and underscore names use
 * __cdecl and the VB names __stdcall.
 */
#ifndef TALMOR_H
#define TALMOR_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define TALMOR_CC __cdecl
#define TALMOR_VBCC __stdcall
#else
#define TALMOR_CC
#define TALMOR_VBCC
#endif

#if defined(TALMOR_BUILDING)
#if defined(_WIN32)
#define TALMOR_API
#else
#define TALMOR_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32) && !defined(TALMOR_STATIC)
#define TALMOR_API __declspec(dllimport)
#else
#define TALMOR_API
#endif

/* A UTF-16 code unit, as the wide board-name function takes it. */
#if defined(_WIN32)
typedef wchar_t TALMOR_WCHAR;
#else
typedef uint16_t TALMOR_WCHAR;
#endif

/* A handle as the system hands it out (the driver interface's file handle). */
typedef void* TALMOR_HANDLE;

/*
 * The system's OVERLAPPED, for the DMA transfers that complete later.  On Windows it is
 * OVERLAPPED itself.  Elsewhere it has the same fields: Internal holds 0x103 while the
 * transfer is pending and 0 (or an error status) once it ended, InternalHigh the number
 * of bytes moved; hEvent may be null (then read Internal atomically to see the end).
 */
#if defined(_WIN32)
typedef struct _OVERLAPPED TALMOR_OVERLAPPED;
#else
typedef struct TALMOR_OVERLAPPED {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    uint32_t Offset;
    uint32_t OffsetHigh;
    TALMOR_HANDLE hEvent;
} TALMOR_OVERLAPPED;
#endif

/*
 * ADC stream callbacks (ADC_SetCallback).  They run on a thread of the library, one
 * chunk at a time and in order; the arrays are the library's and valid only during the
 * call.  Per sample: pDataRaw the raw sample, pData its count (bits 0-15) or its value in
 * volts (NaN when it has none), pStatus its bits 16-31, pTimestamp 0.  On 32-bit Windows
 * they use __stdcall.
 */
#if defined(_WIN32) && !defined(_WIN64)
#define TALMOR_CALLBACK __stdcall
#else
#define TALMOR_CALLBACK
#endif
typedef void(TALMOR_CALLBACK* TPCallbackProcSRaw)(uint64_t iBoard, uint32_t iSequencer,
                                                  uint32_t DataCt, uint32_t* pDataRaw);
typedef void(TALMOR_CALLBACK* TPCallbackProcSCounts)(uint64_t iBoard, uint32_t iSequencer,
                                                     uint32_t DataCt, uint16_t* pData,
                                                     uint16_t* pStatus, uint16_t* pTimestamp);
typedef void(TALMOR_CALLBACK* TPCallbackProcSV)(uint64_t iBoard, uint32_t iSequencer,
                                                uint32_t DataCt, double* pData, uint16_t* pStatus,
                                                uint16_t* pTimestamp);
/* What ADC_SetCallback takes: one of the three, cast to this type. */
typedef void(TALMOR_CALLBACK* TALMOR_PCALLBACK)(void);
/* Callback types: their four bytes in memory spell the name. */
#define TALMOR_CALLBACK_RAW 0x00776152u    /* "Raw\0": TPCallbackProcSRaw */
#define TALMOR_CALLBACK_COUNTS 0x6E756F43u /* "Coun": TPCallbackProcSCounts */
#define TALMOR_CALLBACK_VOLTS 0x746C6F56u  /* "Volt": TPCallbackProcSV */
#define TALMOR_CALLBACK_NONE 0xFFFFFFFFu

/* Returned by PIO_In8/16/32 when the read failed; the thread's last error tells why. */
#define TALMOR_READ_FAILED 0xAA55AA55u

/* Channel argument: every channel (ADC_SetRange1, ADC_SetChannelCount, DAC functions). */
#define TALMOR_ALL_CHANNELS 0xFFFFFFFFu
/* Range argument: keep the range the channel has. */
#define TALMOR_KEEP_RANGE 0xFFFFFFFFu

/*
 * Analog input ranges (codes; the four-byte range name of each is accepted too):
 *     0  +-24.576 V (0x3231E142)     1  +-10.24 V (0x3530E142)    2  +-5.12 V (0xBD32E142)
 *     3  +-2.56 V (0xBC31E142)       4  +-1.28 V (0x3835E142)     5  +-0.64 V (0x3331E142)
 *     7  +-20.48 V (0x3031E142)
 * A raw sample: bits 0-15 the signed count, bits 16-18 the range code, bit 31 set when
 * the sample has no value; volts = count * (full scale / 32768).
 */
#define TALMOR_NO_DATA 0x80000000u

/*
 * Analog output ranges (codes; the four-byte range name of each is accepted too):
 *     0  0 to 5 V (0x35303055, "U005")      1  0 to 10 V (0x30313055, "U010")
 *     2  -5 to +5 V (0x3530E142)            3  -10 to +10 V (0x3031E142)
 *     4  -2.5 to +2.5 V (0xBD32E142)
 * A count is 0 to 65535 over the span; bipolar ranges put 0 V at 32768.
 */

/* Result codes used throughout the library. */
#define TALMOR_SUCCESS 0u
#define TALMOR_ERROR_INVALID_ACCESS 12u
#define TALMOR_ERROR_INVALID_DATA 13u
#define TALMOR_ERROR_NOT_READY 21u
#define TALMOR_ERROR_READ_FAULT 30u
#define TALMOR_ERROR_GEN_FAILURE 31u
#define TALMOR_ERROR_HANDLE_EOF 38u
#define TALMOR_ERROR_NOT_SUPPORTED 50u
#define TALMOR_ERROR_BAD_DEV_TYPE 66u
#define TALMOR_ERROR_BAD_NET_NAME 67u
#define TALMOR_ERROR_INVALID_PARAMETER 87u
#define TALMOR_ERROR_BUSY 170u
#define TALMOR_ERROR_INVALID_ADDRESS 487u
#define TALMOR_ERROR_IO_PENDING 997u
#define TALMOR_ERROR_NOACCESS 998u
#define TALMOR_ERROR_BAD_TOKEN_TYPE 1349u
#define TALMOR_ERROR_INTERNAL_ERROR 1359u
#define TALMOR_ERROR_INVALID_INDEX 1413u
#define TALMOR_ERROR_INVALID_HOOK_FILTER 1426u
#define TALMOR_ERROR_INVALID_FILTER_PROC 1427u

#include "talmor_functions.h"

#endif /* TALMOR_H */
