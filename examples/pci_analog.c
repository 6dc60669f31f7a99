/*
 * Analog inputs and outputs of a NORVEX PCI card: sets the inputs up, reads one scan of
 * them in volts, writes a voltage to output 0 and reads it back on input 7 of sequencer 0
 * (wire the two together; the simulated cards are wired so).
 *
 *     pci_analog [BOARD]
 *
 * Without hardware: TALMOR_SIMULATE=C0E8 pci_analog
 */
#include <talmor.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

/* Prints a failed call; true when it succeeded. */
static int ok(const char* what, uint32_t result) {
    if (result != TALMOR_SUCCESS) fprintf(stderr, "%s failed: error %u\n", what, result);
    return result == TALMOR_SUCCESS;
}

static const char usage[] =
    "usage: pci_analog [BOARD]\n"
    "Sets up the analog inputs of a PCI card (default board 0), reads one scan in volts,\n"
    "writes a voltage to output 0 and reads it back on input 7 of sequencer 0.\n"
    "Without hardware: TALMOR_SIMULATE=C0E8 pci_analog\n";

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    const uint64_t board = argc > 1 ? strtoull(argv[1], NULL, 10) : 0;
    if (BRD_GetHighestBoardIndex() < (int64_t)board) {
        printf("no board %u\n", (unsigned)board);
        return 1;
    }

    /* Inputs: single-ended, every channel in range 1 (+-10.24 V), all eight channels in a
     * scan, converted at 1 kHz on sequencer 0. */
    double hz = 0.0;
    if (!ok("ADC_SetDifferential", ADC_SetDifferential(board, 0)) ||
        !ok("ADC_SetRange1", ADC_SetRange1(board, 0, TALMOR_ALL_CHANNELS, 1)) ||
        !ok("ADC_SetChannelCount", ADC_SetChannelCount(board, 0, TALMOR_ALL_CHANNELS)) ||
        !ok("ADC_SetRate", ADC_SetRate(board, 0, 1000.0)) ||
        !ok("ADC_GetRate", ADC_GetRate(board, 0, &hz)))
        return 1;
    printf("board %u: sequencer 0 converts at %.1f Hz\n", (unsigned)board, hz);
    /* Sequencer 1, where the card has one, the same way (a card with one sequencer
     * refuses its reads, not its set-up). */
    ADC_SetRange1(board, 1, TALMOR_ALL_CHANNELS, 1);
    ADC_SetChannelCount(board, 1, TALMOR_ALL_CHANNELS);

    /* One scan of every input, in the ranges just set.  Slot s * 8 + c is sequencer s,
     * channel c; a slot without a value (no such sequencer) holds NaN. */
    double volts[16];
    if (!ok("ADC_GetImmediateScanV", ADC_GetImmediateScanV(board, volts, TALMOR_KEEP_RANGE)))
        return 1;
    for (unsigned slot = 0; slot < 16; ++slot)
        if (!isnan(volts[slot]))
            printf("sequencer %u channel %u: %+.4f V\n", slot / 8, slot % 8, volts[slot]);

    /* Output 0 in range 3 (-10 to +10 V) at 2.5 V, read back on input 7. */
    const double out = 2.5;
    double back = 0.0;
    if (!ok("DAC_SetRange1", DAC_SetRange1(board, 0, 3)) ||
        !ok("DAC_OutputV", DAC_OutputV(board, 0, out)) ||
        !ok("ADC_GetImmediateV", ADC_GetImmediateV(board, 0, &back, 7, TALMOR_KEEP_RANGE)))
        return 1;
    printf("output 0 set to %+.4f V, input 7 reads %+.4f V\n", out, back);
    return 0;
}
