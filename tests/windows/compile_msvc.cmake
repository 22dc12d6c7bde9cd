# Compiles the library's sources as the MSVC build has them, with clang in
# MSVC mode and our own minimal declarations in place of the Windows SDK and
# the MSVC runtime's headers, and checks the objects:
#
#   cmake -DCLANG=<clang> -DTARGET=<i686|x86_64>-pc-windows-msvc -DOBJDUMP=<objdump>
#         "-DSOURCES=<file;...>" "-DINCLUDES=<dir;...>" -DOUT_DIR=<dir>
#         "-DEXPORTS=<name;...>" -DSEH_HANDLER=<symbol> -DCXX_HANDLER=<symbol>
#         -P compile_msvc.cmake
#
# The fault guard's __try/__except becomes structured exception handling (a
# filter, and the SEH_HANDLER the compiler's scope tables use); the call
# guard's catch-all is a C++ handler of the MSVC runtime (CXX_HANDLER); and
# the entry points' dllexport asks the linker for exactly EXPORTS, with the
# decoration of 32-bit Windows on x86. Nothing is linked: there is no MSVC
# runtime here.

cmake_minimum_required(VERSION 3.25)

foreach(var CLANG TARGET OBJDUMP SOURCES INCLUDES OUT_DIR EXPORTS SEH_HANDLER CXX_HANDLER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compile_msvc: ${var} not given")
  endif()
endforeach()

file(MAKE_DIRECTORY ${OUT_DIR})
set(include_flags)
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags -isystem ${dir})
endforeach()

# MSVC's CMake defaults: /EHsc, /O2, NDEBUG. jni.h puts __stdcall on its
# variadic functions, which MSVC ignores as well.
set(errors)
foreach(source IN LISTS SOURCES)
  get_filename_component(name ${source} NAME_WE)
  set(object ${OUT_DIR}/${name}.obj)
  execute_process(
    COMMAND ${CLANG} --target=${TARGET} -fms-extensions -fexceptions -fcxx-exceptions -std=c++17
            -O2 -DNDEBUG -Wall -Wextra -Wno-ignored-attributes ${include_flags} -c ${source}
            -o ${object}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(APPEND errors "\n  ${source} does not compile:\n${out}")
  endif()
  set(object_${name} ${object})
endforeach()
if(errors)
  message(FATAL_ERROR "${TARGET}:${errors}")
endif()

# The symbols of one object as objdump -t prints them.
function(symbols_of object out)
  execute_process(COMMAND ${OBJDUMP} -t ${object} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump -t ${object} failed")
  endif()
  set(${out} "${dump}" PARENT_SCOPE)
endfunction()

symbols_of(${object_fault_guard_msvc} guard)
if(NOT guard MATCHES "\\(sec +[1-9][0-9]*\\)[^\n]* \\?runWithFaultGuard@platform@@")
  string(APPEND errors "\n  fault_guard_msvc.obj does not define platform::runWithFaultGuard")
endif()
if(NOT guard MATCHES "\\?filt\\$[^\n]*runWithFaultGuard")
  string(APPEND errors "\n  fault_guard_msvc.obj has no __except filter")
endif()
if(NOT guard MATCHES "\\(sec +0\\)[^\n]* ${SEH_HANDLER}\n")
  string(APPEND errors "\n  fault_guard_msvc.obj does not use ${SEH_HANDLER}")
endif()

symbols_of(${object_call_guard} call_guard)
if(NOT call_guard MATCHES "\\(sec +0\\)[^\n]* ${CXX_HANDLER}\n")
  string(APPEND errors "\n  call_guard.obj does not use ${CXX_HANDLER}")
endif()

# The linker directives are printable text inside the object.
file(STRINGS ${object_entry_points} directives REGEX "/EXPORT:")
string(REGEX MATCHALL "/EXPORT:(\"[^\"]+\"|[^ ]+)" asked "${directives}")
set(exported)
foreach(directive IN LISTS asked)
  string(REGEX REPLACE "^/EXPORT:\"?([^\"]+)\"?$" "\\1" directive "${directive}")
  list(APPEND exported "${directive}")
endforeach()
list(SORT exported)
set(expected ${EXPORTS})
list(SORT expected)
if(NOT "${exported}" STREQUAL "${expected}")
  string(APPEND errors "\n  entry_points.obj exports:\n    got      ${exported}\n    expected ${expected}")
endif()

if(errors)
  message(FATAL_ERROR "${TARGET}:${errors}")
endif()
list(LENGTH SOURCES count)
message(STATUS "${TARGET}: ${count} sources compiled; SEH guard, C++ catch-all and exports as expected")
