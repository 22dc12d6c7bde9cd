// The linkage of the four calls that libmqrt defines. The shared object is
// built with hidden visibility, so only what is marked MQRT_EXPORT is
// visible outside it; runtime/exports.map then lets exactly the four names
// through. Only the runtime's own definitions include this header: a program
// that calls the runtime uses mqrt/mqrt.h alone.
#ifndef MQLOCAL_RUNTIME_MQRT_EXPORT_H
#define MQLOCAL_RUNTIME_MQRT_EXPORT_H

#include "mqrt/mqrt.h"

#define MQRT_EXPORT __attribute__((visibility("default")))

#endif  // MQLOCAL_RUNTIME_MQRT_EXPORT_H
