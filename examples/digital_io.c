/* Configures the digital ports of the first module as outputs, writes a pattern, reads the
   lines back and prints both; then writes and reads single lines.
   Usage: digital_io [PATTERN]   (PATTERN: hexadecimal, two digits a port, port 0 first;
   default 0x11 0x22 0x33 ...) */
#include <korix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_PORTS 32

static void print_ports(const char* what, const uint8_t* ports, uint32_t n) {
    printf("%s", what);
    for (uint32_t i = 0; i < n; ++i)
        printf(" %02X", ports[i]);
    printf("\n");
}

static const char usage[] =
    "usage: digital_io [PATTERN]\n"
    "Writes PATTERN to the digital ports of the first module and reads the lines back;\n"
    "then writes and reads single lines.  PATTERN: hexadecimal, two digits a port, port\n"
    "0 first (default 11 22 33 ...).\n"
    "Without hardware: KORIX_SIMULATE=8001 digital_io A55A0FF0\n";

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    uint32_t ports = 0;
    if (GetDevices() == 0 ||
        QueryDeviceInfo(KORIX_siFirst, NULL, NULL, NULL, &ports, NULL) != KORIX_SUCCESS) {
        printf("no modules found\n");
        return 1;
    }
    if (ports == 0 || ports > MAX_PORTS) {
        printf("the first module has no digital ports\n");
        return 1;
    }
    uint8_t pattern[MAX_PORTS];
    for (uint32_t i = 0; i < ports; ++i)
        pattern[i] = (uint8_t)(0x11 * (i % 15 + 1));
    if (argc > 1) {
        const char* text = argv[1];
        for (uint32_t i = 0; i < ports && strlen(text) >= 2 * (i + 1); ++i) {
            char byte[3] = {text[2 * i], text[2 * i + 1], 0};
            pattern[i] = (uint8_t)strtoul(byte, NULL, 16);
        }
    }

    /* Every direction bit set: every port drives.  The mask has one bit per port on most
       modules, one per line on some: a buffer of ones long enough for either. */
    uint8_t outputs[MAX_PORTS];
    memset(outputs, 0xFF, sizeof outputs);
    uint32_t r = DIO_Configure(KORIX_siFirst, 0, outputs, pattern);
    if (r != KORIX_SUCCESS) {
        printf("configuring the ports failed: error %u\n", r);
        return 1;
    }
    uint8_t levels[MAX_PORTS];
    r = DIO_ReadAll(KORIX_siFirst, levels);
    if (r != KORIX_SUCCESS) {
        printf("reading the ports failed: error %u\n", r);
        return 1;
    }
    printf("%u ports\n", ports);
    print_ports("wrote", pattern, ports);
    print_ports("read ", levels, ports);

    /* One line at a time: line 0 low, line 1 high, then read line 1 back. */
    uint8_t line = 0;
    if (DIO_Write1(KORIX_siFirst, 0, 0) != KORIX_SUCCESS ||
        DIO_Write1(KORIX_siFirst, 1, 1) != KORIX_SUCCESS ||
        DIO_Read1(KORIX_siFirst, 1, &line) != KORIX_SUCCESS) {
        printf("line access failed\n");
        return 1;
    }
    printf("line 1 reads %u\n", line);
    return memcmp(pattern, levels, ports) == 0 ? 0 : 1;
}
