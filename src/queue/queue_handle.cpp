#include "queue/queue_handle.h"

namespace tambro {

HRESULT openQueue(const MQWCHAR* formatName, uint32_t access, uint32_t shareMode,
                  const TraceProfile& profile, CallQueue& queue) {
    printTraceLine(profile.opening);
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
