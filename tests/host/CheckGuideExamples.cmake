# cmake -DGUIDE=docs/host-guide.md -DEXAMPLES_DIR=tools/examples -P CheckGuideExamples.cmake
# Fails unless the guide shows every example exactly as the built file is.
file(READ "${GUIDE}" guide)
file(GLOB examples "${EXAMPLES_DIR}/*.cpp" "${EXAMPLES_DIR}/*.c")
if(NOT examples)
  message(FATAL_ERROR "no examples in ${EXAMPLES_DIR}")
endif()
foreach(example IN LISTS examples)
  file(READ "${example}" text)
  string(FIND "${guide}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the host guide's copy of ${example} differs from the file")
  endif()
endforeach()
