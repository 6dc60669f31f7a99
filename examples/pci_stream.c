/*
 * Streams the analog inputs of a NORVEX PCI card to a CSV file: sequencer 0 scans all
 * eight channels, single-ended in range 1 (+-10.24 V), at 80 000 conversions per second
 * (10 000 scans per second), and a callback writes every scan as one line of volts.
 * At the end it prints how many chunks and samples came, and how fast.
 *
 *     pci_stream [SECONDS [FILE [BOARD]]]        (defaults: 3 stream.csv 0)
 *
 * Without hardware: TALMOR_SIMULATE=C0E8 pci_stream 3 stream.csv
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L /* clock_gettime, nanosleep */
#endif
#include <talmor.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
static double Now(void) {
    return (double)GetTickCount64() / 1000.0;
}
static void SleepSeconds(double s) {
    Sleep((DWORD)(s * 1000.0));
}
#else
#include <time.h>
static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}
static void SleepSeconds(double s) {
    struct timespec t;
    t.tv_sec = (time_t)s;
    t.tv_nsec = (long)((s - (double)t.tv_sec) * 1e9);
    nanosleep(&t, NULL);
}
#endif

#define CHANNELS 8

/* The callback's state.  Only the callback touches it while the stream runs (the library
 * calls it on one thread, one chunk at a time); main reads it after ADC_AcquireEnd. */
static FILE* g_csv;
static unsigned long long g_chunks;
static unsigned long long g_samples;
static unsigned g_column; /* the channel of the next sample: a scan may span two chunks */

static void TALMOR_CALLBACK OnVolts(uint64_t iBoard, uint32_t iSequencer, uint32_t count,
                                    double* volts, uint16_t* status, uint16_t* timestamp) {
    (void)iBoard;
    (void)iSequencer;
    (void)status;
    (void)timestamp;
    for (uint32_t i = 0; i < count; ++i) {
        if (g_column == 0) fprintf(g_csv, "%llu", (g_samples + i) / CHANNELS);
        fprintf(g_csv, ",%.5f", volts[i]);
        if (++g_column == CHANNELS) {
            fputc('\n', g_csv);
            g_column = 0;
        }
    }
    ++g_chunks;
    g_samples += count;
}

/* Prints a failed call; true when it succeeded. */
static int ok(const char* what, uint32_t result) {
    if (result != TALMOR_SUCCESS) fprintf(stderr, "%s failed: error %u\n", what, result);
    return result == TALMOR_SUCCESS;
}

static const char usage[] =
    "usage: pci_stream [SECONDS [FILE [BOARD]]]\n"
    "Streams the eight analog inputs of sequencer 0 of a PCI card (10 000 scans a\n"
    "second, +-10.24 V) into a CSV file of volts (defaults: 3 stream.csv 0).\n"
    "Without hardware: TALMOR_SIMULATE=C0E8 pci_stream 3 stream.csv\n";

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    const char* path = argc > 2 ? argv[2] : "stream.csv";
    const uint64_t board = argc > 3 ? strtoull(argv[3], NULL, 10) : 0;
    if (BRD_GetHighestBoardIndex() < (int64_t)board) {
        printf("no board %u\n", (unsigned)board);
        return 1;
    }
    g_csv = fopen(path, "w");
    if (g_csv == NULL) {
        perror(path);
        return 1;
    }
    fprintf(g_csv, "scan");
    for (unsigned c = 0; c < CHANNELS; ++c)
        fprintf(g_csv, ",ch%u", c);
    fputc('\n', g_csv);

    /* Set the sequencer up, then install the callback: it is taken when the stream
     * starts. */
    double hz = 0.0;
    if (!ok("ADC_SetDifferential", ADC_SetDifferential(board, 0)) ||
        !ok("ADC_SetRange1", ADC_SetRange1(board, 0, TALMOR_ALL_CHANNELS, 1)) ||
        !ok("ADC_SetChannelCount", ADC_SetChannelCount(board, 0, TALMOR_ALL_CHANNELS)) ||
        !ok("ADC_SetRate", ADC_SetRate(board, 0, 80000.0)) ||
        !ok("ADC_GetRate", ADC_GetRate(board, 0, &hz)) ||
        !ok("ADC_SetCallback",
            ADC_SetCallback(board, 0, TALMOR_CALLBACK_VOLTS, (TALMOR_PCALLBACK)OnVolts))) {
        fclose(g_csv);
        return 1;
    }
    printf("board %u: streaming %d channels at %.1f Hz for %.1f s to %s\n", (unsigned)board,
           CHANNELS, hz, seconds, path);

    const double start = Now();
    if (!ok("ADC_AcquireStream", ADC_AcquireStream(board, 0))) {
        fclose(g_csv);
        return 1;
    }
    SleepSeconds(seconds);
    /* Ends the stream; the chunks already taken are delivered before it returns. */
    const uint32_t ended = ADC_AcquireEnd(board, 0);
    const double elapsed = Now() - start;
    fclose(g_csv);
    if (!ok("ADC_AcquireEnd", ended)) return 1;

    printf("%llu chunks, %llu samples (%llu scans) in %.2f s\n", g_chunks, g_samples,
           g_samples / CHANNELS, elapsed);
    printf("%.1f chunks per second, %.0f samples per second\n", (double)g_chunks / elapsed,
           (double)g_samples / elapsed);
    return g_chunks > 0 ? 0 : 1;
}
