/* Starts a square wave on counter 2 of the first block of the first module with counters,
   and prints the frequency asked for and the frequency achieved.
   Usage: square_wave [HERTZ]   (default 1000; 0 stops the wave) */
#include <korix.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

static const char usage[] =
    "usage: square_wave [HERTZ]\n"
    "Starts a square wave on counter 2 of block 0 of the first module with counters\n"
    "and prints the frequency asked for and achieved (default 1000; 0 stops it).\n"
    "Without hardware: KORIX_SIMULATE=8040 square_wave 12345.6\n";

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    const double asked = argc > 1 ? strtod(argv[1], NULL) : 1000.0;
    uint32_t mask = GetDevices();
    for (uint32_t slot = 0; slot < KORIX_MAX_DEVICES; ++slot) {
        uint32_t pid = 0, blocks = 0;
        if ((mask >> slot & 1) == 0 ||
            QueryDeviceInfo(slot, &pid, NULL, NULL, NULL, &blocks) != KORIX_SUCCESS || blocks == 0)
            continue;
        /* In: the frequency asked for; out: the frequency the counters' divisors give. */
        double hz = asked;
        const uint32_t r = CTR_StartOutputFreq(slot, 0, &hz);
        if (r != KORIX_SUCCESS) {
            printf("starting the wave failed: error %u\n", r);
            return 1;
        }
        printf("module %04X in slot %u, block 0 counter 2\n", pid, slot);
        if (asked <= 0) {
            printf("stopped\n");
        } else {
            printf("asked    %.3f Hz\nachieved %.3f Hz\n", asked, hz);
        }
        return 0;
    }
    printf("no module with counters found\n");
    return 1;
}
