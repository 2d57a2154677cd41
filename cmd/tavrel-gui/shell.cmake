# The program tavrel-gui: the bridge, the window shell and the tray composed,
# with the page files of frontend/ compiled in.
include(${CMAKE_SOURCE_DIR}/internal/gui/shell/gresource.cmake)

tavrel_program(NAME tavrel-gui SOURCES main.cpp test_windows.cpp
  DEPS tavrel_cmd_tavrel_gui tavrel_gui_shell tavrel_gui_tray tavrel_clientprofile tavrel_gui_projectionmirror
    tavrel_messagerender tavrel_ipcclient tavrel_gui_platform tavrel_gui_clientactivation tavrel_gui_actions
    tavrel_gui_adapters tavrel_gui_watchdog tavrel_gui_anchorconsent tavrel_opjournal)
tavrel_gui_page_resources(TARGET tavrel-gui NAME tavrel_gui_pages)

# The same program one patch version up, for the self-update tests, in
# bin-next/ under the plain name: the version's object comes first on the
# link line, so the bridge's own is never pulled in.
add_library(tavrel_gui_version_next OBJECT client_version.cpp)
target_compile_options(tavrel_gui_version_next PRIVATE ${TAVREL_WARNINGS})
target_include_directories(tavrel_gui_version_next PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(tavrel_gui_version_next PRIVATE tavrel_cmd_tavrel_gui)
set_target_properties(tavrel_gui_version_next PROPERTIES TAVREL_VERSION "${TAVREL_NEXT_VERSION}")
tavrel_program(NAME tavrel-gui-next SOURCES main.cpp test_windows.cpp $<TARGET_OBJECTS:tavrel_gui_version_next>
  DEPS tavrel_cmd_tavrel_gui tavrel_gui_shell tavrel_gui_tray tavrel_clientprofile tavrel_gui_projectionmirror
    tavrel_messagerender tavrel_ipcclient tavrel_gui_platform tavrel_gui_clientactivation tavrel_gui_actions
    tavrel_gui_adapters tavrel_gui_watchdog tavrel_gui_anchorconsent tavrel_opjournal)
tavrel_gui_page_resources(TARGET tavrel-gui-next NAME tavrel_gui_pages_next)
set_target_properties(tavrel-gui-next PROPERTIES OUTPUT_NAME tavrel-gui RUNTIME_OUTPUT_DIRECTORY
  ${CMAKE_BINARY_DIR}/bin-next)

# The program's exported symbols beside those of the WebKit libraries it
# loads.
tavrel_test(NAME cmd_tavrel_gui_exported_symbols_test SOURCES exported_symbols_test.cpp DEPS tavrel_testing)
add_dependencies(cmd_tavrel_gui_exported_symbols_test tavrel-gui)
target_compile_definitions(cmd_tavrel_gui_exported_symbols_test PRIVATE TAVREL_GUI_BIN="$<TARGET_FILE:tavrel-gui>")

# The real program's secondary windows against the real daemon and the
# user's server on loopback: the folder window and each list, the prompt and
# the overlay, opened through the program's test-only switch and answered by
# the pages' own buttons; it keeps screenshots in test-output/windows.
tavrel_test(NAME cmd_tavrel_gui_windows_e2e_test SOURCES windows_e2e_test.cpp folder_dialog_answer.cpp
  WAITING CHILD_LEAK_CHECKS
  DEPS tavrel_testing_daemon tavrel_testing tavrel_gui_windows PkgConfig::TAVREL_GTK X11 Xtst
  TIMEOUT 1200)
add_dependencies(cmd_tavrel_gui_windows_e2e_test tavrel tavrel-server tavrel-gui)
target_compile_definitions(cmd_tavrel_gui_windows_e2e_test PRIVATE TAVREL_GUI_BIN="$<TARGET_FILE:tavrel-gui>"
  TAVREL_WINDOWS_E2E_OUTPUT="${CMAKE_BINARY_DIR}/test-output/windows")
set_target_properties(cmd_tavrel_gui_windows_e2e_test PROPERTIES CROSSCOMPILING_EMULATOR "${TAVREL_DISPLAY_EMULATOR}")
set_tests_properties(cmd_tavrel_gui_windows_e2e_test PROPERTIES ENVIRONMENT_MODIFICATION
  "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/internal/gui/shell/testdata/lsan.supp;NO_AT_BRIDGE=set:1")
function(_tavrel_gui_windows_e2e_helper)
  if(TARGET tavrel-svn)
    add_dependencies(cmd_tavrel_gui_windows_e2e_test tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_windows_e2e_helper)

# The update card in the real program, started from the daemon's
# installation folder, against the real daemon and a distribution repository
# on loopback whose release is this tree's programs one version up; it keeps
# screenshots in test-output/update.
tavrel_test(NAME cmd_tavrel_gui_update_card_e2e_test SOURCES update_card_e2e_test.cpp
  WAITING CHILD_LEAK_CHECKS
  DEPS tavrel_testing_daemon tavrel_testing tavrel_releasegen PkgConfig::TAVREL_GTK
  TIMEOUT 1200)
add_dependencies(cmd_tavrel_gui_update_card_e2e_test tavrel tavrel-next tavrel-server tavrel-gui tavrel-gui-next
  tavrel-cfapi tavrel-cfapi-next)
target_compile_definitions(cmd_tavrel_gui_update_card_e2e_test PRIVATE TAVREL_NEXT_VERSION="${TAVREL_NEXT_VERSION}"
  TAVREL_NEXT_BIN="${CMAKE_BINARY_DIR}/bin-next" TAVREL_UPDATE_E2E_OUTPUT="${CMAKE_BINARY_DIR}/test-output/update")
set_target_properties(cmd_tavrel_gui_update_card_e2e_test PROPERTIES CROSSCOMPILING_EMULATOR
  "${TAVREL_DISPLAY_EMULATOR}")
set_tests_properties(cmd_tavrel_gui_update_card_e2e_test PROPERTIES ENVIRONMENT_MODIFICATION
  "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/internal/gui/shell/testdata/lsan.supp;NO_AT_BRIDGE=set:1")
function(_tavrel_gui_update_card_e2e_helper)
  if(TARGET tavrel-svn)
    add_dependencies(cmd_tavrel_gui_update_card_e2e_test tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_update_card_e2e_helper)
# The real program's virtual-folder switch of the main page's server panel
# and of the server settings window, against the real daemon serving a
# virtual folder through its cloud-files helper and tavrel-cloudfs (as root
# with /dev/fuse; that case skips where mounting is refused), and a daemon
# without the helper; and a virtual folder made from a repository's row
# into a picked folder, its side-pane shortcut turned on and off. It keeps
# screenshots in test-output/windows.
tavrel_test(NAME cmd_tavrel_gui_virtual_folders_e2e_test SOURCES virtual_folders_e2e_test.cpp
  folder_dialog_answer.cpp
  WAITING CHILD_LEAK_CHECKS
  DEPS tavrel_testing_daemon tavrel_testing tavrel_cmd_tavrel_gui PkgConfig::TAVREL_GTK X11 Xtst
  TIMEOUT 1200)
add_dependencies(cmd_tavrel_gui_virtual_folders_e2e_test tavrel tavrel-server tavrel-gui tavrel-cfapi tavrel-cloudfs)
target_compile_definitions(cmd_tavrel_gui_virtual_folders_e2e_test PRIVATE TAVREL_GUI_BIN="$<TARGET_FILE:tavrel-gui>"
  TAVREL_WINDOWS_E2E_OUTPUT="${CMAKE_BINARY_DIR}/test-output/windows")
set_target_properties(cmd_tavrel_gui_virtual_folders_e2e_test PROPERTIES
  CROSSCOMPILING_EMULATOR "${TAVREL_DISPLAY_EMULATOR}")
set_tests_properties(cmd_tavrel_gui_virtual_folders_e2e_test PROPERTIES ENVIRONMENT_MODIFICATION
  "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/internal/gui/shell/testdata/lsan.supp;NO_AT_BRIDGE=set:1")
function(_tavrel_gui_virtual_folders_e2e_helper)
  if(TARGET tavrel-svn)
    add_dependencies(cmd_tavrel_gui_virtual_folders_e2e_test tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_virtual_folders_e2e_helper)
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
  CROSSCOMPILING_EMULATOR "${TAVREL_DISPLAY_EMULATOR}")
