# Fails unless the dynamic symbol table of LIBRARY defines exactly the names
# of EXPECTED, by default the five native methods.
# Run as: cmake -DLIBRARY=<file> -DNM=<nm> [-DEXPECTED=<names>] -P check_exports.cmake
if(DEFINED EXPECTED)
  set(expected ${EXPECTED})
else()
  set(expected
    Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__
    Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2
    Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2III
    Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessageLabel
    Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_2III
  )
endif()
execute_process(
  COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
  OUTPUT_VARIABLE table
  RESULT_VARIABLE status
)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(defined)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) ")
    list(APPEND defined ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT defined)
list(SORT expected)
if(NOT defined STREQUAL expected)
  string(REPLACE ";" "\n  " shown "${defined}")
  list(JOIN expected "\n  " wanted)
  message(FATAL_ERROR "${LIBRARY} defines these dynamic symbols:\n  ${shown}\n"
                      "but it must define exactly these:\n  ${wanted}")
endif()
list(JOIN expected ", " wanted)
message(STATUS "exports: exactly ${wanted}")
