# tavre-get.exe end to end under Wine, against the native loopback server, and the
# system services it takes in place of OpenSSL and libcurl.
if(NOT TARGET tavre-get)
  return()
endif()
add_executable(tavre_get_exe_tests ${TAVRE_TEST_ROOT}/windows/TavreGetExeTest.cpp)
target_link_libraries(tavre_get_exe_tests PRIVATE tavre_get_core tavre_testsupport GTest::gtest GTest::gtest_main)
target_compile_options(tavre_get_exe_tests PRIVATE ${TAVRE_WARNINGS})
tavre_windows_test_shim(tavre_get_exe_tests)
add_dependencies(tavre_get_exe_tests tavre-get)
gtest_discover_tests(tavre_get_exe_tests TEST_PREFIX cli. DISCOVERY_TIMEOUT 120 WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/bin
  PROPERTIES TIMEOUT 300 ENVIRONMENT "${TAVRE_TEST_ENV}")

# tavre.dll and the system's DLLs, nothing else (libstdc++ and jsoncpp are linked in).
add_test(NAME cli.tavre_get_exe_imports
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:tavre-get>
          -P ${TAVRE_TEST_ROOT}/windows/CheckExeImports.cmake)
