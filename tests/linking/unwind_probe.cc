// A shared object linked as the natives that ship are (the static C++
// runtime with glibc_floor.c), whose one call throws and catches an
// exception: the unwinder finds its frames through the floor's look-up.
#include <stdexcept>

extern "C" __attribute__((visibility("default"))) int unwind_probe(int fail) {
    try {
        if (fail) throw std::runtime_error("probe");
    } catch (const std::exception&) {
        return 42;
    }
    return 0;
}
