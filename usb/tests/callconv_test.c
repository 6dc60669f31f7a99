/*
 * On 32-bit Windows the plain and underscore exports use the C calling convention (the
 * caller removes the arguments) and the VB exports the standard convention (the callee
 * removes them).  This program calls each form by hand, pushing the arguments itself,
 * and measures how far the stack pointer moved across the call.  The callback of a
 * continuous acquisition, declared with the standard convention, must be entered with the
 * same stack pointer at every call.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>

/* Pushes n 32-bit arguments (last first), calls fn, and returns the stack pointer's
 * change across the call in *moved; restores the stack itself either way. */
static uint32_t CallMeasured(FARPROC fn, const uint32_t* args, uint32_t n, int32_t* moved) {
    uint32_t result;
    int32_t delta;
    __asm__ volatile("movl %%esp, %%esi\n\t"
                     "movl %[n], %%ecx\n\t"
                     "1:\n\t"
                     "testl %%ecx, %%ecx\n\t"
                     "jz 2f\n\t"
                     "pushl -4(%[args],%%ecx,4)\n\t"
                     "decl %%ecx\n\t"
                     "jmp 1b\n\t"
                     "2:\n\t"
                     "call *%[fn]\n\t"
                     "movl %%esp, %%ecx\n\t"
                     "subl %%esi, %%ecx\n\t"
                     "movl %%esi, %%esp\n\t"
                     : "=&a"(result), "=&c"(delta)
                     : [fn] "b"(fn), [args] "D"(args), [n] "m"(n)
                     : "esi", "edx", "memory", "cc");
    *moved = delta;
    return result;
}

/* Functions that take arguments narrower than 32 bits (bytes, 16-bit values) or doubles by
 * pointer.  On x86 every argument takes a 32-bit stack slot: the slots of the narrow ones
 * carry garbage in their high bits here, which the function must ignore.  Slot 0 is the
 * 8001, slot 2 the 800C (SPI). */
static double g_rate, g_timeA, g_timeB, g_timeC, g_timeout;
static uint8_t g_register, g_config[4], g_latch1[4], g_latch2[4], g_latch3[4];
static uint32_t g_size;

typedef uint32_t(__cdecl* SpiWriteFn)(uint32_t, uint8_t, uint8_t, uint8_t);
typedef uint32_t(__cdecl* SpiReadFn)(uint32_t, uint8_t, uint8_t, uint8_t*);
static HMODULE g_dll;

/* Sets register 0x10 of SPI peripheral 5 through the plain function, called normally. */
static void SetSpiRegister(uint8_t value) {
    SpiWriteFn write = (SpiWriteFn)(void (*)(void))GetProcAddress(g_dll, "DIO_SPI_Write");
    if (write) write(2, 5, 0x10, value);
}
static uint8_t SpiRegister(void) {
    SpiReadFn read = (SpiReadFn)(void (*)(void))GetProcAddress(g_dll, "DIO_SPI_Read");
    uint8_t value = 0;
    if (!read || read(2, 5, 0x10, &value) != 0) return 0xEE;
    return value;
}

static void PrepareSpiWrite(void) {
    SetSpiRegister(0);
}
static int CheckSpiWrite(void) {
    return SpiRegister() == 0xAB;
}
static void PrepareSpiRead(void) {
    SetSpiRegister(0x5C);
    g_register = 0;
}
static int CheckSpiRead(void) {
    return g_register == 0x5C;
}
static void PrepareSync(void) {
    g_rate = 1000;
    g_timeA = 1;
    g_timeB = 2;
    g_timeC = 100;
}
static int CheckSync(void) {
    return g_rate == 1000 && g_timeA == 1 && g_timeB == 2 && g_timeC == 85;
}
static void PrepareWatchdog(void) {
    g_timeout = 60000;
    g_size = sizeof g_config;
}
static void PrepareLatches(void) {
    g_size = 1;
}
static int CheckLatches(void) {
    return g_size == 4;
}

struct MixedCall {
    const char* name;
    uint32_t args[6];
    uint32_t n;
    void (*prepare)(void);
    int (*check)(void);
};

