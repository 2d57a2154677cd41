# The dashboard bridge: the Snapshot and its projection, the GUIService with
# its page calls, the domain messages and the host's texts. Headless (no
# window toolkit), so that tests and the page test host drive it directly.
tavrel_package(NAME cmd_tavrel_gui
  SOURCES client_version.cpp snapshot.cpp snapshot_json.cpp repo_projection.cpp gui_service.cpp page_calls.cpp
    gestures.cpp native_texts.cpp session_files.cpp repo_names.cpp gui_blob.cpp local_allocation.cpp
  PUBLIC_DEPS tavrel_base tavrel_contract tavrel_ipcclient tavrel_gui_app tavrel_gui_projectionmirror
    tavrel_gui_journal tavrel_messagerender tavrel_gui_reponames tavrel_gui_windows tavrel_gui_localallocation
  DEPS tavrel_realmbranding tavrel_runtime tavrel_clientprofile)
# The one version text unit: each target that compiles it names its version
# in its TAVREL_VERSION property (this library the project's; the program's
# next version in shell.cmake one patch up).
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/client_version.cpp PROPERTIES
  COMPILE_DEFINITIONS "TAVREL_BUILD_VERSION=\"$<TARGET_PROPERTY:TAVREL_VERSION>\"")
set_target_properties(tavrel_cmd_tavrel_gui PROPERTIES TAVREL_VERSION "${PROJECT_VERSION}")

# The views behind the page tests' Snapshot fixtures, and the program that
# writes the fixtures with the bridge's own projection.
tavrel_package(NAME cmd_tavrel_gui_fixtures
  SOURCES fixtures/fixture_views.cpp
  PUBLIC_DEPS tavrel_cmd_tavrel_gui)
tavrel_program(NAME tavrel-gui-fixtures SOURCES fixtures/write_fixtures_main.cpp DEPS tavrel_cmd_tavrel_gui_fixtures)
set(_tavrel_gui_fixture_dir ${CMAKE_BINARY_DIR}/cmd/tavrel-gui/fixtures)
set(_tavrel_gui_fixture_files "")
foreach(f initial connected offline hostile cards 1000)
  list(APPEND _tavrel_gui_fixture_files ${_tavrel_gui_fixture_dir}/snapshot-${f}.json)
endforeach()
add_custom_command(OUTPUT ${_tavrel_gui_fixture_files}
  COMMAND $<TARGET_FILE:tavrel-gui-fixtures> ${_tavrel_gui_fixture_dir}
  DEPENDS tavrel-gui-fixtures
  COMMENT "Writing the dashboard's Snapshot fixtures"
  VERBATIM)
add_custom_target(tavrel_gui_fixtures_json DEPENDS ${_tavrel_gui_fixture_files})

# The page test host: the real bridge and session over JSON lines.
tavrel_program(NAME tavrel-gui-testhost SOURCES testhost/testhost_main.cpp DEPS tavrel_cmd_tavrel_gui)
target_compile_definitions(tavrel-gui-testhost PRIVATE
  TAVREL_GUI_LOCALES="${CMAKE_CURRENT_SOURCE_DIR}/frontend/locales")

tavrel_test(NAME cmd_tavrel_gui_tests EACH_TEST_FILE cmd_tavrel_gui_
  SOURCES snapshot_test.cpp gui_service_test.cpp gestures_test.cpp native_texts_test.cpp repo_names_test.cpp
    gui_blob_test.cpp
    snapshot_keys_test_support.hpp
  DEPS tavrel_cmd_tavrel_gui tavrel_cmd_tavrel_gui_fixtures tavrel_testing_standin tavrel_ipcserver tavrel_testing)

# The bridge and the page test host on the real daemon and the user's server
# on loopback; the cases share one enrolled daemon.
tavrel_test(NAME cmd_tavrel_gui_bridge_e2e_test SOURCES gui_service_e2e_test.cpp snapshot_keys_test_support.hpp
  WAITING CHILD_LEAK_CHECKS
  DEPS tavrel_cmd_tavrel_gui tavrel_testing_daemon
  TIMEOUT 1800)
add_dependencies(cmd_tavrel_gui_bridge_e2e_test tavrel tavrel-server tavrel-gui-testhost)
target_compile_definitions(cmd_tavrel_gui_bridge_e2e_test PRIVATE
  TAVREL_GUI_TESTHOST="$<TARGET_FILE:tavrel-gui-testhost>")
function(_tavrel_gui_bridge_e2e_helper)
  if(TARGET tavrel-svn)
    add_dependencies(cmd_tavrel_gui_bridge_e2e_test tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_bridge_e2e_helper)

# This computer's repository names over the real daemon, across a restart
# of the bridge.
tavrel_test(NAME cmd_tavrel_gui_repo_names_e2e_test SOURCES repo_names_e2e_test.cpp
  WAITING CHILD_LEAK_CHECKS
  DEPS tavrel_cmd_tavrel_gui tavrel_testing_daemon
  TIMEOUT 900)
add_dependencies(cmd_tavrel_gui_repo_names_e2e_test tavrel tavrel-server)
function(_tavrel_gui_repo_names_e2e_helper)
  if(TARGET tavrel-svn)
    add_dependencies(cmd_tavrel_gui_repo_names_e2e_test tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_repo_names_e2e_helper)

# The change pipeline of a thousand repositories beside a plain dump of the
# same Snapshot.
if(TAVREL_BENCHMARKS)
  add_executable(cmd_tavrel_gui_snapshot_bench snapshot_bench.cpp)
  target_compile_options(cmd_tavrel_gui_snapshot_bench PRIVATE ${TAVREL_WARNINGS})
  target_link_libraries(cmd_tavrel_gui_snapshot_bench PRIVATE tavrel_cmd_tavrel_gui_fixtures benchmark::benchmark
    benchmark::benchmark_main)
endif()

# A gesture's way to its first daemon request beside a plain call of that
# command, and the idle action loop's cost.
if(TAVREL_BENCHMARKS)
  add_executable(cmd_tavrel_gui_actions_bench actions_bench.cpp)
  target_compile_options(cmd_tavrel_gui_actions_bench PRIVATE ${TAVREL_WARNINGS})
  target_link_libraries(cmd_tavrel_gui_actions_bench PRIVATE tavrel_cmd_tavrel_gui tavrel_gui_actions
    tavrel_testing_standin tavrel_testing)
endif()
