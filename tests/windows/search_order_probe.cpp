/*
 * search_order_probe: loads TAMBRO.dll by the full path it is given, as a JVM
 * loads a JNI library (plain LoadLibrary), and says which MQRT.dll the DLL
 * bound. Run by search_order.ps1 on a real Windows; Wine ignores the DLL's
 * DependentLoadFlags, so the build does not run it.
 *
 *   search_order_probe.exe C:\full\path\TAMBRO.dll
 *
 * Prints "bound <MQRT.dll's path>" and exits 0, or "LoadLibrary failed:
 * error <code>" and exits 1; exits 2 on a wrong command line.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: search_order_probe TAMBRO.dll's full path\n");
        return 2;
    }
    HMODULE tambro = LoadLibraryA(argv[1]);
    if (tambro == nullptr) {
        printf("LoadLibrary failed: error %lu\n", GetLastError());
        return 1;
    }
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(GetModuleHandleA("MQRT.dll"), path, MAX_PATH);
    printf("bound %.*s\n", static_cast<int>(length), path);
    FreeLibrary(tambro);
    return 0;
}