/* Each form of each function: the plain and underscore names leave their arguments on the
 * stack (-4 bytes a slot), the VB name removes them. */
static void MixedArguments(HMODULE dll, int* passed, int* failed) {
    g_dll = dll;
    const struct MixedCall calls[] = {
        {"DIO_SPI_Write",
         {2, 0xAB000005u, 0xCD000010u, 0x123456ABu},
         4,
         PrepareSpiWrite,
         CheckSpiWrite},
        {"DIO_SPI_Read",
         {2, 0xFFFFFF05u, 0x77000010u, (uint32_t)(uintptr_t)&g_register},
         4,
         PrepareSpiRead,
         CheckSpiRead},
        {"DIO_CSA_DebounceSet", {0, 0xBEEF0005u}, 2, NULL, NULL},
        {"DIO_CSA_DoSync",
         {0, (uint32_t)(uintptr_t)&g_rate, (uint32_t)(uintptr_t)&g_timeA,
          (uint32_t)(uintptr_t)&g_timeB, (uint32_t)(uintptr_t)&g_timeC},
         5,
         PrepareSync,
         CheckSync},
        {"WDG_SetConfig",
         {0, (uint32_t)(uintptr_t)&g_timeout, (uint32_t)(uintptr_t)g_config,
          (uint32_t)(uintptr_t)&g_size},
         4,
         PrepareWatchdog,
         NULL},
        {"DIO_Latch_Read",
         {0, (uint32_t)(uintptr_t)g_latch1, (uint32_t)(uintptr_t)g_latch2,
          (uint32_t)(uintptr_t)g_latch3, (uint32_t)(uintptr_t)&g_size},
         5,
         PrepareLatches,
         CheckLatches},
    };
    for (unsigned i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
        const struct MixedCall* c = &calls[i];
        for (int form = 0; form < 3; ++form) {
            char name[64];
            snprintf(name, sizeof name, "%s%s", form == 0 ? "" : form == 1 ? "_" : "VB", c->name);
            FARPROC fn = GetProcAddress(dll, name);
            if (!fn) {
                printf("%s: not exported\n", name);
                ++*failed;
                continue;
            }
            if (c->prepare) c->prepare();
            int32_t moved = 0;
            const uint32_t r = CallMeasured(fn, c->args, c->n, &moved);
            const int32_t expected = form == 2 ? 0 : -4 * (int32_t)c->n;
            const int ok = r == 0 && moved == expected && (!c->check || c->check());
            printf("%-24s result %u, stack moved %d (expected %d): %s\n", name, r, moved, expected,
                   ok ? "ok" : "FAILED");
            ok ? ++*passed : ++*failed;
        }
    }
}

/* The continuous-acquisition callback uses the standard convention whatever form started
 * the acquisition: the library's delivery thread calls it from one place in a loop, so a
 * caller that removed the arguments as well (or not at all) would move the stack pointer at
 * every call.  Each call records the frame address it was entered with. */
#define MAX_CALLS 64
static volatile LONG g_calls = 0;
static volatile LONG g_lastCall = 0;
static uintptr_t g_frames[MAX_CALLS];

static void __stdcall OnBuffer(uint8_t* buf, uint32_t size, uint32_t flags, uint32_t context) {
    const LONG n = g_calls;
    if (n < MAX_CALLS) g_frames[n] = (uintptr_t)__builtin_frame_address(0);
    if (flags == 2 && buf == NULL && size == 0 && context == 0x5EED) g_lastCall = 1;
    InterlockedIncrement(&g_calls);
}

typedef void(__stdcall* ContCallback)(uint8_t*, uint32_t, uint32_t, uint32_t);
typedef uint32_t(__cdecl* StartFn)(uint32_t, uint32_t, uint32_t, uint32_t, ContCallback);
typedef uint32_t(__cdecl* EndFn)(uint32_t, uint32_t*);

/* Waits, a little at a time, until the counter reaches n (0 after about two minutes). */
static int WaitForCount(volatile LONG* counter, LONG n) {
    for (int i = 0; i < 12000; ++i) {
        if (*counter >= n) return 1;
        Sleep(10);
    }
    return 0;
}

