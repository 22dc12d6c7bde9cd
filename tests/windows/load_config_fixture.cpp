/*
 * A DLL whose load configuration is wrong in each way the load-configuration
 * check looks for: 72 bytes, a field set at offset 60 and DependentLoadFlags
 * zero. Its directory entry is set as TAMBRO.dll's is.
 */
#include <cstdint>

extern "C" const std::uint32_t _load_config_used[18] = {72, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0,  0, 0, 0, 0, 0, 1, 0, 0};
