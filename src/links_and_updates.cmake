# Invite deep links and self-updates: included by src/CMakeLists.txt once korvel_core and
# korvel_shell exist.
find_package(CURL REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# The key is public; the secret half stays with whoever signs releases. Without it the program
# never offers an update, since none could be verified.
set(KORVEL_UPDATE_PUBLIC_KEY "" CACHE STRING
    "minisign public key for update packages: the whole public-key file in standard base64 (152 characters for most keys)")
if(NOT KORVEL_UPDATE_PUBLIC_KEY STREQUAL "" AND NOT KORVEL_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "KORVEL_UPDATE_PUBLIC_KEY must be standard base64 of a minisign public-key file")
endif()
# minisign writes the key id in the file's comment without leading zeros, so about one key in 256
# (an id whose first byte is zero) makes a shorter file: 132 to 152 characters, whole groups of four.
string(LENGTH "${KORVEL_UPDATE_PUBLIC_KEY}" key_length)
math(EXPR key_groups_left "${key_length} % 4")
if(NOT key_length EQUAL 0 AND (key_length LESS 132 OR key_length GREATER 152 OR NOT key_groups_left EQUAL 0))
  message(FATAL_ERROR "KORVEL_UPDATE_PUBLIC_KEY must be 132 to 152 characters long (152 for most keys), not ${key_length}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/updates/update_key.hpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/updates/update_key.hpp @ONLY)

target_sources(korvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/invites/deep_links.cpp
  ${CMAKE_CURRENT_LIST_DIR}/invites/invite_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/bundle_archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/http_download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/installation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/minisign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/semantic_version.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/update_check.cpp)
target_link_libraries(korvel_core PUBLIC CURL::libcurl PkgConfig::SODIUM)

target_sources(korvel_shell PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/updates/restart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates/updater.cpp)
