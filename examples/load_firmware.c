/* Loads firmware into every attached module that runs only its loader, then lists the
   modules as they come back.
   Usage: load_firmware LISTFILE
   The list file has one line per product: the product ID in hexadecimal, '=', and an
   Intel-hex file, for example
       ; bench firmware
       8001=fw8001.hex
   A relative file name is taken from the list file's folder.  Lines that cannot load are
   reported with the list's name and their line number (firmware_list.cpp checks them). */
#include "firmware_list.h"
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
    "usage: load_firmware LISTFILE\n"
    "Loads firmware into every module that runs only its loader, then lists the\n"
    "modules.  LISTFILE has one line a product: a hexadecimal product ID, '=' and an\n"
    "Intel-hex file (8001=fw8001.hex), taken from LISTFILE's folder unless its path is\n"
    "absolute; lines starting with ';' or '#' are skipped, and lines that cannot load are\n"
    "reported with their line number.\n"
    "Without hardware: KORIX_SIMULATE=0001/loader load_firmware firmware.lst\n";

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: load_firmware LISTFILE\n");
        return 2;
    }
    unsigned usable = 0, skipped = 0;
    char* list = ReadFirmwareListFile(argv[1], &usable, &skipped);
    if (!list) return 2; /* already reported: the list cannot be read */

    uint32_t loaded = KORIX_UploadD15LoFirmwaresByPID(list);
    uint32_t error = LAST_ERROR();
    free(list);
    printf("loaded %u module(s)%s\n", loaded, error ? " (stopped by an internal error)" : "");
    if (loaded == 0 && !error) {
        if (usable == 0)
            printf("%s names no hex file that can load (%u line(s) skipped, see above)\n", argv[1],
                   skipped);
        else
            printf("no module waiting for its firmware has a product ID that %s names\n", argv[1]);
    }

    /* Loaded modules start their firmware and come back under their working product IDs. */
    KORIX_ReloadDeviceLinks();
    uint32_t mask = GetDevices();
    for (uint32_t slot = 0; slot < KORIX_MAX_DEVICES; ++slot) {
        uint32_t pid = 0;
        if ((mask & (1u << slot)) && QueryDeviceInfo(slot, &pid, NULL, NULL, NULL, NULL) == 0)
            printf("slot %u: product ID %04X\n", slot, pid);
    }
    return loaded > 0 ? 0 : 1;
}
