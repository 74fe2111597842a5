# The public header repeats the project's version as TAVRE_VERSION_* macros, for hosts
# that test it in the preprocessor; a release that bumps one and not the other stops here.
set(_tavre_header "${PROJECT_SOURCE_DIR}/include/tavre/tavre.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tavre_header}")
file(STRINGS "${_tavre_header}" _tavre_lines REGEX "^#define TAVRE_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
foreach(_part MAJOR MINOR PATCH STRING)
  set(_tavre_${_part} "?")
  foreach(_line IN LISTS _tavre_lines)
    if(_line MATCHES "^#define TAVRE_VERSION_${_part} \"?([0-9.]+)\"?$")
      set(_tavre_${_part} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
if(NOT "${_tavre_MAJOR}.${_tavre_MINOR}.${_tavre_PATCH}" STREQUAL PROJECT_VERSION
   OR NOT _tavre_STRING STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/tavre/tavre.h has version ${_tavre_MAJOR}.${_tavre_MINOR}.${_tavre_PATCH} "
    "(string \"${_tavre_STRING}\"); project(VERSION) is ${PROJECT_VERSION}: change both together")
endif()
