/* Lists the NORVEX USB modules attached to this computer: slot, transport, product ID,
   name and serial number. */
#include <korix.h>
#include <stdio.h>
#include <string.h>

static const char usage[] =
    "usage: list_modules\n"
    "Lists the NORVEX USB modules attached: slot, transport, product ID, serial\n"
    "number and name.\n"
    "Without hardware: KORIX_SIMULATE=8001,8040/winusb list_modules\n";

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    uint32_t mask = GetDevices();
    printf("slot  transport  product ID  serial number     name\n");
    for (uint32_t slot = 0; slot < KORIX_MAX_DEVICES; ++slot) {
        if (!(mask & (1u << slot))) continue;
        /* GetPipes answers only for WinUSB modules; the kernel driver gives 50. */
        uint32_t pipes = 0;
        uint32_t r = GetPipes(slot, &pipes, NULL);
        const char* transport = r == KORIX_ERROR_NOT_SUPPORTED ? "driver" : "WinUSB";
        uint32_t pid = 0;
        char name[64];
        uint32_t nameSize = sizeof name - 1; /* room for the name; one byte kept for a zero */
        r = QueryDeviceInfo(slot, &pid, &nameSize, name, NULL, NULL);
        if (r != 0) {
            printf("%4u  %-9s  (error %u)\n", slot, transport, r);
            continue;
        }
        if (nameSize > sizeof name - 1) nameSize = sizeof name - 1;
        name[nameSize] = '\0';
        /* 50: the module's EEPROM holds no serial number. */
        uint64_t serial = 0;
        char serialText[24] = "(none)";
        if (GetDeviceSerialNumber(slot, &serial) == 0)
            snprintf(serialText, sizeof serialText, "%08X%08X", (unsigned)(serial >> 32),
                     (unsigned)serial);
        printf("%4u  %-9s  %04X        %-16s  %s\n", slot, transport, pid, serialText, name);
    }
    if (mask == 0) printf("no modules found\n");
    return 0;
}
