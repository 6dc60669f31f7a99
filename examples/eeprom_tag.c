/* Tags a module through its custom EEPROM area and finds it again by the tag: the way to
   tell several identical modules apart whatever slot they land in.
   Usage: eeprom_tag [TAG]   (TAG: one byte, decimal or 0x hex; default 0x5A) */
#include <korix.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#define LAST_ERROR() GetLastError()
#else
#define LAST_ERROR() KORIX_GetLastError()
#endif

static const char usage[] =
    "usage: eeprom_tag [TAG]\n"
    "Tags the last module through its custom EEPROM area and finds it again by the tag.\n"
    "TAG: one byte, decimal or 0x hex (default 0x5A).\n"
    "Without hardware: KORIX_SIMULATE=8001,8013 eeprom_tag 0x42\n";

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    uint8_t tag = argc > 1 ? (uint8_t)strtoul(argv[1], NULL, 0) : 0x5A;
    if (GetDevices() == 0) {
        printf("no modules found\n");
        return 1;
    }
    /* The last attached module gets the tag: byte 0 of the area, then a short label. */
    uint32_t slot = 0;
    for (uint32_t k = 0; k < KORIX_MAX_DEVICES; ++k)
        if (ResolveDeviceIndex(k) == k && QueryDeviceInfo(k, NULL, NULL, NULL, NULL, NULL) == 0)
            slot = k;
    uint8_t label[5] = {tag, 'B', 'N', 'C', '1'};
    uint32_t r = CustomEEPROMWrite(slot, 0, sizeof label, label);
    if (r != 0) {
        printf("writing the EEPROM of slot %u failed: error %u\n", slot, r);
        return 1;
    }
    uint8_t back[5] = {0};
    uint32_t size = sizeof back;
    r = CustomEEPROMRead(slot, 0, &size, back);
    if (r != 0) {
        printf("reading the EEPROM of slot %u failed: error %u\n", slot, r);
        return 1;
    }
    printf("slot %u custom EEPROM 0-4: %02X %c%c%c%c\n", slot, back[0], back[1], back[2], back[3],
           back[4]);
    /* Any program can now find the module by the tag, or by the label. */
    uint32_t byTag = GetDeviceByEEPROMByte(tag);
    uint32_t why = LAST_ERROR(); /* 0 found; 52 more than one module holds the tag; 2 none */
    uint32_t byLabel = GetDeviceByEEPROMData(1, 4, label + 1);
    if (byTag == KORIX_INVALID_INDEX) {
        printf("no module holds tag %02X (error %u)\n", tag, why);
        return 1;
    }
    printf("tag %02X found in slot %u%s; label found in slot %u\n", tag, byTag,
           why == KORIX_ERROR_DUP_NAME ? " (and in others)" : "", byLabel);
    return 0;
}
