/* Lists the NORVEX PCI cards the TALMOR library found and reads one register of each. */
#include <talmor.h>
#include <stdio.h>
#include <string.h>

static const char usage[] =
    "usage: list_boards\n"
    "Lists the NORVEX PCI cards the TALMOR library found: index, device ID,\n"
    "register 12 and the name the board list gives.\n"
    "Without hardware: TALMOR_SIMULATE=0C40,C0E8 list_boards\n";

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    int64_t highest = BRD_GetHighestBoardIndex();
    if (highest < 0) {
        printf("no boards found\n");
        return 0;
    }
    printf("board  device ID  register 12  name\n");
    for (uint64_t board = 0; board <= (uint64_t)highest; ++board) {
        uint32_t id = 0;
        uint32_t r = BRD_GetDeviceID(board, &id);
        if (r != 0) {
            printf("%5u  (error %u)\n", (unsigned)board, r);
            continue;
        }
        /* Register 12 holds the sequencer base clock on most cards. */
        uint32_t value = PIO_In32(board, 12);
        char reg[16];
        if (value == TALMOR_READ_FAILED)
            snprintf(reg, sizeof reg, "(failed)");
        else
            snprintf(reg, sizeof reg, "%u", value);
        /* The name comes from the board finder's list in the registry, when there is one. */
        char name[64] = {0};
        uint32_t length = 0;
        r = BRD_GetNameA(board, sizeof name - 1, name, &length);
        printf("%5u  %04X       %-11s  %s\n", (unsigned)board, id, reg,
               r == 0 && length > 0 ? name : "-");
    }
    return 0;
}
