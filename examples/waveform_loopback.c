/* Plays a sine on analog output 0 of the first module whose outputs are wired to its
   inputs (a simulated 8140 to 815F: output k drives scanning input k) while a continuous
   acquisition records input 0, and writes the recording to a CSV file: the time of each
   sample in seconds and the volts of input 0.  The sine is stepped with immediate outputs
   (DACDirect) at a steady rate set by this program: STEPS_PER_PERIOD codes a period, one
   every STEP_MS milliseconds, from -8 to +8 V in the -10 to +10 V range.
   Then, when a stream module is attached (4001, 4002), streams the same sine, the same
   steps at the same rate, on its output 0: the module's own clock paces the steps, and the
   program counts the samples the module reports played.
   Usage: waveform_loopback SECONDS FILE.csv
   Prints the number of steps played, the samples recorded and the span input 0 showed;
   then the samples streamed and played. */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200112L /* nanosleep */
#endif
#include <korix.h>

#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
static void SleepMs(unsigned ms) {
    Sleep(ms);
}
#else
#include <time.h>
static void SleepMs(unsigned ms) {
    const struct timespec t = {0, (long)ms * 1000 * 1000};
    nanosleep(&t, NULL);
}
#endif

#define SAMPLE_HZ 10000.0
#define BUFFER_BYTES 4096 /* a multiple of 512: 2048 samples */
#define STEPS_PER_PERIOD 100
#define STEP_MS 5
#define AMPLITUDE_VOLTS 8.0
#define PI 3.14159265358979323846

/* What the callback, which runs on the library's delivery thread, shares with main. */
static FILE* csv;
static uint64_t samplesWanted;
static uint64_t samplesWritten; /* only the callback touches these three */
static double lowest = 1e9, highest = -1e9;
static atomic_int recorded; /* all the samples wanted are written */
static atomic_int finished;

/* Both ranges are -10 to +10 V: ADC range code 1, board range 3. */
static double InputVolts(uint16_t count) {
    return (double)count * 20.0 / 65536.0 - 10.0;
}
static uint16_t OutputCode(double volts) {
    const double code = floor((volts + 10.0) * 32768.0 / 10.0 + 0.5);
    return (uint16_t)(code < 0 ? 0 : code > 65535 ? 65535 : code);
}

/* Each buffer holds whole samples of input 0 (buffers are an even number of bytes). */
static void KORIX_VBCC OnBuffer(uint8_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context) {
    (void)Context;
    if (Flags & 2) {
        atomic_store(&finished, 1);
        return;
    }
    for (uint32_t i = 0; i + 1 < BufSize && samplesWritten < samplesWanted; i += 2) {
        const double v = InputVolts((uint16_t)(pBuf[i] | pBuf[i + 1] << 8));
        if (v < lowest) lowest = v;
        if (v > highest) highest = v;
        fprintf(csv, "%.6f,%.4f\n", (double)samplesWritten / SAMPLE_HZ, v);
        if (++samplesWritten == samplesWanted) atomic_store(&recorded, 1);
    }
}

/* The first module whose product ID lies in first .. last, or -1. */
static int FindModule(uint32_t first, uint32_t last, uint32_t* pid) {
    const uint32_t mask = GetDevices();
    for (uint32_t slot = 0; slot < KORIX_MAX_DEVICES; ++slot) {
        if (!(mask >> slot & 1) || QueryDeviceInfo(slot, pid, NULL, NULL, NULL, NULL) != 0)
            continue;
        if (*pid >= first && *pid <= last) return (int)slot;
    }
    return -1;
}

/* Steps the sine on output 0 of `slot` until `seconds` of input 0 are recorded. */
static int ImmediateLoopback(uint32_t slot, double seconds) {
    uint8_t ranges[16] = {1}; /* channel group 0 at -10 to +10 V */
    uint32_t r = DACSetBoardRange(slot, 3);
    if (r == KORIX_SUCCESS) r = ADC_RangeAll(slot, ranges, 0);
    if (r == KORIX_SUCCESS) r = ADC_SetScanLimits(slot, 0, 0);
    if (r == KORIX_SUCCESS) r = ADC_SetOversample(slot, 0);
    if (r == KORIX_SUCCESS) r = DACDirect(slot, 0, OutputCode(0.0));
    if (r != KORIX_SUCCESS) {
        printf("setting up slot %u failed: error %u\n", slot, r);
        return 1;
    }
    samplesWanted = (uint64_t)(seconds * SAMPLE_HZ);
    double hz = SAMPLE_HZ;
    r = ADC_BulkContinuousCallbackStartClocked(slot, BUFFER_BYTES, 8, 0, OnBuffer, &hz);
    if (r != KORIX_SUCCESS) {
        printf("starting the acquisition failed: error %u\n", r);
        return 1;
    }
    unsigned step = 0;
    for (; !atomic_load(&recorded) && !atomic_load(&finished) && r == KORIX_SUCCESS; ++step) {
        const double volts = AMPLITUDE_VOLTS * sin(2 * PI * step / STEPS_PER_PERIOD);
        r = DACDirect(slot, 0, OutputCode(volts));
        SleepMs(STEP_MS);
    }
    uint32_t status = 0;
    ADC_BulkContinuousEnd(slot, &status);
    if (r != KORIX_SUCCESS) {
        printf("output failed at step %u: error %u\n", step, r);
        return 1;
    }
    printf("played %u steps of %d per period, one every %d ms\n", step, STEPS_PER_PERIOD, STEP_MS);
    printf("recorded %llu samples of input 0 at %.0f Hz\n", (unsigned long long)samplesWritten, hz);
    printf("input 0 spans %+.1f to %+.1f V\n", lowest, highest);
    return 0;
}

