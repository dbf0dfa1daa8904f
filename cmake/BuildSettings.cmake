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
# that this installer trusts. Only a download matching one of them, or one
# that a signature by a key below accepts, is ever marked executable or run.
# The default trusts the project's demo client alone; a production build
# names its own clients.
file(SHA256 ${CMAKE_SOURCE_DIR}/tests/clients/demo-client demo_client_sha256)
set(CLIENT_SHA256 "${demo_client_sha256}" CACHE STRING
    "Comma-separated SHA-256 digests of the trusted client builds")

# minisign public keys (each the base64 key line of a minisign.pub file,
# comma-separated): a client that a signature by one of them accepts is
# trusted as well. Empty: no signature is ever fetched.
set(CLIENT_SIGNING_KEYS "" CACHE STRING
    "Comma-separated minisign public keys whose signatures vouch for a client")

# A Unix time: when set, a signature counts only if its trusted comment
# carries "timestamp:N" with N at least this. Empty: no floor.
set(CLIENT_SIGNED_AFTER "" CACHE STRING
    "Oldest signing time (Unix time) a client signature may carry; empty for none")

# How long a run waits, in seconds, while another installer on the host has
# its turn (its download and checks), before it gives up with a red line.
set(INSTALL_WAIT_SECONDS "60" CACHE STRING
    "Seconds a run waits for another installer on the host before giving up")

# Writes the C++ entries of `list` (comma-separated) into `entries_var` and
# their count into `count_var`, after checking that each matches `pattern`
# and is `length` characters long; `what` explains a failure.
function(string_view_entries list pattern length what entries_var count_var)
  string(REPLACE "," ";" items "${list}")
  set(entries "")
  set(count 0)
  foreach(item IN LISTS items)
    string(LENGTH "${item}" item_length)
    if(NOT item MATCHES "${pattern}" OR NOT item_length EQUAL length)
      message(FATAL_ERROR "${what}; '${item}' is not one.")
    endif()
    string(APPEND entries "    std::string_view(\"${item}\"),\n")
    math(EXPR count "${count} + 1")
  endforeach()
  set(${entries_var} "${entries}" PARENT_SCOPE)
  set(${count_var} ${count} PARENT_SCOPE)
endfunction()

# Checks the client settings and writes DIR/build_settings.h from them.
function(write_build_settings dir)
  string_view_entries("${CLIENT_SHA256}" "^[0-9a-f]+$" 64
    "CLIENT_SHA256 entries are SHA-256 digests: 64 lowercase hexadecimal digits each, separated by commas"
    CLIENT_SHA256_ENTRIES CLIENT_SHA256_COUNT)
  # Base64 of 42 bytes is 56 characters without padding; the two bytes "Ed"
  # that every minisign key starts with make "RW" and one of Q, R, S, T.
  string_view_entries("${CLIENT_SIGNING_KEYS}" "^RW[QRST][A-Za-z0-9+/]+$" 56
    "CLIENT_SIGNING_KEYS entries are minisign public keys, separated by commas: each the base64 line of a minisign.pub file, 56 characters that decode to 42 bytes starting with \"Ed\" (RWQ..., RWR..., RWS... or RWT...)"
    CLIENT_SIGNING_KEY_ENTRIES CLIENT_SIGNING_KEY_COUNT)
  if(CLIENT_SHA256_COUNT EQUAL 0 AND CLIENT_SIGNING_KEY_COUNT EQUAL 0)
    message(FATAL_ERROR
      "CLIENT_SHA256 must name at least one digest when CLIENT_SIGNING_KEYS "
      "names no key.")
  endif()
  string(LENGTH "${CLIENT_SIGNED_AFTER}" floor_length)
  if(CLIENT_SIGNED_AFTER STREQUAL "")
    set(CLIENT_SIGNED_AFTER_VALUE "std::nullopt")
  elseif(CLIENT_SIGNED_AFTER MATCHES "^(0|[1-9][0-9]*)$" AND floor_length LESS 20)
    set(CLIENT_SIGNED_AFTER_VALUE "${CLIENT_SIGNED_AFTER}u")
  else()
    message(FATAL_ERROR
      "CLIENT_SIGNED_AFTER='${CLIENT_SIGNED_AFTER}' is not a Unix time: write "
      "a whole number of seconds (decimal digits, at most 19, no leading "
      "zero), or leave it empty for no floor.")
  endif()
  if(NOT INSTALL_WAIT_SECONDS MATCHES "^[1-9][0-9]?[0-9]?[0-9]?$")
    message(FATAL_ERROR
      "INSTALL_WAIT_SECONDS='${INSTALL_WAIT_SECONDS}' is not a number of "
      "seconds from 1 to 9999.")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/installer/build_settings.h.in
                 ${dir}/build_settings.h @ONLY)
endfunction()

write_build_settings(${CMAKE_BINARY_DIR}/generated)
add_library(build_settings INTERFACE)
target_include_directories(build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
