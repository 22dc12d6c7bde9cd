# What the two mingw-w64 toolchains share; each sets CMAKE_SYSTEM_PROCESSOR
# and TAMBRO_MINGW_TRIPLE, then includes this file.
#
# The -win32 compilers use the native Windows thread model, so libstdc++ needs
# no winpthread; with libgcc and libstdc++ linked statically the DLL imports
# from KERNEL32.dll and msvcrt.dll only (and MQRT.dll). Programs built here
# run under Wine.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TAMBRO_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${TAMBRO_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${TAMBRO_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${TAMBRO_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${TAMBRO_MINGW_TRIPLE}-objdump)
set(CMAKE_STRIP ${TAMBRO_MINGW_TRIPLE}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${TAMBRO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine; Debian's wine launcher picks the 32-bit or the
# 64-bit loader from the executable.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
