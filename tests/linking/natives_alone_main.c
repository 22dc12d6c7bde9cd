/* Loads the shipped libmqrt.so and libTAMBRO.so in a root that holds glibc
 * and nothing else (natives_alone.sh makes it), binding every symbol at
 * once, and opens and closes a queue through the runtime: exit 0 when both
 * load and the queue opens. */
#include <dlfcn.h>
#include <stdio.h>
#include <uchar.h>

#include "mqrt/mqrt.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    void* runtime = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (runtime == NULL) {
        printf("FAIL %s\n", dlerror());
        return 1;
    }
    HRESULT(MQRT_CALL * open_queue)
    (const MQWCHAR*, uint32_t, uint32_t, QUEUEHANDLE*) = (HRESULT(MQRT_CALL*)(
        const MQWCHAR*, uint32_t, uint32_t, QUEUEHANDLE*))dlsym(runtime, "MQOpenQueue");
    HRESULT(MQRT_CALL * close_queue)
    (QUEUEHANDLE) = (HRESULT(MQRT_CALL*)(QUEUEHANDLE))dlsym(runtime, "MQCloseQueue");
    QUEUEHANDLE queue = NULL;
    HRESULT hr = open_queue(u"DIRECT=OS:.\\private$\\alone", MQ_SEND_ACCESS, MQ_DENY_NONE, &queue);
    if (hr != MQ_OK || close_queue(queue) != MQ_OK) {
        printf("FAIL opening the queue through %s: 0x%08X\n", argv[1], (unsigned)hr);
        return 1;
    }
    if (dlopen(argv[2], RTLD_NOW | RTLD_LOCAL) == NULL) {
        printf("FAIL %s\n", dlerror());
        return 1;
    }
    printf("both natives loaded with glibc alone, and the queue opened\n");
    return 0;
}