set_tests_properties(cmd_tavrel_gui_local_allocation_e2e_test PROPERTIES ENVIRONMENT_MODIFICATION
  "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/internal/gui/shell/testdata/lsan.supp;NO_AT_BRIDGE=set:1")
function(_tavrel_gui_local_allocation_e2e_helper)
  if(TARGET tavrel-svn)
    add_dependencies(cmd_tavrel_gui_local_allocation_e2e_test tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_local_allocation_e2e_helper)

# The server browser in the real program, opened from the main page's row
# over a virtual folder of the real daemon, helper and filter: its list, a
# preview through the desktop's default handler and a held download; it
# keeps screenshots in test-output/windows.
tavrel_test(NAME cmd_tavrel_gui_head_browser_e2e_test SOURCES head_browser_e2e_test.cpp
  WAITING CHILD_LEAK_CHECKS
  DEPS tavrel_testing_daemon tavrel_testing PkgConfig::TAVREL_GTK
  TIMEOUT 900)
add_dependencies(cmd_tavrel_gui_head_browser_e2e_test tavrel tavrel-server tavrel-gui tavrel-cfapi tavrel-cloudfs)
target_compile_definitions(cmd_tavrel_gui_head_browser_e2e_test PRIVATE TAVREL_GUI_BIN="$<TARGET_FILE:tavrel-gui>"
  TAVREL_WINDOWS_E2E_OUTPUT="${CMAKE_BINARY_DIR}/test-output/windows")
