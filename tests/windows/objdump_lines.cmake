# objdump_file_lines(<file> <objdump options> <out>): runs ${OBJDUMP} with the
# options on <file> and leaves its output in <out> as a CMake list of lines. A
# list does not split inside square brackets, which objdump prints on many
# lines; they are read as angle brackets instead.
function(objdump_file_lines file options out)
  separate_arguments(options)
  execute_process(COMMAND ${OBJDUMP} ${options} ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump ${options} ${file} failed: ${status}")
  endif()
  string(REPLACE ";" "\\;" dump "${dump}")
  string(REPLACE "[" "<" dump "${dump}")
  string(REPLACE "]" ">" dump "${dump}")
  string(REPLACE "\n" ";" dump "${dump}")
  set(${out} "${dump}" PARENT_SCOPE)
endfunction()

# objdump_lines(<objdump options> <out>): the same for ${DLL}.
function(objdump_lines options out)
  objdump_file_lines(${DLL} "${options}" lines)
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# objdump_sections(<file> <prefix>): from objdump -h, <prefix>_loaded, the
# sections that are loaded ("name size vma lma alignment flags") in table
# order; <prefix>_contents, "name vma size file-offset" of those with
# contents; <prefix>_debugging, the debugging sections as <prefix>_loaded.
function(objdump_sections file prefix)
  objdump_file_lines(${file} -h lines)
  set(loaded)
  set(debugging)
  set(contents)
  set(pending "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ +[0-9]+ ([^ ]+) +([0-9a-f]+) +([0-9a-f]+) +([0-9a-f]+) +([0-9a-f]+) +(2\\*\\*[0-9]+)$")
      set(pending "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} ${CMAKE_MATCH_6}")
      set(pending_data "${CMAKE_MATCH_1} ${CMAKE_MATCH_3} ${CMAKE_MATCH_2} ${CMAKE_MATCH_5}")
    elseif(NOT pending STREQUAL "" AND line MATCHES "^ +([A-Z_, ]+)$")
      string(REPLACE " " "" flags "${CMAKE_MATCH_1}")
      if(flags MATCHES "DEBUGGING")
        list(APPEND debugging "${pending} ${flags}")
      else()
        list(APPEND loaded "${pending} ${flags}")
        if(flags MATCHES "CONTENTS")
          list(APPEND contents "${pending_data}")
        endif()
      endif()
      set(pending "")
    endif()
  endforeach()
  set(${prefix}_loaded "${loaded}" PARENT_SCOPE)
  set(${prefix}_debugging "${debugging}" PARENT_SCOPE)
  set(${prefix}_contents "${contents}" PARENT_SCOPE)
endfunction()

# symbol_lines(<out>): objdump -t of ${SYMBOLS} when it is given, else of
# ${DLL}. SYMBOLS is the unstripped DLL that a stripped DLL was made from,
# and must have its loaded sections; the symbols' section numbers are those
# of ${symbol_file}, set here.
function(symbol_lines out)
  if(DEFINED SYMBOLS)
    objdump_sections(${DLL} dll)
    objdump_sections(${SYMBOLS} symbols)
    if(NOT dll_loaded STREQUAL symbols_loaded)
      message(FATAL_ERROR "${DLL}: its sections are not those of ${SYMBOLS}, which gives its symbols")
    endif()
    set(file ${SYMBOLS})
  else()
    set(file ${DLL})
  endif()
  objdump_file_lines(${file} -t lines)
  set(${out} "${lines}" PARENT_SCOPE)
  set(symbol_file ${file} PARENT_SCOPE)
endfunction()
