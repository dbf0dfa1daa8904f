# The release build: one executable that runs on any x86-64 Linux server
# distribution, because it is linked statically against everything it uses
# (glibc, the C++ runtime, OpenSSL, zlib, nghttp2, libseccomp and a libcurl of
# its own).
# scripts/release builds that libcurl and configures a tree with this option;
# with the option off nothing here applies.

option(RELEASE_STATIC
  "Link the installer statically against the libcurl built by scripts/release"
  OFF)
if(NOT RELEASE_STATIC)
  return()
endif()

if(SANITIZE)
  message(FATAL_ERROR "RELEASE_STATIC and SANITIZE cannot be combined: the "
                      "sanitizer runtimes do not link statically.")
endif()

set(RELEASE_CURL_PREFIX "" CACHE PATH
  "Install prefix of the static libcurl (made by scripts/release)")
if(NOT EXISTS "${RELEASE_CURL_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR
    "RELEASE_CURL_PREFIX='${RELEASE_CURL_PREFIX}' holds no lib/libcurl.a: "
    "build the release with scripts/release.")
endif()

# The static archives of OpenSSL and zlib, for libcurl and for the
# installer's own use of libcrypto.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)

# Libraries found by name through pkg-config (libseccomp) are taken as their
# static archives too.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# libcurl's own package description names the libraries it was built with.
# Found here, it is also what the later find_package(CURL) picks up. Its
# place follows RELEASE_CURL_PREFIX on every configure, so that a tree made
# with an earlier libcurl build takes up a new one.
set(CURL_DIR "${RELEASE_CURL_PREFIX}/lib/cmake/CURL" CACHE PATH
  "libcurl's package description, in RELEASE_CURL_PREFIX" FORCE)
find_package(CURL CONFIG REQUIRED
  PATHS "${RELEASE_CURL_PREFIX}/lib/cmake/CURL" NO_DEFAULT_PATH)
set_property(TARGET CURL::libcurl APPEND PROPERTY
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)

# Everything static, glibc included; the symbol table is left out of the
# shipped file.
add_link_options(-static -s)

# The same bytes from every build of one commit: no path of the source, the
# build tree or the libcurl build in anything the compiler writes (__FILE__,
# debug information before the strip), archives without dates, owners or
# modes, and the dates of __DATE__ and __TIME__ taken from SOURCE_DATE_EPOCH,
# which scripts/release sets to the commit's time. The link order is the one
# the CMake files give.
add_compile_options(
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=build
  -ffile-prefix-map=${RELEASE_CURL_PREFIX}=curl)
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
