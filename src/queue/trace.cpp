#include "queue/trace.h"

#include <stdio.h>

namespace tambro {

void printTraceLine(const char* text) noexcept {
    printTraceLines(text, nullptr);
}

void printTraceLines(const char* first, const char* second) noexcept {
    if (first == nullptr && second == nullptr) return;
    /* stdio holds the stream's lock for the whole of each fputs, so another
     * thread's line never lands inside one of these. */
    if (first != nullptr) fputs(first, stdout);
    if (second != nullptr) fputs(second, stdout);
    fflush(stdout);
}

}  // namespace tambro
