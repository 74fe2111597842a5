# cmake -DNM=nm -DLIBRARY=libtavre.so -P CheckExports.cmake
# Fails unless the defined dynamic symbols are exactly CreateTAVRE.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed (${rc}): ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(symbols "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>"; the name is the last field.
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND symbols "${name}")
endforeach()
if(NOT symbols STREQUAL "CreateTAVRE")
  message(FATAL_ERROR "expected only CreateTAVRE, found: ${symbols}")
endif()
message(STATUS "exports: ${symbols}")
