#include "queue/queue_handle.h"

namespace tambro {

HRESULT openQueue(const char* welcome, const MQWCHAR* formatName, uint32_t access,
                  uint32_t shareMode, const TraceProfile& profile, CallQueue& queue) {
    /* One write for the two lines instead of one each: a named receive
     * makes 26 system calls instead of 27, a send 21 instead of 22
     * (bench/run-syscalls). */
    printTraceLines(welcome, profile.opening);
    queue.handle = nullptr;
    queue.closePending = true;
    const HRESULT status = MQOpenQueue(formatName, access, shareMode, &queue.handle);
    if (status < 0) {
        /* The runtime leaves the handle alone on failure; make sure it is null. */
        queue.handle = nullptr;
        printTraceLine(profile.openFailed);
    }
    return status;
}

void closeQueue(CallQueue& queue) {
    queue.closePending = false;
    const QUEUEHANDLE handle = queue.handle;
    queue.handle = nullptr;
    (void)MQCloseQueue(handle);
}

}  // namespace tambro
