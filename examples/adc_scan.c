/* Scans the first 16 analog inputs of the first module with a scanning ADC once, every
   channel in the -10 to +10 V range and averaged over 16 samples, and prints the volts of
   each channel.
   Usage: adc_scan */
#include <korix.h>
#include <stdio.h>
#include <string.h>

#define CHANNELS 16

static const char usage[] =
    "usage: adc_scan\n"
    "Scans the first 16 analog inputs of the first module with a scanning ADC once,\n"
    "in -10 to +10 V, and prints the volts of each channel.\n"
    "Without hardware: KORIX_SIMULATE=8040 adc_scan\n";

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    const uint32_t mask = GetDevices();
    for (uint32_t slot = 0; slot < KORIX_MAX_DEVICES; ++slot) {
        /* A room of 0 asks for the length of the module's ADC configuration block: 20 or
           more bytes on modules with a scanning ADC. */
        uint32_t blockSize = 0;
        if ((mask >> slot & 1) == 0 ||
            ADC_GetConfig(slot, NULL, &blockSize) != KORIX_ERROR_INSUFFICIENT_BUFFER ||
            blockSize < 20)
            continue;
        uint32_t pid = 0;
        QueryDeviceInfo(slot, &pid, NULL, NULL, NULL, NULL);

        /* Range code 1 (-10 to +10 V) for every channel group, channels 0 to 15, and 15
           extra samples of each channel (the first sample of each is discarded). */
        uint8_t ranges[16];
        for (int i = 0; i < 16; ++i)
            ranges[i] = 1;
        uint32_t r = ADC_RangeAll(slot, ranges, 0);
        if (r == KORIX_SUCCESS) r = ADC_SetScanLimits(slot, 0, CHANNELS - 1);
        if (r == KORIX_SUCCESS) r = ADC_SetOversample(slot, 15);
        double volts[CHANNELS];
        if (r == KORIX_SUCCESS) r = ADC_GetScanV(slot, volts);
        if (r != KORIX_SUCCESS) {
            printf("scanning module %04X in slot %u failed: error %u\n", pid, slot, r);
            return 1;
        }
        printf("module %04X in slot %u, -10 to +10 V\n", pid, slot);
        for (int ch = 0; ch < CHANNELS; ++ch)
            printf("channel %2d  %+8.4f V\n", ch, volts[ch]);
        return 0;
    }
    printf("no module with a scanning ADC found\n");
    return 1;
}
