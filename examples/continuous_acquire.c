/* Acquires the first analog inputs of the first module with a scanning ADC continuously,
   paced by the module's counters, and writes them to a CSV file: the time of each scan in
   seconds, then one column of volts per channel (-10 to +10 V).  Prints the buffers
   received and the samples per second as it goes.
   Usage: continuous_acquire SECONDS FILE.csv [SAMPLE_HZ [CHANNELS]]
   (defaults: 100000 samples per second over all channels, 8 channels) */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200112L /* clock_gettime, nanosleep */
#endif
#include <korix.h>

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
static double Seconds(void) {
    return (double)GetTickCount64() / 1000.0;
}
static void Pause(void) {
    Sleep(50);
}
#else
#include <time.h>
static double Seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}
static void Pause(void) {
    const struct timespec t = {0, 50 * 1000 * 1000};
    nanosleep(&t, NULL);
}
#endif

#define MAX_CHANNELS 16
#define BUFFER_BYTES 8192 /* a multiple of 512: 4096 samples */

/* What the callback, which runs on the library's delivery thread, shares with main. */
static FILE* csv;
static uint32_t channels;
/* Set before the start from the rate asked and again from the rate the module gives; the
   callback may already run in between, so both are atomic. */
static _Atomic double scanSeconds;   /* time between two scans */
static _Atomic uint64_t scansWanted; /* the callback writes this many scans, then ignores data */
static uint64_t scansWritten;        /* only the callback touches these two */
static uint16_t partial[MAX_CHANNELS];
static uint32_t partialCount; /* samples of a scan that a buffer left unfinished */
static uint8_t oddByte;
static int haveOddByte; /* a buffer that ended inside a sample */
static atomic_uint buffersReceived;
static atomic_uint buffersAdded; /* buffers the library added because the pool ran dry */
static atomic_ullong samplesReceived;
static atomic_int finished; /* the last call (no data, flags 2) came */

/* Range code 1: -10 V at count 0, +10 V at 65536. */
static double Volts(uint16_t count) {
    return (double)count * 20.0 / 65536.0 - 10.0;
}

static void TakeSample(uint16_t sample) {
    partial[partialCount++] = sample;
    if (partialCount < channels) return;
    partialCount = 0;
    if (scansWritten >= atomic_load(&scansWanted)) return;
    fprintf(csv, "%.6f", (double)scansWritten * atomic_load(&scanSeconds));
    for (uint32_t ch = 0; ch < channels; ++ch)
        fprintf(csv, ",%.4f", Volts(partial[ch]));
    fputc('\n', csv);
    ++scansWritten;
}

/* Called by the library with each buffer in the order the module filled them.  The data
   are the module's 16-bit little-endian samples, channel 0 to channels - 1 in turn. */
static void KORIX_VBCC OnBuffer(uint8_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context) {
    (void)Context;
    if (Flags & 2) { /* delivery has ended */
        atomic_store(&finished, 1);
        return;
    }
    if (Flags & 4) atomic_fetch_add(&buffersAdded, 1u);
    uint32_t i = 0;
    if (haveOddByte && BufSize > 0) {
        TakeSample((uint16_t)(oddByte | pBuf[0] << 8));
        haveOddByte = 0;
        i = 1;
    }
    for (; i + 1 < BufSize; i += 2)
        TakeSample((uint16_t)(pBuf[i] | pBuf[i + 1] << 8));
    if (i < BufSize) {
        oddByte = pBuf[i];
        haveOddByte = 1;
    }
    atomic_fetch_add(&buffersReceived, 1u);
    atomic_fetch_add(&samplesReceived, (unsigned long long)(BufSize / 2));
}

