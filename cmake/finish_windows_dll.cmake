# Finishes TAMBRO.dll after each mingw-w64 link, before anything copies it:
#
#   cmake -DDLL=<linked DLL> -DPE_LOAD_CONFIG=<tool> -DSTRIP=<strip> -DDIST_DIR=<dir>
#         -P finish_windows_dll.cmake
#
# Beside DLL it leaves unflagged/TAMBRO.dll, the linker's output as it was,
# for the tests to compare against, and unstripped/TAMBRO.dll, flagged with
# its symbol table, for debugging. DLL itself becomes the shipped file: the
# load-configuration entry set (pe_load_config) and stripped. DLL and the
# unstripped copy go to DIST_DIR and DIST_DIR/unstripped. On any failure DLL
# is removed, so that the next build links again instead of taking a DLL
# without the flag for up to date.

cmake_minimum_required(VERSION 3.25)

foreach(var DLL PE_LOAD_CONFIG STRIP DIST_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "finish_windows_dll: ${var} not given")
  endif()
endforeach()

get_filename_component(dir ${DLL} DIRECTORY)
get_filename_component(name ${DLL} NAME)

# Runs one step; a failed one removes DLL and ends the script.
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE ${DLL})
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "finish_windows_dll: '${command}' failed (${status}); ${DLL} removed")
  endif()
endfunction()

step(${CMAKE_COMMAND} -E make_directory ${dir}/unflagged ${dir}/unstripped ${DIST_DIR}/unstripped)
step(${CMAKE_COMMAND} -E copy ${DLL} ${dir}/unflagged/${name})
step(${PE_LOAD_CONFIG} ${DLL})
step(${CMAKE_COMMAND} -E copy ${DLL} ${dir}/unstripped/${name})
# strip keeps the data directories and computes the checksum again.
step(${STRIP} --strip-all ${DLL})
step(${CMAKE_COMMAND} -E copy_if_different ${DLL} ${DIST_DIR}/${name})
step(${CMAKE_COMMAND} -E copy_if_different ${dir}/unstripped/${name} ${DIST_DIR}/unstripped/${name})
