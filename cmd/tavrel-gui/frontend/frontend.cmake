# The main window's pages and their browser tests. The page files are served
# from this folder as they stand (no bundler); playwright-core is installed
# into the build tree by its lockfile, never beside the sources.
set(TAVREL_GUI_FRONTEND_DIR ${CMAKE_CURRENT_LIST_DIR})
set(tavrel_gui_pages_node_dir ${CMAKE_CURRENT_BINARY_DIR}/frontend-node)
set(tavrel_gui_pages_tests
    ${TAVREL_GUI_FRONTEND_DIR}/test/bindings.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/catalogues.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/page-delivery.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/page-fit.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/page-modules.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/page-render.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/page-testhost.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/page-gestures.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/list-figure.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/drawer-layout.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/page-drawers.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/drawers-testhost.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/page-cards.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/first-paint-figure.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/page-windows.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/page-settings-pairing.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/page-virtual-folders.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/page-timemachine.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/timemachine-figure.test.mjs
    ${TAVREL_GUI_FRONTEND_DIR}/test/page-head-browser.test.mjs)

find_program(TAVREL_NODE node)
find_program(TAVREL_NPM npm)

# Without node or npm the suite is still registered and fails, naming what
# is missing: a page suite that does not run must not look like one that
# passed.
if(TAVREL_NPM)
  add_custom_command(
    OUTPUT ${tavrel_gui_pages_node_dir}/node_modules/.package-lock.json
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tavrel_gui_pages_node_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${TAVREL_GUI_FRONTEND_DIR}/package.json ${TAVREL_GUI_FRONTEND_DIR}/package-lock.json
            ${tavrel_gui_pages_node_dir}
    COMMAND ${TAVREL_NPM} ci --ignore-scripts --no-audit --no-fund --prefix ${tavrel_gui_pages_node_dir}
    DEPENDS ${TAVREL_GUI_FRONTEND_DIR}/package.json ${TAVREL_GUI_FRONTEND_DIR}/package-lock.json
    COMMENT "Installing the page tests' playwright-core"
    VERBATIM)
  add_custom_target(tavrel_gui_pages_node ALL DEPENDS ${tavrel_gui_pages_node_dir}/node_modules/.package-lock.json)
  if(TARGET tavrel_gui_fixtures_json)
    add_dependencies(tavrel_gui_pages_node tavrel_gui_fixtures_json)
  endif()
endif()

# The real daemon of the page test that goes through the bridge's test host:
# enrolled with a user's server on loopback, one attached folder.
add_executable(tavrel_gui_pages_daemon ${TAVREL_GUI_FRONTEND_DIR}/test/pages_daemon.cpp)
target_compile_options(tavrel_gui_pages_daemon PRIVATE ${TAVREL_WARNINGS})
target_link_libraries(tavrel_gui_pages_daemon PRIVATE tavrel_testing_daemon nlohmann_json::nlohmann_json GTest::gtest
                      GTest::gtest_main Threads::Threads)
add_dependencies(tavrel_gui_pages_daemon tavrel tavrel-server)
if(TARGET tavrel_gui_pages_node)
  add_dependencies(tavrel_gui_pages_node tavrel_gui_pages_daemon)
endif()
function(_tavrel_gui_pages_daemon_helper)
  if(TARGET tavrel-svn)
    add_dependencies(tavrel_gui_pages_daemon tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_pages_daemon_helper)

# The time machine's page test: its service over a real daemon whose
# repository has a past on fixed dates.
add_executable(tavrel_gui_timemachine_daemon ${TAVREL_GUI_FRONTEND_DIR}/test/timemachine_daemon.cpp)
target_compile_options(tavrel_gui_timemachine_daemon PRIVATE ${TAVREL_WARNINGS})
target_link_libraries(tavrel_gui_timemachine_daemon PRIVATE tavrel_gui_windows tavrel_testing_daemon tavrel_svntest
                      nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main Threads::Threads)
add_dependencies(tavrel_gui_timemachine_daemon tavrel tavrel-server)
if(TARGET tavrel_gui_pages_node)
  add_dependencies(tavrel_gui_pages_node tavrel_gui_timemachine_daemon)
endif()
function(_tavrel_gui_timemachine_daemon_helper)
  if(TARGET tavrel-svn)
    add_dependencies(tavrel_gui_timemachine_daemon tavrel-svn)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavrel_gui_timemachine_daemon_helper)

set(tavrel_gui_pages_env
    TAVREL_GUI_NODE_MODULES=${tavrel_gui_pages_node_dir}/node_modules
    TAVREL_GUI_FIXTURES=${CMAKE_BINARY_DIR}/cmd/tavrel-gui/fixtures)
if(TARGET tavrel-gui-testhost)
  list(APPEND tavrel_gui_pages_env TAVREL_GUI_TESTHOST=$<TARGET_FILE:tavrel-gui-testhost>)
endif()
list(APPEND tavrel_gui_pages_env TAVREL_GUI_PAGES_DAEMON=$<TARGET_FILE:tavrel_gui_pages_daemon>)
list(APPEND tavrel_gui_pages_env TAVREL_GUI_TIMEMACHINE_DAEMON=$<TARGET_FILE:tavrel_gui_timemachine_daemon>)

if(TAVREL_NODE)
  add_test(NAME gui_pages COMMAND ${TAVREL_NODE} --test ${tavrel_gui_pages_tests}
           WORKING_DIRECTORY ${TAVREL_GUI_FRONTEND_DIR})
else()
  add_test(NAME gui_pages COMMAND sh -c "echo 'the page tests need node 18 or newer' >&2; exit 1")
endif()
set_tests_properties(gui_pages PROPERTIES TIMEOUT 900 COST 120 ENVIRONMENT "${tavrel_gui_pages_env}")
# The road through the real daemon waits out its publication window.
_tavrel_test_slots(TRUE gui_pages)
