# Build settings compiled into the installer. Each is checked here so that a
# value that cannot be used as it stands fails the configure step.

set(SERVICE_HOST "updates.tallowick.invalid" CACHE STRING
    "Host name of the service (both endpoints, default ports)")
set(PRODUCT_KEY "vorlane" CACHE STRING
    "Product key sent to the service, inserted into URLs unescaped")
set(INSTALLER_VERSION "1" CACHE STRING
    "Version text printed by -v / --version")

# A host name or IPv4 address; both endpoints use the default ports of their
# schemes, so no port, and no scheme, path,
# white space or user info.
if(NOT SERVICE_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR
    "SERVICE_HOST='${SERVICE_HOST}' is not a bare host name: use letters, "
    "digits, '.' and '-' only (no scheme, '/', white space or '@').")
endif()

# Unreserved URL characters only, so that the key needs no escaping in a path
# or a query.
if(NOT PRODUCT_KEY MATCHES "^[A-Za-z0-9._~-]+$")
  message(FATAL_ERROR
    "PRODUCT_KEY='${PRODUCT_KEY}' would need URL escaping: use letters, "
    "digits and '.', '_', '~', '-' only.")
endif()

if(INSTALLER_VERSION STREQUAL "" OR INSTALLER_VERSION MATCHES "[\n\r\"\\\\]")
  message(FATAL_ERROR
    "INSTALLER_VERSION must be a non-empty single line without quotes or "
    "backslashes.")
endif()


# The SHA-256 digests (lowercase hex, comma-separated) of the client builds
# that this installer trusts. Only a download matching one of them is ever
# marked executable or run. The default trusts the project's demo client
# alone; a production build names its own clients.
file(SHA256 ${CMAKE_SOURCE_DIR}/tests/clients/demo-client demo_client_sha256)
set(CLIENT_SHA256 "${demo_client_sha256}" CACHE STRING
    "Comma-separated SHA-256 digests of the trusted client builds")
string(REPLACE "," ";" client_sha256_list "${CLIENT_SHA256}")
if(client_sha256_list STREQUAL "")
  message(FATAL_ERROR "CLIENT_SHA256 must name at least one digest.")
endif()
set(CLIENT_SHA256_ENTRIES "")
foreach(digest IN LISTS client_sha256_list)
  string(LENGTH "${digest}" digest_length)
  if(NOT digest MATCHES "^[0-9a-f]+$" OR NOT digest_length EQUAL 64)
    message(FATAL_ERROR
      "CLIENT_SHA256 entry '${digest}' is not a SHA-256 digest: write 64 "
      "lowercase hexadecimal digits, entries separated by commas.")
  endif()
  string(APPEND CLIENT_SHA256_ENTRIES "    std::string_view(\"${digest}\"),\n")
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/installer/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
add_library(build_settings INTERFACE)
target_include_directories(build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