/* A few buffers from the simulated 8040 in slot 1. */
static void ContinuousAcquisition(HMODULE dll, int* passed, int* failed) {
    StartFn start = (StartFn)(void (*)(void))GetProcAddress(dll, "ADC_BulkContinuousCallbackStart");
    EndFn end = (EndFn)(void (*)(void))GetProcAddress(dll, "ADC_BulkContinuousEnd");
    if (!start || !end) {
        printf("continuous acquisition: not exported\n");
        ++*failed;
        return;
    }
    uint32_t r = start(1, 512, 4, 0x5EED, OnBuffer);
    int buffers = r == 0 && WaitForCount(&g_calls, 4);
    uint32_t status = 0;
    uint32_t ended = end(1, &status);
    int last = WaitForCount(&g_lastCall, 1);
    LONG calls = g_calls < MAX_CALLS ? g_calls : MAX_CALLS;
    int steady = calls >= 5;
    for (LONG i = 1; i < calls; ++i)
        if (g_frames[i] != g_frames[0]) steady = 0;
    int ok = buffers && ended == 0 && last && steady;
    printf("continuous acquisition: start %u, end %u, %ld calls, frame %s: %s\n", r, ended,
           (long)g_calls, steady ? "steady" : "MOVED", ok ? "ok" : "FAILED");
    for (LONG i = 0; !steady && i < calls; ++i)
        printf("  call %ld frame %08lx\n", (long)i, (unsigned long)g_frames[i]);
    ok ? ++*passed : ++*failed;
}

int main(void) {
    HMODULE dll = LoadLibraryA("korix.dll");
    if (!dll) {
        printf("korix.dll not loaded: %lu\n", GetLastError());
        return 1;
    }
    uint8_t buf[64];
    uint32_t size;
    uint32_t args[6] = {0, 6, 0x0302, 0, (uint32_t)(uintptr_t)&size, (uint32_t)(uintptr_t)buf};
    struct {
        const char* name;
        int32_t expectedMove;
    } forms[] = {
        {"GenericVendorRead", -24}, {"_GenericVendorRead", -24}, {"VBGenericVendorRead", 0}};
    int passed = 0, failed = 0;
    for (unsigned i = 0; i < sizeof forms / sizeof forms[0]; ++i) {
        FARPROC fn = GetProcAddress(dll, forms[i].name);
        if (!fn) {
            printf("%s: not exported\n", forms[i].name);
            ++failed;
            continue;
        }
        int32_t moved = 0;
        size = sizeof buf;
        uint32_t r = CallMeasured(fn, args, 6, &moved);
        int ok = r == 0 && size > 2 && moved == forms[i].expectedMove;
        printf("%-20s result %u, %u bytes, stack moved %d (expected %d): %s\n", forms[i].name, r,
               size, moved, forms[i].expectedMove, ok ? "ok" : "FAILED");
        ok ? ++passed : ++failed;
    }
    MixedArguments(dll, &passed, &failed);
    /* One function under two names, each in three forms: 1349 from slot 0 (8001). */
    double hz = 1000;
    const uint32_t openArgs[2] = {0, (uint32_t)(uintptr_t)&hz};
    const char* opens[] = {"DACOutputOpen",         "_DACOutputOpen",
                           "VBDACOutputOpen",       "DACOutputOpenNoClear",
                           "_DACOutputOpenNoClear", "VBDACOutputOpenNoClear"};
    for (unsigned i = 0; i < sizeof opens / sizeof opens[0]; ++i) {
        FARPROC fn = GetProcAddress(dll, opens[i]);
        const int32_t expectedMove = opens[i][0] == 'V' ? 0 : -8;
        int32_t moved = 0;
        const uint32_t r = fn ? CallMeasured(fn, openArgs, 2, &moved) : 0;
        const int ok = fn && r == 1349 && moved == expectedMove;
        printf("%-22s result %u, stack moved %d (expected %d): %s\n", opens[i], r, moved,
               expectedMove, ok ? "ok" : "FAILED");
        ok ? ++passed : ++failed;
    }
    ContinuousAcquisition(dll, &passed, &failed);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
