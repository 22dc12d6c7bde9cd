/*
 * Two glibc calls newer than glibc 2.34 that the static C++ runtime refers
 * to, defined here so that the natives that ship bind these instead and run
 * on glibc 2.34 (the version a program linked here needs for its start-up
 * anyway). Linked into each of them by tambro_shipped_native; compiled with
 * hidden visibility, and kept local by each file's version script, so that
 * nothing outside the file ever binds them.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>

/*
 * glibc 2.35's look-up of the loaded object holding an address, which the
 * unwinder of a static libgcc calls for every frame of a thrown exception:
 * the object's mapped range and its PT_GNU_EH_FRAME segment, or -1 when no
 * object holds `address`. Found with dl_iterate_phdr, as that unwinder did
 * itself before glibc had the call; exceptions are rare enough here that
 * the slower walk costs nothing that matters.
 */
struct floor_search {
    uintptr_t address;
    struct dl_find_object* result;
};

static int floor_visit(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct floor_search* search = data;
    uintptr_t start = UINTPTR_MAX, end = 0;
    void* eh_frame = NULL;
    int holds = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        uintptr_t at = info->dlpi_addr + segment->p_vaddr;
        if (segment->p_type == PT_LOAD) {
            if (at < start) start = at;
            if (at + segment->p_memsz > end) end = at + segment->p_memsz;
            if (search->address >= at && search->address < at + segment->p_memsz) holds = 1;
        } else if (segment->p_type == PT_GNU_EH_FRAME) {
            eh_frame = (void*)at;
        }
    }
    if (!holds) return 0;
    memset(search->result, 0, sizeof *search->result);
    search->result->dlfo_map_start = (void*)start;
    search->result->dlfo_map_end = (void*)end;
    search->result->dlfo_eh_frame = eh_frame;
    return 1;
}

int _dl_find_object(void* address, struct dl_find_object* result) {
    struct floor_search search = {(uintptr_t)address, result};
    return dl_iterate_phdr(floor_visit, &search) ? 0 : -1;
}

/*
 * glibc 2.36's random numbers, which std::random_device may use. Nothing
 * here makes a random_device; the call is reached only through the C++
 * runtime's own objects, and reads the kernel's generator as glibc's does.
 */
uint32_t arc4random(void) {
    uint32_t value;
    while (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value) {
    }
    return value;
}
