# Checks a DLL's export and import tables as objdump -p prints them.
#
#   cmake -DOBJDUMP=<objdump> -DDLL=<file> -DDLL_NAME=<name in the export table>
#         "-DEXPORTS=<name;...>" "-DIMPORT_DLLS=<dll;...>"
#         "-DIMPORTS_FROM=<dll>" "-DIMPORTED=<name;...>" -P check_pe_tables.cmake
#
# The export table must name DLL_NAME and hold exactly EXPORTS; the DLL must
# import from exactly IMPORT_DLLS (compared without regard to case, as Windows
# does), and from IMPORTS_FROM exactly the names IMPORTED.

cmake_minimum_required(VERSION 3.25)

foreach(var OBJDUMP DLL DLL_NAME EXPORTS IMPORT_DLLS IMPORTS_FROM IMPORTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_pe_tables: ${var} not given")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/objdump_lines.cmake)
objdump_lines(-p lines)

set(errors)
set(table_name "")
set(exports)
set(import_dlls)
set(imports_from_dll)
set(section "")
set(current_dll "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Name[ \t]+[0-9a-fA-F]+ (.+)$")
    set(table_name "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^<Ordinal/Name Pointer> Table")
    set(section "export names")
  elseif(line MATCHES "^\tDLL Name: (.+)$")
    set(section "import names")
    set(current_dll "${CMAKE_MATCH_1}")
    list(APPEND import_dlls "${current_dll}")
  elseif(line STREQUAL "")
    set(section "")
  elseif(section STREQUAL "export names" AND line MATCHES "^\t< *[0-9]+> (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(section STREQUAL "import names" AND line MATCHES "^\t[0-9a-fA-F]+\t +[0-9]+ +(.+)$")
    string(TOLOWER "${current_dll}" dll_lower)
    string(TOLOWER "${IMPORTS_FROM}" from_lower)
    if(dll_lower STREQUAL from_lower)
      list(APPEND imports_from_dll "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()

# Compares two lists as sets; `lower` compares without regard to case.
function(expect_same_set what got expected lower)
  if(lower)
    string(TOLOWER "${got}" got)
    string(TOLOWER "${expected}" expected)
  endif()
  list(SORT got)
  list(SORT expected)
  if(NOT "${got}" STREQUAL "${expected}")
    set(errors "${errors}\n  ${what}:\n    got      ${got}\n    expected ${expected}" PARENT_SCOPE)
  endif()
endfunction()

if(NOT table_name STREQUAL DLL_NAME)
  string(APPEND errors "\n  the export table names '${table_name}', expected '${DLL_NAME}'")
endif()
expect_same_set("exports" "${exports}" "${EXPORTS}" FALSE)
expect_same_set("DLLs imported from" "${import_dlls}" "${IMPORT_DLLS}" TRUE)
expect_same_set("names imported from ${IMPORTS_FROM}" "${imports_from_dll}" "${IMPORTED}" FALSE)

if(errors)
  message(FATAL_ERROR "${DLL}:${errors}")
endif()
list(LENGTH exports export_count)
message(STATUS "${DLL}: ${export_count} exports and ${import_dlls} imports as expected")
