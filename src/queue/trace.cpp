#include "queue/trace.h"

#include <stdio.h>

namespace tambro {

void printTraceLine(const char* text) noexcept {
    if (text == nullptr) return;
    /* stdio holds the stream's lock for the whole of fputs, so another
     * thread's line never lands inside this one. */
    fputs(text, stdout);
    fflush(stdout);
}

}  // namespace tambro
