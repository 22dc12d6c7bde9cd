# cmake -DDIR=<folder> -P check_no_jni_include.cmake
#
# Fails when any file under DIR includes jni.h or jni_md.h. The queue layer
# is written against the runtime's declarations alone; the Java side of a
# call (strings, the JNIEnv) belongs to src/jni.
if(NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "DIR (${DIR}) is not a folder")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false "${DIR}/*")
if(NOT files)
  message(FATAL_ERROR "no files under ${DIR}: nothing to check")
endif()

set(offenders "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]jni(_md)?\\.h[>\"]")
  foreach(line IN LISTS lines)
    string(APPEND offenders "\n  ${file}: ${line}")
  endforeach()
endforeach()
if(offenders)
  message(FATAL_ERROR "files under ${DIR} include jni.h:${offenders}")
endif()
list(LENGTH files count)
message(STATUS "${count} files under ${DIR}, none includes jni.h")
