# Makes TAMBRO.jar: the class jar with each platform's native files under
# quenlat/com/tabrek/native/<platform>/, beside their natives.list (SHA-256
# and name of each, as sha256sum writes them, the libraries in load order;
# a name that ends in neither .so nor .dll is a program, such as mqlocal).
#
#   cmake -DJAR_TOOL=jar -DCLASSES_JAR=classes.jar -DOUTPUT=TAMBRO.jar
#         -DSTAGE=dir "-DNATIVES=linux-x86_64=/b/libmqrt.so;linux-x86_64=/b/libTAMBRO.so;linux-x86_64=/b/mqlocal;..."
#         -P assemble_jar.cmake
#
# A Linux native may search $ORIGIN and nothing else: no path of the build
# machine ships, and libTAMBRO.so finds the libmqrt.so extracted beside it.
cmake_minimum_required(VERSION 3.25)
foreach(required JAR_TOOL CLASSES_JAR OUTPUT STAGE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "assemble_jar.cmake: ${required} not given")
  endif()
endforeach()

set(folder quenlat/com/tabrek/native)
file(REMOVE_RECURSE ${STAGE})
set(platforms)
foreach(native IN LISTS NATIVES)
  if(NOT native MATCHES "^([a-z0-9_-]+)=(.+)$")
    message(FATAL_ERROR "assemble_jar.cmake: not PLATFORM=FILE: ${native}")
  endif()
  set(platform ${CMAKE_MATCH_1})
  set(source ${CMAKE_MATCH_2})
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "assemble_jar.cmake: ${source} does not exist")
  endif()
  get_filename_component(name ${source} NAME)
  set(staged ${STAGE}/${folder}/${platform}/${name})
  file(MAKE_DIRECTORY ${STAGE}/${folder}/${platform})
  file(COPY_FILE ${source} ${staged})
  if(platform MATCHES "^linux-")
    file(READ_ELF ${staged} RPATH rpath RUNPATH runpath CAPTURE_ERROR elf_error)
    if(elf_error)
      message(FATAL_ERROR "assemble_jar.cmake: ${source}: ${elf_error}")
    endif()
    foreach(search_path IN ITEMS "${rpath}" "${runpath}")
      if(NOT search_path STREQUAL "" AND NOT search_path STREQUAL "$ORIGIN")
        message(FATAL_ERROR "assemble_jar.cmake: ${source} searches ${search_path}, not $ORIGIN alone")
      endif()
    endforeach()
  endif()
  file(SHA256 ${staged} sum)
  if(NOT platform IN_LIST platforms)
    list(APPEND platforms ${platform})
    set(index_${platform} "")
  endif()
  string(APPEND index_${platform} "${sum}  ${name}\n")
endforeach()
foreach(platform IN LISTS platforms)
  file(WRITE ${STAGE}/${folder}/${platform}/natives.list "${index_${platform}}")
endforeach()

file(COPY_FILE ${CLASSES_JAR} ${OUTPUT}.part)
if(platforms)
  execute_process(COMMAND ${JAR_TOOL} --update --file ${OUTPUT}.part -C ${STAGE} ${folder}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "assemble_jar.cmake: ${JAR_TOOL} failed: ${status}")
  endif()
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
