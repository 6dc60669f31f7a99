/*
 * On 32-bit Windows the plain and underscore exports use the C calling convention (the
 * caller removes the arguments) and the VB exports the standard convention (the callee
 * removes them).  This program calls each form by hand, pushing the arguments itself,
 * and measures how far the stack pointer moved across the call.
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
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