set_target_properties(cmd_tavrel_gui_head_browser_e2e_test PROPERTIES
  CROSSCOMPILING_EMULATOR "${TAVREL_DISPLAY_EMULATOR}")
set_tests_properties(cmd_tavrel_gui_head_browser_e2e_test PROPERTIES ENVIRONMENT_MODIFICATION
  "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/internal/gui/shell/testdata/lsan.supp;NO_AT_BRIDGE=set:1")
function(_tavrel_gui_head_browser_e2e_helper)
  if(TARGET tavrel-svn)
    add_dependencies(cmd_tavrel_gui_head_browser_e2e_test tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_head_browser_e2e_helper)

# The real program with its action controller against the real daemon and
# the user's server on loopback: the tray's items and a folder's settings
# gesture open their windows; it keeps screenshots in test-output/actions.
tavrel_test(NAME cmd_tavrel_gui_actions_e2e_test SOURCES actions_e2e_test.cpp
  WAITING CHILD_LEAK_CHECKS
  DEPS tavrel_testing_daemon tavrel_testing tavrel_cmd_tavrel_gui PkgConfig::TAVREL_GTK
  TIMEOUT 900)
add_dependencies(cmd_tavrel_gui_actions_e2e_test tavrel tavrel-server tavrel-gui)
target_compile_definitions(cmd_tavrel_gui_actions_e2e_test PRIVATE TAVREL_GUI_BIN="$<TARGET_FILE:tavrel-gui>"
  TAVREL_ACTIONS_E2E_OUTPUT="${CMAKE_BINARY_DIR}/test-output/actions")
set_target_properties(cmd_tavrel_gui_actions_e2e_test PROPERTIES CROSSCOMPILING_EMULATOR "${TAVREL_DISPLAY_EMULATOR}")
set_tests_properties(cmd_tavrel_gui_actions_e2e_test PROPERTIES ENVIRONMENT_MODIFICATION
  "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/internal/gui/shell/testdata/lsan.supp;NO_AT_BRIDGE=set:1")
function(_tavrel_gui_actions_e2e_helper)
  if(TARGET tavrel-svn)
    add_dependencies(cmd_tavrel_gui_actions_e2e_test tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_actions_e2e_helper)

# A folder's repository actions and the server's detach in the real program
# against the real daemon, made from the pages' gestures with every question
# answered by a click; it keeps its screenshots in test-output/actions.
tavrel_test(NAME cmd_tavrel_gui_repository_actions_e2e_test SOURCES repository_actions_e2e_test.cpp
  folder_dialog_answer.cpp
  WAITING CHILD_LEAK_CHECKS
  DEPS tavrel_testing_daemon tavrel_testing tavrel_cmd_tavrel_gui PkgConfig::TAVREL_GTK X11 Xtst
  TIMEOUT 900)
