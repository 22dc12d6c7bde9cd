/*
 * The DLL's load configuration with mingw-w64: data only, read by the
 * Windows loader before anything of the DLL runs.
 *
 * Its one setting is DependentLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32: from
 * Windows 10 1607 on, the loader looks for the DLL's static imports (MQRT.dll
 * above all) in the system directory alone, never in java.exe's directory,
 * the current directory or PATH, where anyone could plant a file of that
 * name. Older Windows ignores the field and searches as before. Every other
 * field is zero: no security cookie, no lock prefix table, nothing the loader
 * would act on.
 *
 * GNU ld links this object but leaves the image's load-configuration
 * directory entry empty; cmake/pe_load_config.cpp points the entry at the
 * symbol after each link. With MSVC the C runtime brings its own structure
 * and /DEPENDENTLOADFLAG sets the field: this file is not built there.
 *
 * The layout is that of the PE format's load configuration, with
 * pointer-sized fields 4 bytes wide on x86 and 8 on x64.
 */
#include <cstddef>
#include <cstdint>

namespace platform {

using Pointer = std::uintptr_t;

struct LoadConfiguration {
    std::uint32_t size;
    std::uint32_t timeDateStamp;
    std::uint16_t majorVersion;
    std::uint16_t minorVersion;
    std::uint32_t globalFlagsClear;
    std::uint32_t globalFlagsSet;
    std::uint32_t criticalSectionDefaultTimeout;
    Pointer deCommitFreeBlockThreshold;
    Pointer deCommitTotalFreeThreshold;
    Pointer lockPrefixTable;
    Pointer maximumAllocationSize;
    Pointer virtualMemoryThreshold;
    Pointer processAffinityMask;
    std::uint32_t processHeapFlags;
    std::uint16_t csdVersion;
    std::uint16_t dependentLoadFlags;
    Pointer editList;
    Pointer securityCookie;
#if defined(_WIN64)
    /* Unused on x64, whose exception handling is table-based; but without
     * them (0x60 bytes) llvm-readobj 14 reads the bytes after the structure
     * as these two fields. */
    Pointer seHandlerTable;
    Pointer seHandlerCount;
#endif
    /* On x86 the structure ends before the SEH handler table fields, so that
     * the image declares no table of safe exception handlers, as before it
     * had a load configuration. The fault guard registers a frame handler of
     * this DLL's own that is in no such table, and Windows runs only the
     * listed handlers of an image that declares one. */
};

constexpr std::uint16_t loadLibrarySearchSystem32 = 0x0800;

#if defined(_WIN64)
static_assert(sizeof(LoadConfiguration) == 0x70, "x64 load configuration size");
static_assert(offsetof(LoadConfiguration, dependentLoadFlags) == 78, "DependentLoadFlags offset");
#else
static_assert(sizeof(LoadConfiguration) == 0x40, "x86 load configuration size");
static_assert(offsetof(LoadConfiguration, dependentLoadFlags) == 54, "DependentLoadFlags offset");
#endif

}  // namespace platform

/* The name the PE linkers look for; the loader reads the structure through
 * the directory entry, and nothing of the DLL refers to it. */
extern "C" const platform::LoadConfiguration _load_config_used = {
    sizeof(platform::LoadConfiguration), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    platform::loadLibrarySearchSystem32};
