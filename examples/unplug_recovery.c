/* A continuous acquisition that survives its module being unplugged and plugged in again:
   it acquires from the first module with a scanning ADC, and when the acquisition ends with
   the removal error it closes the slot, waits for the module (known by its serial number)
   to come back, configures it again and restarts.  At the end it reports the samples
   received and how many were lost while the module was away.
   Usage: unplug_recovery [SECONDS [SAMPLE_HZ]]   (defaults: 4 s, 10000 samples a second)
   Without hardware, rehearse the unplug with the simulation's events:
     KORIX_SIMULATE=8040 KORIX_SIMULATE_EVENTS=1=unplug:0,2=replug:0 unplug_recovery 3 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200112L /* clock_gettime, nanosleep */
#endif
#include <korix.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
static double Seconds(void) {
    return (double)GetTickCount64() / 1000.0;
}
static void Pause(void) {
    Sleep(20);
}
#else
#include <time.h>
static double Seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}
static void Pause(void) {
    const struct timespec t = {0, 20 * 1000 * 1000};
    nanosleep(&t, NULL);
}
#endif

#define BUFFER_BYTES 2048    /* a multiple of 512: 1024 samples */
#define RETURN_PATIENCE 30.0 /* seconds to wait for the module to come back */

/* What the callback, on the library's delivery thread, shares with main. */
static atomic_ullong samplesReceived;
static atomic_int ended; /* the acquisition's last call (no data, flags 2) came */

static void KORIX_VBCC OnBuffer(uint8_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context) {
    (void)pBuf;
    (void)Context;
    if (Flags & 2) {
        atomic_store(&ended, 1);
        return;
    }
    atomic_fetch_add(&samplesReceived, (unsigned long long)(BufSize / 2));
}

/* Finds the first module with a scanning ADC: its slot, or KORIX_MAX_DEVICES. */
static uint32_t FindScanningModule(void) {
    const uint32_t mask = GetDevices();
    for (uint32_t slot = 0; slot < KORIX_MAX_DEVICES; ++slot) {
        uint32_t blockSize = 0;
        if ((mask >> slot & 1) &&
            ADC_GetConfig(slot, NULL, &blockSize) == KORIX_ERROR_INSUFFICIENT_BUFFER &&
            blockSize >= 20)
            return slot;
    }
    return KORIX_MAX_DEVICES;
}

/* Configures channel 0 in -10 to +10 V and starts the acquisition at *hz (the rate the
   module gives is written back). */
static uint32_t Start(uint32_t slot, double* hz) {
    uint8_t ranges[16];
    for (int i = 0; i < 16; ++i)
        ranges[i] = 1;
    uint32_t r = ADC_RangeAll(slot, ranges, 0);
    if (r == KORIX_SUCCESS) r = ADC_SetScanLimits(slot, 0, 0);
    if (r == KORIX_SUCCESS) r = ADC_SetOversample(slot, 0);
    atomic_store(&ended, 0);
    if (r == KORIX_SUCCESS)
        r = ADC_BulkContinuousCallbackStartClocked(slot, BUFFER_BYTES, 16, 0, OnBuffer, hz);
    return r;
}

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        puts("usage: unplug_recovery [SECONDS [SAMPLE_HZ]]\n"
             "Acquires channel 0 of the first module with a scanning ADC for SECONDS (default\n"
             "4), at SAMPLE_HZ samples a second (default 10000), surviving an unplug and a\n"
             "replug of the module, and reports the samples lost while it was away.\n"
             "Without hardware:\n"
             "  KORIX_SIMULATE=8040 KORIX_SIMULATE_EVENTS=1=unplug:0,2=replug:0 unplug_recovery 3");
        return 0;
    }
    const double seconds = argc > 1 ? atof(argv[1]) : 4.0;
    const double askedHz = argc > 2 ? atof(argv[2]) : 10000.0;
    if (seconds <= 0 || askedHz <= 0) {
        printf("SECONDS and SAMPLE_HZ must be above 0\n");
        return 2;
    }

    uint32_t slot = FindScanningModule();
    if (slot == KORIX_MAX_DEVICES) {
        printf("no module with a scanning ADC found\n");
        return 1;
    }
    uint32_t pid = 0;
    uint64_t serial = 0;
    QueryDeviceInfo(slot, &pid, NULL, NULL, NULL, NULL);
    GetDeviceSerialNumber(slot, &serial);

    double hz = askedHz;
    uint32_t r = Start(slot, &hz);
    if (r != KORIX_SUCCESS) {
        printf("starting on module %04X in slot %u failed: error %u\n", pid, slot, r);
        return 1;
    }
    printf("module %04X (serial %016llX) in slot %u: acquiring at %.0f samples/s\n", pid,
           (unsigned long long)serial, slot, hz);
    fflush(stdout);

    const double start = Seconds();
    double away = 0; /* seconds without an acquisition running */
    unsigned recoveries = 0;
    while (Seconds() - start < seconds) {
        Pause();
        if (!atomic_load(&ended)) continue;

        /* The acquisition ended by itself: find out why. */
        uint32_t status = 0;
        const double lostAt = Seconds();
        r = ADC_BulkContinuousEnd(slot, &status);
        if (r == KORIX_SUCCESS) r = status;
        if (r != KORIX_ERROR_DEVICE_REMOVED) {
            printf("acquisition ended with error %u\n", r);
            return 1;
        }
        printf("acquisition ended at %.1f s: module removed (error %u) after %llu samples\n",
               lostAt - start, r, (unsigned long long)atomic_load(&samplesReceived));
        fflush(stdout);
        /* The removed module's slot stays taken until the application closes it. */
        KORIX_CloseDevice(slot);

        /* Wait for the same module to come back, wherever discovery puts it. */
        slot = KORIX_INVALID_INDEX;
        while (Seconds() - lostAt < RETURN_PATIENCE) {
            GetDevices();
            slot = GetDeviceBySerialNumber(serial);
            if (slot != KORIX_INVALID_INDEX) break;
            Pause();
        }
        if (slot == KORIX_INVALID_INDEX) {
            printf("the module did not come back within %.0f s\n", RETURN_PATIENCE);
            return 1;
        }
        hz = askedHz;
        r = Start(slot, &hz);
        if (r != KORIX_SUCCESS) {
            printf("restarting on slot %u failed: error %u\n", slot, r);
            return 1;
        }
        away += Seconds() - lostAt;
        ++recoveries;
        printf("module back in slot %u after %.1f s: acquisition restarted\n", slot,
               Seconds() - lostAt);
        fflush(stdout);
    }

    uint32_t status = 0;
    r = ADC_BulkContinuousEnd(slot, &status);
    const double ran = Seconds() - start;
    const unsigned long long received = atomic_load(&samplesReceived);
    /* What a module that never left would have given, against what came. */
    const double expected = ran * hz;
    const double lost = expected > (double)received ? expected - (double)received : 0.0;
    printf("ran %.1f s with %u recover%s: received %llu samples, lost about %.0f (%.1f s away)\n",
           ran, recoveries, recoveries == 1 ? "y" : "ies", received, lost, away);
    if (r != KORIX_SUCCESS || status != 0) {
        printf("the last acquisition ended with error %u (transfer status %u)\n", r, status);
        return 1;
    }
    return 0;
}
