# Every outside library comes from a Debian package installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
find_package(OpenSSL 3 REQUIRED)

# BLAKE3: the official C implementation that Debian ships with the Rust crate's sources.
file(GLOB QL_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT QL_BLAKE3_DIRS)
list(POP_BACK QL_BLAKE3_DIRS QL_BLAKE3_DIR)
if(NOT QL_BLAKE3_DIR)
  message(FATAL_ERROR "BLAKE3 C sources not found: run scripts/setup (package librust-blake3-dev)")
endif()
add_library(ql_blake3 STATIC
  ${QL_BLAKE3_DIR}/blake3.c ${QL_BLAKE3_DIR}/blake3_dispatch.c ${QL_BLAKE3_DIR}/blake3_portable.c
  ${QL_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${QL_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${QL_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${QL_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(ql_blake3 SYSTEM PUBLIC ${QL_BLAKE3_DIR})
add_library(ql::blake3 ALIAS ql_blake3)

if(QL_FUZZ)
  return()
endif()

find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(ngtcp2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(gnutls REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(xcb REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-randr xcb-xtest xcb-xfixes xcb-xinput
  xcb-xkb xcb-damage xcb-screensaver xcb-dpms xcb-keysyms xcb-icccm xkbcommon xkbcommon-x11)
pkg_check_modules(ffmpeg REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
pkg_check_modules(systemd REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(sqlite3 REQUIRED IMPORTED_TARGET sqlite3)
find_path(QL_ASIO_INCLUDE asio.hpp REQUIRED)
add_library(ql_asio INTERFACE)
target_include_directories(ql_asio SYSTEM INTERFACE ${QL_ASIO_INCLUDE})
target_compile_definitions(ql_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(ql_asio INTERFACE Threads::Threads)
add_library(ql::asio ALIAS ql_asio)

if(QL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
