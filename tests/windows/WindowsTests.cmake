# The test suites of the Windows build, run under Wine through CMAKE_CROSSCOMPILING_EMULATOR.
# Sources that need the in-process loopback server (POSIX sockets and OpenSSL) are left
# out; the network tests of this build talk to a server that runs natively beside Wine
# (TAVRE_TEST_SERVER, see scripts/test-windows.sh).
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(TAVRE_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's source")
add_subdirectory(${TAVRE_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)  # defines GTest::gtest
include(GoogleTest)

set(TAVRE_TEST_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
set(TAVRE_TEST_ENV "TAVRE_PING_PRIMARY=127.0.0.1;TAVRE_PING_SECONDARY=127.0.0.2")

# POSIX calls the tests make, over the Windows API, ahead of every test source.
add_library(tavre_testshim STATIC ${TAVRE_TEST_ROOT}/support/win32/TestShim.c)
function(tavre_windows_test_shim target)
  target_include_directories(${target} BEFORE PRIVATE ${TAVRE_TEST_ROOT}/support/win32)
  target_compile_options(${target} PRIVATE -include ${TAVRE_TEST_ROOT}/support/win32/TestShim.h)
  target_link_libraries(${target} PRIVATE tavre_testshim ws2_32 psapi)
endfunction()

# The loopback server runs natively (windows/TestServerMain.cpp); its instances are
# reached through the same TestHttpServer class.
add_library(tavre_testsupport STATIC ${TAVRE_TEST_ROOT}/support/TestServices.cpp ${TAVRE_TEST_ROOT}/support/TempDir.cpp
  ${TAVRE_TEST_ROOT}/support/TestContent.cpp
  ${TAVRE_TEST_ROOT}/support/win32/RemoteTestHttpServer.cpp)
target_include_directories(tavre_testsupport PUBLIC ${TAVRE_TEST_ROOT})
target_link_libraries(tavre_testsupport PUBLIC tavre_base GTest::gtest)
tavre_windows_test_shim(tavre_testsupport)

# Files of an area that this build leaves out, each for the reason given.
set(TAVRE_WINDOWS_LEFT_OUT
  platform/HttpStatusLineTest.cpp   # the libcurl client's own parser
  download/DownloaderLifecycleTest.cpp  # a canned server over POSIX sockets in the process
  download/ProbeTest.cpp            # the same
  engine/EngineTestUtil.cpp         # /proc; support/win32/EngineTestUtilWin32.cpp instead
  engine/HostileServerTest.cpp      # symbolic links, a second loopback address and raw heads of the POSIX server
)

function(tavre_windows_test_area area)
  file(GLOB sources CONFIGURE_DEPENDS ${TAVRE_TEST_ROOT}/${area}/*.cpp)
  foreach(left IN LISTS TAVRE_WINDOWS_LEFT_OUT)
    list(REMOVE_ITEM sources ${TAVRE_TEST_ROOT}/${left})
  endforeach()
  set(exe tavre_${area}_tests)
  if(area STREQUAL "engine")
    list(APPEND sources ${TAVRE_TEST_ROOT}/support/win32/EngineTestUtilWin32.cpp)
  endif()
  add_executable(${exe} ${sources})
  target_link_libraries(${exe} PRIVATE ${ARGN} tavre_testsupport GTest::gtest GTest::gtest_main)
  target_compile_options(${exe} PRIVATE ${TAVRE_WARNINGS})
  tavre_windows_test_shim(${exe})
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 ENVIRONMENT "${TAVRE_TEST_ENV}")
endfunction()

tavre_windows_test_area(utils tavre_base)
tavre_windows_test_area(platform tavre_base)
tavre_windows_test_area(records tavre_records)
tavre_windows_test_area(download tavre_download)
tavre_windows_test_area(engine tavre_engine)

# Trusts the native server's test CA in the Wine prefix (scripts/test-windows.sh runs it).
add_executable(tavre_trust_test_ca ${TAVRE_TEST_ROOT}/windows/TrustTestCa.cpp)
target_link_libraries(tavre_trust_test_ca PRIVATE tavre_testsupport crypt32)
tavre_windows_test_shim(tavre_trust_test_ca)

# The C host: the object model through LoadLibrary and GetProcAddress.
add_executable(tavre_c_host ${TAVRE_TEST_ROOT}/host/c_host.c)
target_compile_options(tavre_c_host PRIVATE -Wall -Wextra)
tavre_windows_test_shim(tavre_c_host)
add_dependencies(tavre_c_host tavre)
add_test(NAME host.c_object_model COMMAND tavre_c_host $<TARGET_FILE:tavre>)
set_tests_properties(host.c_object_model PROPERTIES TIMEOUT 120)

# The full road of one download through LoadLibrary, against the native loopback server.
add_executable(tavre_host_tests ${TAVRE_TEST_ROOT}/host/cpp_host.cpp)
target_link_libraries(tavre_host_tests PRIVATE tavre_testsupport GTest::gtest)
target_compile_options(tavre_host_tests PRIVATE ${TAVRE_WARNINGS})
tavre_windows_test_shim(tavre_host_tests)
add_dependencies(tavre_host_tests tavre)
add_test(NAME host.cpp_end_to_end COMMAND tavre_host_tests $<TARGET_FILE:tavre>)
set_tests_properties(host.cpp_end_to_end PROPERTIES TIMEOUT 300 ENVIRONMENT "${TAVRE_TEST_ENV}")

# The C++ layer over the linked DLL, and the host guide's example built on it.
add_executable(tavre_easy_host ${PROJECT_SOURCE_DIR}/tools/examples/easy_host.cpp)
target_link_libraries(tavre_easy_host PRIVATE tavre)
target_compile_options(tavre_easy_host PRIVATE ${TAVRE_WARNINGS})
add_executable(tavre_hpp_tests ${TAVRE_TEST_ROOT}/host/hpp_host.cpp)
target_link_libraries(tavre_hpp_tests PRIVATE tavre tavre_testsupport GTest::gtest GTest::gtest_main)
target_compile_options(tavre_hpp_tests PRIVATE ${TAVRE_WARNINGS})
tavre_windows_test_shim(tavre_hpp_tests)
target_compile_definitions(tavre_hpp_tests PRIVATE TAVRE_EASY_HOST_PATH="$<TARGET_FILE_NAME:tavre_easy_host>"
  TAVRE_INCLUDE_DIR="${PROJECT_SOURCE_DIR}/include")
add_dependencies(tavre_hpp_tests tavre_easy_host)
gtest_discover_tests(tavre_hpp_tests TEST_PREFIX host. DISCOVERY_TIMEOUT 120 WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/bin
  PROPERTIES TIMEOUT 300 ENVIRONMENT "${TAVRE_TEST_ENV}")

# One export, CreateTAVRE, and imports of system DLLs only.
add_test(NAME host.dll_exports_and_imports
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DLIBRARY=$<TARGET_FILE:tavre>
          -P ${TAVRE_TEST_ROOT}/windows/CheckDll.cmake)

include(${TAVRE_TEST_ROOT}/windows/TavreGetExe.cmake)
