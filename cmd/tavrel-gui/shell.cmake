# The program tavrel-gui: the bridge, the window shell and the tray composed,
# with the page files of frontend/ compiled in.
include(${CMAKE_SOURCE_DIR}/internal/gui/shell/gresource.cmake)

tavrel_program(NAME tavrel-gui SOURCES main.cpp test_windows.cpp
  DEPS tavrel_cmd_tavrel_gui tavrel_gui_shell tavrel_gui_tray tavrel_clientprofile tavrel_gui_projectionmirror
    tavrel_messagerender tavrel_ipcclient tavrel_gui_platform tavrel_gui_clientactivation)
tavrel_gui_page_resources(TARGET tavrel-gui NAME tavrel_gui_pages)

# The real program's secondary windows against the real daemon and the
# user's server on loopback: the folder window and each list, the prompt and
# the overlay, opened through the program's test-only switch and answered by
# the pages' own buttons; it keeps screenshots in test-output/windows.
tavrel_test(NAME cmd_tavrel_gui_windows_e2e_test SOURCES windows_e2e_test.cpp
  WAITING CHILD_LEAK_CHECKS
  DEPS tavrel_testing_daemon tavrel_testing PkgConfig::TAVREL_GTK
  TIMEOUT 1200)
add_dependencies(cmd_tavrel_gui_windows_e2e_test tavrel tavrel-server tavrel-gui)
target_compile_definitions(cmd_tavrel_gui_windows_e2e_test PRIVATE TAVREL_GUI_BIN="$<TARGET_FILE:tavrel-gui>"
  TAVREL_WINDOWS_E2E_OUTPUT="${CMAKE_BINARY_DIR}/test-output/windows")
set_target_properties(cmd_tavrel_gui_windows_e2e_test PROPERTIES CROSSCOMPILING_EMULATOR "xvfb-run;-a;dbus-run-session;--")
set_tests_properties(cmd_tavrel_gui_windows_e2e_test PROPERTIES ENVIRONMENT_MODIFICATION
  "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/internal/gui/shell/testdata/lsan.supp;NO_AT_BRIDGE=set:1")
function(_tavrel_gui_windows_e2e_helper)
  if(TARGET tavrel-svn)
    add_dependencies(cmd_tavrel_gui_windows_e2e_test tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_windows_e2e_helper)

# The main page's allocation gauge in the real program against the real
# daemon: a measured folder, then one a link left incompletely measured.
tavrel_test(NAME cmd_tavrel_gui_local_allocation_e2e_test SOURCES local_allocation_e2e_test.cpp
  WAITING CHILD_LEAK_CHECKS
  DEPS tavrel_testing_daemon tavrel_testing tavrel_gui_localallocation PkgConfig::TAVREL_GTK
  TIMEOUT 900)
add_dependencies(cmd_tavrel_gui_local_allocation_e2e_test tavrel tavrel-server tavrel-gui)
target_compile_definitions(cmd_tavrel_gui_local_allocation_e2e_test PRIVATE TAVREL_GUI_BIN="$<TARGET_FILE:tavrel-gui>"
  TAVREL_WINDOWS_E2E_OUTPUT="${CMAKE_BINARY_DIR}/test-output/windows")
set_target_properties(cmd_tavrel_gui_local_allocation_e2e_test PROPERTIES
  CROSSCOMPILING_EMULATOR "xvfb-run;-a;dbus-run-session;--")
set_tests_properties(cmd_tavrel_gui_local_allocation_e2e_test PROPERTIES ENVIRONMENT_MODIFICATION
  "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/internal/gui/shell/testdata/lsan.supp;NO_AT_BRIDGE=set:1")
function(_tavrel_gui_local_allocation_e2e_helper)
  if(TARGET tavrel-svn)
    add_dependencies(cmd_tavrel_gui_local_allocation_e2e_test tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_local_allocation_e2e_helper)
