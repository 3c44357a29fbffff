# Third-party libraries: all come from Debian packages, nothing is vendored.

# Header-only libraries live in /usr/include, which the cross build must not search as a whole
# (it holds the Linux C library's headers). Each gets a folder of its own with a link to it.
set(QORA_HEADER_LINKS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QORA_HEADER_LINKS})
foreach(dir nlohmann boost)
  if(EXISTS /usr/include/${dir} AND NOT EXISTS ${QORA_HEADER_LINKS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${QORA_HEADER_LINKS}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(qora_json INTERFACE)
target_include_directories(qora_json SYSTEM INTERFACE ${QORA_HEADER_LINKS})
target_compile_definitions(qora_json INTERFACE JSON_USE_IMPLICIT_CONVERSIONS=0)

add_library(qora_lzma INTERFACE)
if(WIN32)
  if(NOT QORA_LIBLZMA_PREFIX)
    message(FATAL_ERROR "QORA_LIBLZMA_PREFIX must name the cross-built liblzma (see scripts/build-liblzma.sh)")
  endif()
  target_include_directories(qora_lzma SYSTEM INTERFACE ${QORA_LIBLZMA_PREFIX}/include)
  target_link_libraries(qora_lzma INTERFACE ${QORA_LIBLZMA_PREFIX}/lib/liblzma.a)
  target_compile_definitions(qora_lzma INTERFACE LZMA_API_STATIC)
else()
  find_package(LibLZMA REQUIRED)
  target_link_libraries(qora_lzma INTERFACE LibLZMA::LibLZMA)
endif()

# zstd for the update setups' per-file patches: cross-built like liblzma for the programs
# (scripts/build-libzstd.sh), Debian's libzstd-dev in the host build (the packer makes patches).
add_library(qora_zstd INTERFACE)
if(WIN32)
  if(NOT QORA_LIBZSTD_PREFIX)
    message(FATAL_ERROR "QORA_LIBZSTD_PREFIX must name the cross-built libzstd (see scripts/build-libzstd.sh)")
  endif()
  target_include_directories(qora_zstd SYSTEM INTERFACE ${QORA_LIBZSTD_PREFIX}/include)
  target_link_libraries(qora_zstd INTERFACE ${QORA_LIBZSTD_PREFIX}/lib/libzstd.a)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QORA_LIBZSTD REQUIRED IMPORTED_TARGET libzstd)
  target_link_libraries(qora_zstd INTERFACE PkgConfig::QORA_LIBZSTD)
endif()

# SHA-256 of the native builds (the packer, native tests, fuzz targets): libcrypto from
# libssl-dev. The programs use the system's own (CNG) instead.
if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()

# GoogleTest from Debian's sources, built with the same compiler as the code under test.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# The main of every test program (see installer/testing/test_main.cpp: skips fail under
# QORA_TEST_NO_SKIP).
add_library(qora_test_main STATIC ${CMAKE_SOURCE_DIR}/installer/testing/test_main.cpp)
target_link_libraries(qora_test_main PUBLIC GTest::gtest GTest::gmock)

# Boost.Asio and Boost.Beast (header-only, from libboost1.81-dev) for the page server. Only the
# webview module uses them.
find_package(Threads REQUIRED)
add_library(qora_asio INTERFACE)
target_include_directories(qora_asio SYSTEM INTERFACE ${QORA_HEADER_LINKS})
target_link_libraries(qora_asio INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(qora_asio INTERFACE ws2_32 mswsock)
endif()
