# The warnings of the project's own targets (TAVRE_WARNINGS), per compiler. GCC and
# clang take the same set; clang adds its lock analysis on request. Third-party headers
# come in as system headers and stay quiet.
#   TAVRE_WERROR        every warning is an error (scripts/test.sh and CI build so)
#   TAVRE_THREAD_SAFETY clang's -Wthread-safety, its findings always errors
#                       (scripts/check-thread-safety.sh)
option(TAVRE_WERROR "Treat warnings of the project's own code as errors" OFF)
option(TAVRE_THREAD_SAFETY "clang: check the lock annotations (-Wthread-safety), findings are errors" OFF)

set(TAVRE_WARNINGS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND TAVRE_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion)
  if(TAVRE_WERROR)
    list(APPEND TAVRE_WARNINGS -Werror)
  endif()
endif()

if(TAVRE_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAVRE_THREAD_SAFETY needs clang: configure with CXX=clang++ CC=clang")
  endif()
  list(APPEND TAVRE_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

# GCC 12's sanitizer builds report std::regex's own std::function members as maybe
# uninitialized (inside libstdc++); the plain build keeps the warning.
if(TAVRE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TAVRE_WARNINGS -Wno-maybe-uninitialized)
endif()
