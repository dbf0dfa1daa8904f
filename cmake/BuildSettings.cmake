# Build settings compiled into the installer. Each is checked here so that a
# value that cannot be used as it stands fails the configure step.

# Declares the build setting NAME, a cache string with DEFAULT and DOC, and
# adds it to BUILD_SETTING_NAMES: the settings build_settings.env, the
# release manifest and the installer's .build_settings section list.
set(BUILD_SETTING_NAMES "")
macro(build_setting name default doc)
  set(${name} "${default}" CACHE STRING "${doc}")
  list(APPEND BUILD_SETTING_NAMES ${name})
endmacro()

build_setting(SERVICE_HOST "updates.tallowick.invalid"
    "Host name of the service (both endpoints, default ports)")
build_setting(PRODUCT_KEY "vorlane"
    "Product key sent to the service, inserted into URLs unescaped")
build_setting(INSTALLER_VERSION "1"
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
build_setting(CLIENT_SHA256 "${demo_client_sha256}"
    "Comma-separated SHA-256 digests of the trusted client builds")

# A build for a real service that still trusts the demo client, which
# anyone can serve, is almost surely a forgotten -DCLIENT_SHA256. Names
# reserved for tests and documentation (.test, .example, .invalid,
# .localhost, example.com/.net/.org) are no real service.
string(TOLOWER "${SERVICE_HOST}" service_host_lower)
string(REPLACE "," ";" client_sha256_list "${CLIENT_SHA256}")
if(NOT service_host_lower MATCHES
     "(^|\\.)(test|example|invalid|localhost|example\\.(com|net|org))$"
   AND NOT service_host_lower MATCHES "^127\\."
   AND demo_client_sha256 IN_LIST client_sha256_list)
  message(WARNING
    "SERVICE_HOST=${SERVICE_HOST} names a real service, but CLIENT_SHA256 "
    "still trusts the demo client (tests/clients/demo-client), which anyone "
    "can serve. Name the digests of your own client builds, or give "
    "-DCLIENT_SHA256= (empty) with CLIENT_SIGNING_KEYS for signatures alone.")
endif()

# minisign public keys (each the base64 key line of a minisign.pub file,
# comma-separated): a client that a signature by one of them accepts is
# trusted as well. Empty: no signature is ever fetched.
build_setting(CLIENT_SIGNING_KEYS ""
    "Comma-separated minisign public keys whose signatures vouch for a client")

# A Unix time: when set, a signature counts only if its trusted comment
# carries "timestamp:N" with N at least this. Empty: no floor.
build_setting(CLIENT_SIGNED_AFTER ""
    "Oldest signing time (Unix time) a client signature may carry; empty for none")

# How long a run waits, in seconds, while another installer on the host has
# its turn (its download and checks), before it gives up with a red line.
build_setting(INSTALL_WAIT_SECONDS "60"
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

# Writes ENV_FILE: every build setting as a shell assignment, single-quoted,
# for the scripts and tests that need a tree's settings (source it, or use
# tests/support/build_setting), and BUILD_SETTING_NAMES, their names.
function(write_build_settings_env env_file)
  set(text "# The build settings of this tree, written by CMake; shell syntax.\n")
  foreach(name IN LISTS BUILD_SETTING_NAMES)
    string(REPLACE "'" "'\\''" value "${${name}}")
    string(APPEND text "${name}='${value}'\n")
  endforeach()
  list(JOIN BUILD_SETTING_NAMES " " names)
  string(APPEND text "BUILD_SETTING_NAMES='${names}'\n")
  file(WRITE ${env_file}.new "${text}")
  file(COPY_FILE ${env_file}.new ${env_file} ONLY_IF_DIFFERENT)
  file(REMOVE ${env_file}.new)
endfunction()

# Checks the client settings and writes DIR/build_settings.h from them, and
# ENV_FILE (default DIR/build_settings.env).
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
  if(ARGC GREATER 1)
    write_build_settings_env(${ARGV1})
  else()
    write_build_settings_env(${dir}/build_settings.env)
  endif()
endfunction()

write_build_settings(${CMAKE_BINARY_DIR}/generated
                     ${CMAKE_BINARY_DIR}/build_settings.env)
add_library(build_settings INTERFACE)
target_include_directories(build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
