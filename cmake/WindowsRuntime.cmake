# The MSMQ runtime on Windows: target mqrt_import, the import library that
# binds the library's calls to MQRT.dll.
#
# MQRT.dll exports its four calls undecorated. On 32-bit Windows they are
# __stdcall, so the objects refer to _MQOpenQueue@16 and the like; the import
# library maps each such symbol to the undecorated export name. With
# mingw-w64 it is made here from a module-definition file with dlltool
# (--kill-at strips the @N from the import names only); with MSVC the
# Windows SDK's own mqrt.lib does the same job.

# The four calls with their argument bytes on 32-bit Windows.
set(TAMBRO_MQRT_CALLS
  "MQOpenQueue 16"
  "MQReceiveMessage 32"
  "MQSendMessage 12"
  "MQCloseQueue 4")

# Writes a module-definition file for a DLL named `dll_name` that exports the
# four calls: decorated stdcall symbols on 32-bit targets (`def_style`
# "import" lists them for dlltool --kill-at; "export" aliases the undecorated
# export name to the decorated symbol, for a DLL that defines the calls),
# plain names on 64-bit targets.
function(tambro_write_mqrt_def path dll_name def_style)
  set(text "LIBRARY ${dll_name}\nEXPORTS\n")
  foreach(call IN LISTS TAMBRO_MQRT_CALLS)
    separate_arguments(call)
    list(GET call 0 name)
    list(GET call 1 bytes)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND def_style STREQUAL "import")
      string(APPEND text "  ${name}@${bytes}\n")
    elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
      string(APPEND text "  ${name} = ${name}@${bytes}\n")
    else()
      string(APPEND text "  ${name}\n")
    endif()
  endforeach()
  file(WRITE ${path} "${text}")
endfunction()

add_library(mqrt_import INTERFACE)

if(MSVC)
  # The Windows SDK's import library; its declarations are not used, only the
  # bindings, so no SDK header is involved.
  target_link_libraries(mqrt_import INTERFACE mqrt.lib)
else()
  if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES ${TAMBRO_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
  endif()
  set(mqrt_def ${CMAKE_BINARY_DIR}/mqrt/mqrt-import.def)
  set(mqrt_lib ${CMAKE_BINARY_DIR}/mqrt/libmqrt_import.a)
  tambro_write_mqrt_def(${mqrt_def} MQRT.dll import)
  add_custom_command(
    OUTPUT ${mqrt_lib}
    COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${mqrt_def} --dllname MQRT.dll
            --output-lib ${mqrt_lib}
    DEPENDS ${mqrt_def}
    COMMENT "Import library for MQRT.dll"
    VERBATIM)
  add_custom_target(mqrt_import_library DEPENDS ${mqrt_lib})
  add_dependencies(mqrt_import mqrt_import_library)
  target_link_libraries(mqrt_import INTERFACE ${mqrt_lib})
endif()
