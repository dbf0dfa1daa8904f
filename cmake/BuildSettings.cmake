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

configure_file(${CMAKE_SOURCE_DIR}/installer/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
add_library(build_settings INTERFACE)
target_include_directories(build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
