# Tests of invite links and updates, added to the unit tests: included by tests/shell/CMakeLists.txt.
target_sources(korvel_shell_unit_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/deep_links_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_download_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates_test.cpp)

# The program with the link-check page in place of the chat page, reporting to a file what the
# page was handed; its server, update source and version come from the test (see the program).
korvel_embed_files(korvel_link_page_files ROOT ${CMAKE_CURRENT_LIST_DIR}/link-page ${KORVEL_EMBEDDED_ICONS})
add_dependencies(korvel_link_page_files korvel_icons)
add_executable(korvel-link-check ${CMAKE_CURRENT_LIST_DIR}/link_check_program.cpp)
target_link_libraries(korvel-link-check PRIVATE korvel_shell korvel_link_page_files)

# Invite links and updates in the real program under Xvfb, with a local korvel-server.
add_executable(korvel_link_window_tests
  ${CMAKE_CURRENT_LIST_DIR}/links_and_updates_window_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/virtual_session.cpp)
target_link_libraries(korvel_link_window_tests PRIVATE korvel_core GTest::gtest_main)
target_compile_definitions(korvel_link_window_tests PRIVATE
  KORVEL_LINK_CHECK_PROGRAM="$<TARGET_FILE:korvel-link-check>"
  KORVEL_SERVER_PROGRAM="$<TARGET_FILE:korvel-server>"
  KORVEL_PUBLIC_DIR="${KORVEL_ROOT}/public"
  KORVEL_PACKAGING_DIR="${KORVEL_ROOT}/packaging"
  KORVEL_ICON_THEME="${KORVEL_ICON_THEME}"
  ${KORVEL_TRAY_HOST_DEFINITION})
add_dependencies(korvel_link_window_tests korvel-link-check korvel-server korvel_icons korvel-test-tray-host)
gtest_discover_tests(korvel_link_window_tests TEST_PREFIX "shell." DISCOVERY_TIMEOUT 30
  PROPERTIES TIMEOUT 180 LABELS "window")
