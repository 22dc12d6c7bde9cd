/* Loads the shipped copy of the unwind probe and has it throw: exit 0 when
 * its exception was caught, as the probe reports with 42. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* probe = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (probe == NULL) {
        printf("FAIL %s\n", dlerror());
        return 1;
    }
    int (*call)(int) = (int (*)(int))dlsym(probe, "unwind_probe");
    if (call == NULL || call(1) != 42) {
        printf("FAIL the probe's exception was not caught\n");
        return 1;
    }
    printf("the probe's exception was caught\n");
    return 0;
}
