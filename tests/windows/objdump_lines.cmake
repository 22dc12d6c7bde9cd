# objdump_lines(<objdump options> <out>): runs ${OBJDUMP} with the options on
# ${DLL} and leaves its output in <out> as a CMake list of lines. A list does
# not split inside square brackets, which objdump prints on many lines; they
# are read as angle brackets instead.
function(objdump_lines options out)
  separate_arguments(options)
  execute_process(COMMAND ${OBJDUMP} ${options} ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump ${options} ${DLL} failed: ${status}")
  endif()
  string(REPLACE ";" "\\;" dump "${dump}")
  string(REPLACE "[" "<" dump "${dump}")
  string(REPLACE "]" ">" dump "${dump}")
  string(REPLACE "\n" ";" dump "${dump}")
  set(${out} "${dump}" PARENT_SCOPE)
endfunction()
