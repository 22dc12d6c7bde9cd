# Fails unless the dynamic symbol table of LIBRARY defines exactly the five
# native methods. Run as: cmake -DLIBRARY=<file> -DNM=<nm> -P check_exports.cmake
set(expected
  Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__
  Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2
  Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2III
  Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessageLabel
  Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_2III
)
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
  message(FATAL_ERROR "${LIBRARY} defines these dynamic symbols:\n  ${shown}\n"
                      "but it must define exactly the five native methods")
endif()
message(STATUS "exports: exactly the five native methods")
