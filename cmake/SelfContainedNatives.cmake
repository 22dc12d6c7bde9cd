# The Linux natives that ship (libmqrt.so, libTAMBRO.so, mqlocal) need
# nothing of the system but glibc, so that the jar runs on any current Linux,
# a slim container image included: the C++ runtime is linked in statically,
# SQLite is compiled into the store (mqlocal/CMakeLists.txt), and every
# symbol but each file's interface stays local (its version script), so that
# a JVM that has loaded another libstdc++ or another SQLite is not disturbed.
# The sanitizer builds link the system's shared C++ runtime and SQLite, as
# their own runtimes expect, and ship nothing.
if(NOT WIN32 AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(tambro_self_contained_default ON)
else()
  set(tambro_self_contained_default OFF)
endif()
option(TAMBRO_SELF_CONTAINED_NATIVES
  "Link the Linux natives with the C++ runtime and SQLite inside, and make their stripped copies"
  ${tambro_self_contained_default})

# Makes `target`, whose file is named `file`, one of the natives that ship. With TAMBRO_SELF_CONTAINED_NATIVES,
# links it with the static C++ runtime (and glibc_floor.c) and, after each link, writes the copy
# that ships, shipped/<file> in the current binary directory: without debug information or symbol
# table, and with a .gnu_debuglink to shipped/<file>.debug, which keeps what
# was taken out (gdb finds it there). The build tree's own file keeps its
# symbols, which the tests read. The target property TAMBRO_SHIPPED_FILE
# names the copy that ships (the file itself when nothing is stripped).
function(tambro_shipped_native target file)
  if(NOT TAMBRO_SELF_CONTAINED_NATIVES)
    set_target_properties(${target} PROPERTIES TAMBRO_SHIPPED_FILE "$<TARGET_FILE:${target}>")
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  # The static runtime's two calls newer than glibc 2.34 (glibc_floor.c says why).
  set(floor ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/glibc_floor.c)
  target_sources(${target} PRIVATE ${floor})
  set_source_files_properties(${floor} PROPERTIES COMPILE_OPTIONS -fvisibility=hidden)
  set(shipped "${CMAKE_CURRENT_BINARY_DIR}/shipped/${file}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/shipped"
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug "$<TARGET_FILE:${target}>" "${shipped}.debug"
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${shipped}.debug "$<TARGET_FILE:${target}>" "${shipped}"
    VERBATIM)
  set_target_properties(${target} PROPERTIES TAMBRO_SHIPPED_FILE "${shipped}")
endfunction()
