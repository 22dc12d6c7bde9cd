/*
 * A DLL with everything that would make loading run code of its own: a
 * static initializer, a TLS callback and a DllMain. The load check must
 * report each of them here.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

DWORD loadedAt = GetTickCount();

void NTAPI onThreadEvent(PVOID, DWORD, PVOID) {
    loadedAt = GetTickCount();
}

}  // namespace

extern "C" __attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK fixtureTlsCallback =
    onThreadEvent;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return loadedAt != 0;
}