add_dependencies(cmd_tavrel_gui_repository_actions_e2e_test tavrel tavrel-server tavrel-gui)
target_compile_definitions(cmd_tavrel_gui_repository_actions_e2e_test PRIVATE TAVREL_GUI_BIN="$<TARGET_FILE:tavrel-gui>"
  TAVREL_ACTIONS_E2E_OUTPUT="${CMAKE_BINARY_DIR}/test-output/actions")
set_target_properties(cmd_tavrel_gui_repository_actions_e2e_test PROPERTIES
  CROSSCOMPILING_EMULATOR "${TAVREL_DISPLAY_EMULATOR}")
set_tests_properties(cmd_tavrel_gui_repository_actions_e2e_test PROPERTIES ENVIRONMENT_MODIFICATION
  "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/internal/gui/shell/testdata/lsan.supp;NO_AT_BRIDGE=set:1")
function(_tavrel_gui_repository_actions_e2e_helper)
  if(TARGET tavrel-svn)
    add_dependencies(cmd_tavrel_gui_repository_actions_e2e_test tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_repository_actions_e2e_helper)

# The program's life in the real program against the real daemon: a second
# launch handed over to the running instance, and the restart after its web
# process was killed; it keeps a screenshot in test-output/actions.
tavrel_test(NAME cmd_tavrel_gui_instance_e2e_test SOURCES instance_e2e_test.cpp
  WAITING CHILD_LEAK_CHECKS
  DEPS tavrel_testing_daemon tavrel_testing tavrel_gui_watchdog tavrel_cmd_tavrel_gui PkgConfig::TAVREL_GTK
  TIMEOUT 900)
add_dependencies(cmd_tavrel_gui_instance_e2e_test tavrel tavrel-server tavrel-gui)
target_compile_definitions(cmd_tavrel_gui_instance_e2e_test PRIVATE TAVREL_GUI_BIN="$<TARGET_FILE:tavrel-gui>"
  TAVREL_ACTIONS_E2E_OUTPUT="${CMAKE_BINARY_DIR}/test-output/actions")
set_target_properties(cmd_tavrel_gui_instance_e2e_test PROPERTIES
  CROSSCOMPILING_EMULATOR "${TAVREL_DISPLAY_EMULATOR}")
set_tests_properties(cmd_tavrel_gui_instance_e2e_test PROPERTIES ENVIRONMENT_MODIFICATION
  "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/internal/gui/shell/testdata/lsan.supp;NO_AT_BRIDGE=set:1")
function(_tavrel_gui_instance_e2e_helper)
  if(TARGET tavrel-svn)
    add_dependencies(cmd_tavrel_gui_instance_e2e_test tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_instance_e2e_helper)

# The download hold of a virtual folder in the real program against the real
# daemon, helper and filter, with a fake notification server: one
# notification, the question in the prompt window, and "allow" lets the
# reads finish.
tavrel_test(NAME cmd_tavrel_gui_anchor_consent_e2e_test SOURCES anchor_consent_e2e_test.cpp
  WAITING CHILD_LEAK_CHECKS
  DEPS tavrel_testing_daemon tavrel_testing PkgConfig::TAVREL_GTK
  TIMEOUT 900)
add_dependencies(cmd_tavrel_gui_anchor_consent_e2e_test tavrel tavrel-server tavrel-gui tavrel-cfapi tavrel-cloudfs)
target_compile_definitions(cmd_tavrel_gui_anchor_consent_e2e_test PRIVATE TAVREL_GUI_BIN="$<TARGET_FILE:tavrel-gui>")
set_target_properties(cmd_tavrel_gui_anchor_consent_e2e_test PROPERTIES
  CROSSCOMPILING_EMULATOR "${TAVREL_DISPLAY_EMULATOR}")
set_tests_properties(cmd_tavrel_gui_anchor_consent_e2e_test PROPERTIES ENVIRONMENT_MODIFICATION
  "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/internal/gui/shell/testdata/lsan.supp;NO_AT_BRIDGE=set:1")
function(_tavrel_gui_anchor_consent_e2e_helper)
  if(TARGET tavrel-svn)
    add_dependencies(cmd_tavrel_gui_anchor_consent_e2e_test tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_anchor_consent_e2e_helper)