static const char usage[] =
    "usage: continuous_acquire SECONDS FILE.csv [SAMPLE_HZ [CHANNELS]]\n"
    "Acquires the first CHANNELS analog inputs (default 8) of the first module with a\n"
    "scanning ADC continuously at SAMPLE_HZ samples a second over all channels (default\n"
    "100000), in -10 to +10 V, into FILE.csv: the time of each scan, then its volts.\n"
    "Without hardware: KORIX_SIMULATE=8040 continuous_acquire 0.1 signals.csv\n";

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc < 3) {
        printf("usage: continuous_acquire SECONDS FILE.csv [SAMPLE_HZ [CHANNELS]]\n");
        return 2;
    }
    const double seconds = atof(argv[1]);
    double hz = argc > 3 ? atof(argv[3]) : 100000.0;
    channels = argc > 4 ? (uint32_t)atoi(argv[4]) : 8;
    if (seconds <= 0 || hz <= 0 || channels < 1 || channels > MAX_CHANNELS) {
        printf("SECONDS and SAMPLE_HZ must be above 0, CHANNELS 1 to %d\n", MAX_CHANNELS);
        return 2;
    }

    const uint32_t mask = GetDevices();
    uint32_t slot = 0, blockSize = 0;
    for (; slot < KORIX_MAX_DEVICES; ++slot) {
        /* A room of 0 asks for the length of the ADC configuration block: 20 or more bytes
           on modules with a scanning ADC. */
        blockSize = 0;
        if ((mask >> slot & 1) &&
            ADC_GetConfig(slot, NULL, &blockSize) == KORIX_ERROR_INSUFFICIENT_BUFFER &&
            blockSize >= 20)
            break;
    }
    if (slot == KORIX_MAX_DEVICES) {
        printf("no module with a scanning ADC found\n");
        return 1;
    }
    uint32_t pid = 0;
    QueryDeviceInfo(slot, &pid, NULL, NULL, NULL, NULL);

    /* Every channel group in -10 to +10 V (range code 1), channels 0 to channels - 1, one
       sample of each per scan. */
    uint8_t ranges[16];
    for (int i = 0; i < 16; ++i)
        ranges[i] = 1;
    uint32_t r = ADC_RangeAll(slot, ranges, 0);
    if (r == KORIX_SUCCESS) r = ADC_SetScanLimits(slot, 0, channels - 1);
    if (r == KORIX_SUCCESS) r = ADC_SetOversample(slot, 0);
    if (r != KORIX_SUCCESS) {
        printf("configuring module %04X in slot %u failed: error %u\n", pid, slot, r);
        return 1;
    }

    csv = fopen(argv[2], "w");
    if (!csv) {
        printf("cannot write %s\n", argv[2]);
        return 1;
    }
    fprintf(csv, "seconds");
    for (uint32_t ch = 0; ch < channels; ++ch)
        fprintf(csv, ",ch%u", ch);
    fputc('\n', csv);

    /* The sample clock runs over all channels: a scan takes `channels` samples.  The
       module's counters give the nearest rate they can; the library writes it back. */
    const double asked = hz;
    atomic_store(&scanSeconds, channels / hz);
    atomic_store(&scansWanted, (uint64_t)(seconds * hz / channels + 0.5));
    r = ADC_BulkContinuousCallbackStartClocked(slot, BUFFER_BYTES, 8, 0, OnBuffer, &hz);
    if (r != KORIX_SUCCESS) {
        printf("starting the acquisition on module %04X failed: error %u\n", pid, r);
        fclose(csv);
        return 1;
    }
    atomic_store(&scanSeconds, channels / hz);
    atomic_store(&scansWanted, (uint64_t)(seconds * hz / channels + 0.5));
    printf("module %04X in slot %u: %u channels, asked %.3f Hz, sample clock %.3f Hz\n", pid, slot,
           channels, asked, hz);

    const double start = Seconds();
    double lastReport = start;
    while (atomic_load(&samplesReceived) < atomic_load(&scansWanted) * channels &&
           !atomic_load(&finished)) {
        Pause();
        const double now = Seconds();
        if (now - lastReport >= 0.25) {
            lastReport = now;
            const unsigned long long samples = atomic_load(&samplesReceived);
            printf("%u buffers, %llu samples, %.0f samples/s\n", atomic_load(&buffersReceived),
                   samples, (double)samples / (now - start));
        }
    }

    uint32_t ioStatus = 0;
    r = ADC_BulkContinuousEnd(slot, &ioStatus);
    /* The library has now delivered every buffer and made its last call. */
    fclose(csv);
    printf("%u buffers received (%u added to the pool), %llu samples\n",
           atomic_load(&buffersReceived), atomic_load(&buffersAdded),
           (unsigned long long)atomic_load(&samplesReceived));
    if (r != KORIX_SUCCESS || ioStatus != 0) {
        printf("acquisition ended with error %u (transfer status %u)\n", r, ioStatus);
        return 1;
    }
    printf("wrote %llu scans to %s\n", (unsigned long long)scansWritten, argv[2]);
    return scansWritten == atomic_load(&scansWanted) ? 0 : 1;
}
