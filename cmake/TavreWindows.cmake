# The Windows build's dependencies: jsoncpp from its Debian source package (the version
# the Linux build links), GoogleTest from its source, both static, and the C and C++
# runtimes linked in, so the binaries need nothing but the system's DLLs.
file(GLOB TAVRE_JSONCPP_FOUND LIST_DIRECTORIES true "${PROJECT_SOURCE_DIR}/build-windows-deps/libjsoncpp-*")
list(SORT TAVRE_JSONCPP_FOUND)
list(POP_BACK TAVRE_JSONCPP_FOUND TAVRE_JSONCPP_DEFAULT)
set(TAVRE_JSONCPP_SOURCE_DIR "${TAVRE_JSONCPP_DEFAULT}" CACHE PATH "jsoncpp's unpacked source (scripts/setup-windows.sh)")
# A configure run before the setup cached an empty folder: take the one found now.
if(NOT TAVRE_JSONCPP_SOURCE_DIR AND TAVRE_JSONCPP_DEFAULT)
  set_property(CACHE TAVRE_JSONCPP_SOURCE_DIR PROPERTY VALUE "${TAVRE_JSONCPP_DEFAULT}")
endif()
if(NOT EXISTS "${TAVRE_JSONCPP_SOURCE_DIR}/src/lib_json/json_value.cpp")
  message(FATAL_ERROR "jsoncpp source not found at ${TAVRE_JSONCPP_SOURCE_DIR}: run scripts/setup-windows.sh")
endif()
add_library(tavre_jsoncpp STATIC
  ${TAVRE_JSONCPP_SOURCE_DIR}/src/lib_json/json_reader.cpp
  ${TAVRE_JSONCPP_SOURCE_DIR}/src/lib_json/json_value.cpp
  ${TAVRE_JSONCPP_SOURCE_DIR}/src/lib_json/json_writer.cpp)
target_include_directories(tavre_jsoncpp SYSTEM PUBLIC ${TAVRE_JSONCPP_SOURCE_DIR}/include)
target_include_directories(tavre_jsoncpp PRIVATE ${TAVRE_JSONCPP_SOURCE_DIR}/src/lib_json)
# The Linux package's include layout: <json/json.h>.
add_library(PkgConfig::JSONCPP ALIAS tavre_jsoncpp)

add_link_options(-static -static-libgcc -static-libstdc++)
# mingw's own warning about the Windows-only printf forms the logger translates.
add_compile_options(-Wno-format)

# Programs and tavre.dll in one folder, where Windows looks for a program's DLLs.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
