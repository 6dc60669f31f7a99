/* Lists the NORVEX USB modules attached to this computer. */
#include <korix.h>
#include <stdio.h>

int main(void) {
    uint32_t mask = GetDevices();
    printf("slot  transport  product ID\n");
    for (uint32_t slot = 0; slot < KORIX_MAX_DEVICES; ++slot) {
        if (!(mask & (1u << slot))) continue;
        /* GetPipes answers only for WinUSB modules; the kernel driver gives 50. */
        uint32_t pipes = 0;
        uint32_t r = GetPipes(slot, &pipes, NULL);
        const char* transport = r == KORIX_ERROR_NOT_SUPPORTED ? "driver" : "WinUSB";
        /* The product ID is in bytes 10 and 11 of the device descriptor. */
        uint8_t descriptor[18] = {0};
        uint32_t size = sizeof descriptor;
        r = GenericVendorRead(slot, 6, 0x0100, 0, &size, descriptor);
        if (r != 0 || size < 12) {
            printf("%4u  %-9s  (error %u)\n", slot, transport, r);
            continue;
        }
        printf("%4u  %-9s  %04X\n", slot, transport, descriptor[10] | (descriptor[11] << 8));
    }
    if (mask == 0) printf("no modules found\n");
    return 0;
}
