// A program that holds the store twice: the whole store linked in, beside
// libmqrt.so, which holds its own. It is built only to be refused by the
// check of one copy per process, and never run.
#include "mqrt/mqrt.h"

int main() {
    return MQCloseQueue(nullptr) == MQ_OK ? 0 : 1;
}
