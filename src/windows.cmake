# The library on Windows: the exact export names, a DLL that needs nothing
# beyond the system and MQRT.dll and takes MQRT.dll from the system directory
# alone, and the DLL's place in dist/. Included at
# the end of src/CMakeLists.txt, which chooses the JNI declarations and the
# platform sources for every host.

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(TAMBRO_WINDOWS_ARCH x86)
else()
  set(TAMBRO_WINDOWS_ARCH x64)
endif()

# The five entry points with their argument bytes on 32-bit Windows.
set(TAMBRO_JNI_ENTRY_POINTS
  "Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__ 8"
  "Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2 12"
  "Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2III 24"
  "Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_2III 28"
  "Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessageLabel 32")

# The export table holds exactly these names. On x86 they carry the
# decoration of 32-bit Windows, a leading underscore and @ with the argument
# bytes, which is what a 32-bit JVM looks for; on x64 they are the plain JNI
# names.
if(MSVC)
  # The compiler decorates a dllexport'ed extern "C" __stdcall function
  # exactly so, and jni_md.h makes JNIEXPORT a dllexport there; the whole
  # archive is linked in, so every entry point's object is in the DLL.
  # The static C and C++ runtime: no Visual C++ redistributable needed.
  set_property(TARGET TAMBRO tambro_core PROPERTY
    MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  # The C runtime's load configuration with DependentLoadFlags =
  # LOAD_LIBRARY_SEARCH_SYSTEM32: the DLL's imports come from the system
  # directory alone (see platform/load_config_mingw.cpp).
  target_link_options(TAMBRO PRIVATE /DEPENDENTLOADFLAG:0x800)
else()
  # GNU ld names a __stdcall symbol Java_...@8 in a module-definition file
  # and adds the leading underscore itself; each line gives the export name
  # first and the symbol it stands for second.
  set(def_text "LIBRARY TAMBRO.dll\nEXPORTS\n")
  foreach(entry IN LISTS TAMBRO_JNI_ENTRY_POINTS)
    separate_arguments(entry)
    list(GET entry 0 name)
    list(GET entry 1 bytes)
    if(TAMBRO_WINDOWS_ARCH STREQUAL x86)
      string(APPEND def_text "  _${name}@${bytes} = ${name}@${bytes}\n")
    else()
      string(APPEND def_text "  ${name}\n")
    endif()
  endforeach()
  set(tambro_def ${CMAKE_CURRENT_BINARY_DIR}/TAMBRO.def)
  file(WRITE ${tambro_def} "${def_text}")
  target_sources(TAMBRO PRIVATE
    ${tambro_def} ${CMAKE_CURRENT_SOURCE_DIR}/platform/load_config_mingw.cpp)
  # The test variant of the DLL (tests/windows) exports the same names.
  set_property(TARGET TAMBRO PROPERTY TAMBRO_MODULE_DEFINITION ${tambro_def})
  # libgcc and libstdc++ linked in, nothing exported but the .def's names.
  target_link_options(TAMBRO PRIVATE -static-libgcc -static-libstdc++ -Wl,--exclude-all-symbols)
endif()

set_target_properties(TAMBRO PROPERTIES PREFIX "" OUTPUT_NAME TAMBRO)

# dist/windows-x86/TAMBRO.dll and dist/windows-x64/TAMBRO.dll: one directory
# per JVM data model, so that the two files cannot be mistaken for each other.
set(TAMBRO_DIST_DIR ${PROJECT_SOURCE_DIR}/dist/windows-${TAMBRO_WINDOWS_ARCH})
if(MSVC)
  add_custom_command(TARGET TAMBRO POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TAMBRO_DIST_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:TAMBRO> ${TAMBRO_DIST_DIR}/TAMBRO.dll
    VERBATIM)
  return()
endif()

# With mingw-w64 a step of our own after every link sets the load
# configuration's directory entry, which GNU ld leaves empty, and strips the
# DLL; only then is it copied anywhere. lld 14 would set the entry itself,
# but Debian's mingw-w64 GCC quietly links with GNU ld whatever -fuse-ld says,
# lld knows no --push-state (CMake's whole-archive), and its image has a zero
# checksum and no source-file records in its symbol table, by which the load
# check traces each symbol to its object. Setting the entry changes the
# directory entry and the checksum alone, and the strip only drops the
# symbols and debugging sections, as tests/windows proves against the
# linker's own output. The step is part of the link's command: every link, a
# reconfigure's included, runs it.
find_program(TAMBRO_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
set(tambro_pe_load_config_source ${PROJECT_SOURCE_DIR}/cmake/pe_load_config.cpp)
set(tambro_pe_load_config ${CMAKE_BINARY_DIR}/host/pe_load_config)
add_custom_command(OUTPUT ${tambro_pe_load_config}
  COMMAND ${TAMBRO_HOST_CXX} -std=c++17 -O2 -Wall -Wextra -Werror
          -o ${tambro_pe_load_config} ${tambro_pe_load_config_source}
  DEPENDS ${tambro_pe_load_config_source}
  COMMENT "pe_load_config for the build host"
  VERBATIM)
add_custom_target(tambro_pe_load_config DEPENDS ${tambro_pe_load_config})
# tests/windows runs it on a fixture of its own.
set_property(TARGET TAMBRO PROPERTY TAMBRO_PE_LOAD_CONFIG ${tambro_pe_load_config})
add_dependencies(TAMBRO tambro_pe_load_config)
set(tambro_finish_dll ${PROJECT_SOURCE_DIR}/cmake/finish_windows_dll.cmake)
set_property(TARGET TAMBRO APPEND PROPERTY LINK_DEPENDS
  ${tambro_pe_load_config} ${tambro_finish_dll})
add_custom_command(TARGET TAMBRO POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:TAMBRO> -DPE_LOAD_CONFIG=${tambro_pe_load_config}
          -DSTRIP=${CMAKE_STRIP} -DDIST_DIR=${TAMBRO_DIST_DIR} -P ${tambro_finish_dll}
  VERBATIM)
