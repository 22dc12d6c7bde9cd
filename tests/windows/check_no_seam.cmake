# Checks that a DLL carries the library's own memory functions and nothing
# of the test build's allocation seam:
#
#   cmake -DOBJDUMP=<objdump> -DDLL=<file> [-DSYMBOLS=<the unstripped DLL>]
#         -P check_no_seam.cmake
#
# Its symbol table has the objects of heap.cpp and zeroed_block_win.cpp and
# no symbol of the seam or its controls; it imports VirtualAlloc and
# VirtualFree, which only the library's own receive buffer calls. A stripped
# DLL is read with the symbol table of SYMBOLS, as check_load_runs_nothing
# does.

cmake_minimum_required(VERSION 3.25)

foreach(var OBJDUMP DLL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_no_seam: ${var} not given")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/objdump_lines.cmake)
objdump_lines(-p tables)
symbol_lines(symbols)
list(JOIN tables "\n" dump)
list(JOIN symbols "\n" symbol_dump)
string(APPEND dump "\n${symbol_dump}")

set(errors)
foreach(source heap.cpp zeroed_block_win.cpp)
  string(REPLACE "." "\\." pattern "${source}")
  if(NOT dump MATCHES "\\(scl +103\\) \\(nx [0-9]+\\) 0x[0-9a-fA-F]+ ${pattern}\n")
    string(APPEND errors "\n  no object of ${source} in the symbol table")
  endif()
endforeach()
foreach(mark allocseam allocation_seam testSeam)
  string(FIND "${dump}" "${mark}" at)
  if(NOT at EQUAL -1)
    string(APPEND errors "\n  the allocation seam is in it: '${mark}' in objdump's output")
  endif()
endforeach()
foreach(call VirtualAlloc VirtualFree)
  if(NOT dump MATCHES "\n\t[0-9a-fA-F]+\t +[0-9]+ +${call}\n")
    string(APPEND errors "\n  ${call} is not imported")
  endif()
endforeach()

if(errors)
  message(FATAL_ERROR "${DLL}:${errors}")
endif()
message(STATUS "${DLL}: the library's own memory functions, no allocation seam")
