# Tests of invite links and updates, added to the unit tests: included by tests/shell/CMakeLists.txt.
target_sources(korvel_shell_unit_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/deep_links_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_download_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updates_test.cpp)