/* A stream module's outputs take 12-bit codes over their range: -10 to +10 V here. */
static uint16_t StreamCode(double volts) {
    const double code = floor((volts + 10.0) * 4096.0 / 20.0 + 0.5);
    return (uint16_t)(code < 0 ? 0 : code > 4095 ? 4095 : code);
}

/* The samples the stream of a stream module has played: its stream status word (request
   0xB4, 4 bytes, low byte first), or -1 when it cannot be read. */
static long long SamplesPlayed(uint32_t slot) {
    uint8_t status[4] = {0};
    uint32_t size = sizeof status;
    if (GenericVendorRead(slot, 0xB4, 0, 0, &size, status) != KORIX_SUCCESS) return -1;
    return (long long)((uint32_t)status[0] | (uint32_t)status[1] << 8 | (uint32_t)status[2] << 16 |
                       (uint32_t)status[3] << 24);
}

/* Streams `seconds` of the sine on output 0 of the stream module in `slot`, one sample a
   point, at the immediate half's step rate, and waits until the module has played it. */
#define STREAM_HZ (1000.0 / STEP_MS)
#define FRAME_POINTS 64
static int StreamedSine(uint32_t slot, double seconds) {
    double hz = STREAM_HZ;
    uint32_t r = DACOutputOpen(slot, &hz);
    if (r == KORIX_SUCCESS) r = DACOutputSetCount(slot, 1);
    /* A stream this short never primes the module's buffer: start output at once. */
    if (r == KORIX_SUCCESS) r = DACOutputStart(slot);
    if (r != KORIX_SUCCESS) {
        printf("opening the stream of slot %u failed: error %u\n", slot, r);
        if (r != KORIX_ERROR_BUSY) DACOutputClose(slot);
        return 1;
    }
    const uint32_t total = (uint32_t)(seconds * hz);
    uint16_t frame[FRAME_POINTS];
    uint32_t queued = 0;
    while (queued < total && r == KORIX_SUCCESS) {
        const uint32_t n = total - queued < FRAME_POINTS ? total - queued : FRAME_POINTS;
        for (uint32_t i = 0; i < n; ++i)
            frame[i] = StreamCode(AMPLITUDE_VOLTS * sin(2 * PI * (queued + i) / STEPS_PER_PERIOD));
        r = DACOutputFrame(slot, n, frame);
        if (r == KORIX_ERROR_NOT_READY) { /* the host queue is full: the module plays on */
            SleepMs(STEP_MS);
            r = KORIX_SUCCESS;
        } else if (r == KORIX_SUCCESS) {
            queued += n;
        }
    }
    /* The close marks the end and returns once the module has every sample. */
    const uint32_t closed = DACOutputClose(slot);
    if (r == KORIX_SUCCESS) r = closed;
    if (r != KORIX_SUCCESS) {
        printf("streaming failed after %u samples: error %u\n", queued, r);
        return 1;
    }
    /* The module plays on at its clock: wait until it has played them all, or until it
       plays no more for a second. */
    long long played = SamplesPlayed(slot);
    for (int idle = 0; played >= 0 && played < (long long)total && idle < 1000 / STEP_MS;) {
        SleepMs(STEP_MS);
        const long long now = SamplesPlayed(slot);
        idle = now == played ? idle + 1 : 0;
        played = now;
    }
    printf("streamed %u samples at %.0f Hz; the module played %lld\n", queued, hz, played);
    return played == (long long)total ? 0 : 1;
}

static const char usage[] =
    "usage: waveform_loopback SECONDS FILE.csv\n"
    "Plays a sine of +-8 V on output 0 of the first module whose outputs drive its\n"
    "inputs while a continuous acquisition records input 0 into FILE.csv; then, when a\n"
    "stream module (4001, 4002) is attached, streams the same sine on its output 0 and\n"
    "counts the samples it played.\n"
    "Without hardware: KORIX_SIMULATE=8140,4001 waveform_loopback 1 loopback.csv\n";

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc < 3 || atof(argv[1]) <= 0) {
        printf("usage: waveform_loopback SECONDS FILE.csv\n");
        return 2;
    }
    uint32_t pid = 0;
    const int slot = FindModule(0x8140, 0x815F, &pid);
    if (slot < 0) {
        printf("no module with outputs wired to inputs (8140 to 815F) found\n");
        return 1;
    }
    printf("module %04X in slot %d: output 0 drives input 0\n", pid, slot);
    csv = fopen(argv[2], "w");
    if (!csv) {
        printf("cannot write %s\n", argv[2]);
        return 1;
    }
    fprintf(csv, "seconds,in0\n");
    int result = ImmediateLoopback((uint32_t)slot, atof(argv[1]));
    fclose(csv);
    if (result == 0) printf("wrote %s\n", argv[2]);
    const int streamSlot = FindModule(0x4001, 0x4002, &pid);
    if (result == 0 && streamSlot >= 0) {
        printf("module %04X in slot %d streams the sine on output 0\n", pid, streamSlot);
        result = StreamedSine((uint32_t)streamSlot, atof(argv[1]));
    }
    return result;
}
