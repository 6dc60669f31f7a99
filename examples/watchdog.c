/* Guards the outputs of the first module with its watchdog: every port drives high, the
   watchdog is configured with a time-out and a safe state (every output low), and a loop
   pets it while it runs.  Then the loop stops petting, as a hung host would, and after the
   time-out the module drops its outputs to the safe state by itself.
   Usage: watchdog [TIMEOUT_MS]   (default 500) */
#include <korix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#define MAX_PORTS 32

static void sleep_ms(unsigned ms) {
#ifdef _WIN32
    Sleep(ms);
#else
    struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
#endif
}

static void print_ports(const char* what, const uint8_t* ports, uint32_t n) {
    printf("%s", what);
    for (uint32_t i = 0; i < n; ++i)
        printf(" %02X", ports[i]);
    printf("\n");
}

static const char usage[] =
    "usage: watchdog [TIMEOUT_MS]\n"
    "Arms the watchdog of the first module (default time-out 500 ms), pets it from a\n"
    "loop, then stops petting and shows the outputs drop to their safe state.\n"
    "Without hardware: KORIX_SIMULATE=8010 watchdog\n";

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    double timeout = argc > 1 ? atof(argv[1]) : 500.0;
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

    /* Every port drives, every line high. */
    uint8_t outputs[MAX_PORTS], high[MAX_PORTS], levels[MAX_PORTS];
    memset(outputs, 0xFF, sizeof outputs);
    memset(high, 0xFF, sizeof high);
    uint32_t r = DIO_Configure(KORIX_siFirst, 0, outputs, high);
    if (r != KORIX_SUCCESS) {
        printf("configuring the ports failed: error %u\n", r);
        return 1;
    }

    /* The safe state: one byte a port, every line low. */
    uint8_t safe[MAX_PORTS] = {0};
    uint32_t size = ports;
    r = WDG_SetConfig(KORIX_siFirst, &timeout, safe, &size);
    if (r == KORIX_ERROR_NOT_SUPPORTED) {
        printf("the module's firmware has no watchdog (error 50)\n");
        return 1;
    }
    if (r != KORIX_SUCCESS) {
        printf("configuring the watchdog failed: error %u\n", r);
        return 1;
    }
    printf("watchdog armed: %.0f ms time-out\n", timeout);

    /* The control loop: a little work, then a pet, well within the time-out. */
    const unsigned period = (unsigned)(timeout / 10 > 1 ? timeout / 10 : 1);
    for (int round = 0; round < 20; ++round) {
        sleep_ms(period);
        r = WDG_Pet(KORIX_siFirst, 0);
        if (r != KORIX_SUCCESS) {
            printf("petting the watchdog failed: error %u\n", r);
            return 1;
        }
    }
    if (DIO_ReadAll(KORIX_siFirst, levels) != KORIX_SUCCESS) return 1;
    print_ports("petted 20 times, outputs:", levels, ports);

    /* The host stops petting; the module acts alone. */
    sleep_ms((unsigned)(3 * timeout));
    if (DIO_ReadAll(KORIX_siFirst, levels) != KORIX_SUCCESS) return 1;
    print_ports("not petted for 3 time-outs, outputs:", levels, ports);

    uint8_t status[2] = {0, 0};
    size = sizeof status;
    r = WDG_GetStatus(KORIX_siFirst, status, &size);
    if (r != KORIX_SUCCESS || size < 1) {
        printf("reading the watchdog's status failed: error %u\n", r);
        return 1;
    }
    printf("watchdog %s\n", status[0] ? "expired: outputs in their safe state" : "still running");
    return status[0] && memcmp(levels, safe, ports) == 0 ? 0 : 1;
}
