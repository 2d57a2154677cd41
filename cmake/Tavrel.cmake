# Shared build helpers: one static library per package, tests beside the code.
include_guard(GLOBAL)

# -Wrestrict gives false positives in libstdc++ 12 at -O2 and above, and so
# do -Warray-bounds, -Wstringop-overflow, -Wstringop-overread and
# -Wmaybe-uninitialized inside std::string's and std::optional's inlined code
# (GCC's own; the unoptimised trees keep them). clang, which the fuzzing tree
# uses, does not know the first; it warns of the deprecated calls inside
# libstdc++ 12's own headers in C++23, which GCC's check of the tree's code
# still catches.
set(TAVREL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
                    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-maybe-uninitialized>
                    $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>)

# The virtual display and session bus the window tests run in. Xvfb started
# by xvfb-run (SIGUSR1 ignored) sends SIGUSR1 to the process number of its
# starter each time it resets, which it does whenever its last client
# leaves. Once xvfb-run has gone that number can be another program's (a
# daemon of a test running beside), and the signal ends it. Without resets
# the only one is the first, which xvfb-run waits for.
set(TAVREL_DISPLAY_EMULATOR "xvfb-run;-a;-s;-screen 0 1280x1024x24 -noreset;dbus-run-session;--")

macro(tavrel_find_dependencies)
  find_package(PkgConfig REQUIRED)
  find_package(Threads REQUIRED)
  find_package(GTest REQUIRED)
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(OpenSSL REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
  pkg_check_modules(LIBACL REQUIRED IMPORTED_TARGET libacl)
  pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
  if(TAVREL_BENCHMARKS)
    find_package(benchmark REQUIRED)
  endif()
  tavrel_precompiled_headers()
endmacro()

# Half the compile time of a typical source went to parsing the same standard,
# JSON and GoogleTest headers again. Two donor targets precompile them once,
# one with the packages' flags (-fPIC) and one with the tests' (-fPIE, the
# GoogleTest definitions). Every test reuses the tests' header and every
# package the packages' one: a unit of many sources still parsed the headers
# once per unit, about a sixth of its compile time. A user whose
# flags change what the header means (another definition the standard
# headers read) is refused by the compiler's -Winvalid-pch: its flags must
# then match the donor's.
function(tavrel_precompiled_headers)
  if(NOT TAVREL_PCH)
    return()
  endif()
  set(common
      <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <expected>
      <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
      <string_view> <thread> <unordered_map> <unordered_set> <utility> <variant> <vector>
      <nlohmann/json.hpp>)
  add_library(tavrel_pch_package STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_donor.cpp)
  target_compile_options(tavrel_pch_package PRIVATE ${TAVREL_WARNINGS})
  target_link_libraries(tavrel_pch_package PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(tavrel_pch_package PRIVATE ${common})
  add_executable(tavrel_pch_test ${CMAKE_SOURCE_DIR}/cmake/pch_donor.cpp)
  target_compile_options(tavrel_pch_test PRIVATE ${TAVREL_WARNINGS})
  target_link_libraries(tavrel_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock GTest::gtest_main
                                                Threads::Threads)
  target_precompile_headers(tavrel_pch_test PRIVATE ${common} <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# tavrel_package(NAME name SOURCES ... [DEPS ...] [PUBLIC_DEPS ...] [SEPARATE_SOURCES])
# Builds the static library tavrel_<name>. Include paths are rooted at the
# source tree, so headers are included as "pkg/base/error.hpp".
# Sources are compiled a few at a time as one unit (TAVREL_UNITY sources a
# unit), which parses their shared headers once: names private to a source
# must then differ between the sources of one package. SEPARATE_SOURCES keeps
# a package whose sources repeat private names by design apart.
function(tavrel_package)
  cmake_parse_arguments(P "SEPARATE_SOURCES" "NAME" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(tavrel_${P_NAME} STATIC ${P_SOURCES})
  target_include_directories(tavrel_${P_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(tavrel_${P_NAME} PRIVATE ${TAVREL_WARNINGS})
  target_link_libraries(tavrel_${P_NAME} PUBLIC ${P_PUBLIC_DEPS} PRIVATE ${P_DEPS})
  if(TAVREL_UNITY AND NOT P_SEPARATE_SOURCES)
    set_target_properties(tavrel_${P_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVREL_UNITY})
  endif()
  if(TARGET tavrel_pch_package)
    target_precompile_headers(tavrel_${P_NAME} REUSE_FROM tavrel_pch_package)
  endif()
endfunction()

# The GoogleTest filter that selects exactly the cases a test file defines.
function(_tavrel_test_file_filter file out_var)
  file(READ ${file} text)
  set(text "\n${text}")
  set(ws "[ \t\r\n]*")
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  string(REGEX MATCHALL "\n(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(${ws}${id}${ws},${ws}${id}${ws}\\)" found
         "${text}")
  set(patterns "")
  foreach(m IN LISTS found)
    string(REGEX REPLACE "^\n([A-Z_]+)\\(${ws}(${id})${ws},${ws}(${id})${ws}\\)$" "\\1;\\2;\\3" parts "${m}")
    list(GET parts 0 kind)
    list(GET parts 1 suite)
    list(GET parts 2 name)
    if(kind STREQUAL "TEST_P")
      list(APPEND patterns "*/${suite}.${name}/*")
    elseif(kind STREQUAL "TYPED_TEST")
      list(APPEND patterns "${suite}/*.${name}")
    elseif(kind STREQUAL "TYPED_TEST_P")
      list(APPEND patterns "*/${suite}/*.${name}")
    else()
      list(APPEND patterns "${suite}.${name}")
    endif()
  endforeach()
  if(NOT patterns)
    message(FATAL_ERROR "${file}: no test cases found")
  endif()
  list(JOIN patterns ":" filter)
  set(${out_var} "${filter}" PARENT_SCOPE)
endfunction()

# One CTest test running a selection of a program's cases: it fails when the
# selection matched no case, so a renamed case cannot pass with nothing run.
function(_tavrel_add_case_test test_name program filter timeout labels)
  add_test(NAME ${test_name} COMMAND ${program} --gtest_brief=1 "--gtest_filter=${filter}")
  file(APPEND ${CMAKE_BINARY_DIR}/test_programs.txt "${test_name} ${program}\n")
  # A fresh tree has no timings for CTest to start the longest tests first;
  # the time-out stands in for them, so a long suite does not start last and
  # hold the whole run up alone.
  set_tests_properties(${test_name} PROPERTIES TIMEOUT ${timeout} COST ${timeout} LABELS "${labels}"
                       ENVIRONMENT TAVREL_TEST_REQUIRE_CASES=1)
endfunction()

# Every test takes one of the run's compute slots (scripts/test hands CTest a
# resource file with as many slots as it runs tests per core), except those
# marked WAITING: they spend minutes waiting for a schedule of the product
# (the publication latency) and would otherwise keep the cores idle while
# they hold the slots. Without a resource file CTest ignores the slots.
# They carry the label "waiting", by which scripts/test counts them: CTest's
# job limit must leave room for all of them besides the compute slots, or the
# waiting suites, which have the highest costs and start first, fill every
# job while the slots stay empty.
#
# Waiting suites take a slot of their own kind instead, so that on a machine
# with few cores only a few of them run at once: each still computes in
# bursts (daemons, servers and svn under the sanitizers), and twenty of them
# on two cores stretch every schedule they wait for past its limits. Their
# time-out is at least 30 minutes, since it only tells a hang and such a
# machine runs them several times slower than a large one.
set(TAVREL_WAITING_MIN_TIMEOUT 1800)

# The suites whose code runs threads against child processes and each other
# carry the label "threaded": scripts/test and the tsan test preset run
# exactly those under ThreadSanitizer. This is the one list of them.
set(TAVREL_THREADED_SUITES
    "^(base_|runtime_|client_(runner|side_channels|budget|pull_pause|cli_runner|features)_|commit_(run|intake|offline|poll|foreign_wait|guards|lock_claims)_|sshserver_|sshconv_forward_|ipcclient_|ipcserver_|memoryguard_|reposupervisor_|clientview_monitor_|passport_(manager|heartbeat)_|statelane_refresh_scheduler_|anchorbridge_bridge_lines_|fetchtrace_|svnfetch_svn_|gui_app_runner_test|watcher_fences_test)"
)

function(_tavrel_test_slots waiting)
  foreach(t IN LISTS ARGN)
    if(t MATCHES "${TAVREL_THREADED_SUITES}")
      set_property(TEST ${t} APPEND PROPERTY LABELS threaded)
    endif()
    if(waiting)
      set_property(TEST ${t} APPEND PROPERTY LABELS waiting)
      set_tests_properties(${t} PROPERTIES RESOURCE_GROUPS "waiting:1")
      get_test_property(${t} TIMEOUT timeout)
      if(NOT timeout OR timeout LESS TAVREL_WAITING_MIN_TIMEOUT)
        set_tests_properties(${t} PROPERTIES TIMEOUT ${TAVREL_WAITING_MIN_TIMEOUT})
      endif()
    else()
      set_tests_properties(${t} PROPERTIES RESOURCE_GROUPS "compute:1")
    endif()
  endforeach()
endfunction()

# tavrel_test_helper(target define program): the test target starts the
# helper program (tavrel-svn, tavrel-fake-svn) whose path the macro define
# holds. That is this tree's own build of it, unless TAVREL_TEST_HELPERS
# names the folder of another tree's: the ThreadSanitizer tree borrows the
# sanitized tree's helpers, which are checked in that tree, instead of
# building them again.
function(tavrel_test_helper target define program)
  if(TAVREL_TEST_HELPERS)
    target_compile_definitions(${target} PRIVATE ${define}="${TAVREL_TEST_HELPERS}/${program}")
  elseif(TARGET ${program})
    target_compile_definitions(${target} PRIVATE ${define}="$<TARGET_FILE:${program}>")
    add_dependencies(${target} ${program})
  endif()
endfunction()

# Child processes of a test (the helper, the daemon, the server) skip the
# leak check at their exit, which costs a stop of the whole process each
# time; the suites whose subject is such a program keep it (CHILD_LEAK_CHECKS).
function(_tavrel_test_child_leaks enabled)
  if(NOT enabled)
    return()
  endif()
  foreach(t IN LISTS ARGN)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT TAVREL_TEST_CHILD_LEAK_CHECKS=1)
  endforeach()
endfunction()

# tavrel_test(NAME name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s]
#             [CASES ...] [EACH_TEST_FILE prefix [TIMEOUTS stem s ...]]
#             [WAITING] [CHILD_LEAK_CHECKS])
# One GoogleTest executable registered with CTest; tests run in parallel, so
# each test must use its own temporary folders.
#
# CASES names test cases (the part after the dot) that run as CTest tests of
# their own, name/case, so that long end-to-end cases run side by side;
# name/rest runs every other case, so a case left off the list still runs.
#
# EACH_TEST_FILE makes the executable hold many test files (the *_test.cpp
# of SOURCES; other sources are their shared fixtures), compiled a few at a
# time as one unit so that their headers are parsed once; each file is still
# a CTest test of its own, prefix + the file's stem, running the cases that
# file defines (read from it at configure time), and name_rest runs any
# case no file claims. Names private to a test file must then differ
# between the files of one executable. TIMEOUTS gives some files a time-out
# of their own (stem, seconds); the others take TIMEOUT.
#
# WAITING: the cases mostly wait and take no compute slot (see
# _tavrel_test_slots). CHILD_LEAK_CHECKS: the programs the cases start keep
# their leak check at exit.
function(tavrel_test)
  cmake_parse_arguments(T "WAITING;CHILD_LEAK_CHECKS" "NAME;TIMEOUT;EACH_TEST_FILE" "SOURCES;DEPS;LABELS;CASES;TIMEOUTS"
                        ${ARGN})
  set(added "")
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${TAVREL_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} tavrel_testing tavrel_testing_main GTest::gtest GTest::gmock
                                          Threads::Threads)
  if(TARGET tavrel_pch_test)
    target_precompile_headers(${T_NAME} REUSE_FROM tavrel_pch_test)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # ThreadSanitizer slows programs (and the sanitized helpers they start)
  # several times over.
  set(scale 1)
  if(TAVREL_SANITIZE STREQUAL "thread")
    set(scale 3)
  endif()
  math(EXPR timeout "${T_TIMEOUT} * ${scale}")

  if(DEFINED T_EACH_TEST_FILE)
    if(TAVREL_TEST_UNITY)
      set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVREL_TEST_UNITY})
    endif()
    set(claimed "")
    foreach(src IN LISTS T_SOURCES)
      get_filename_component(stem ${src} NAME_WE)
      if(NOT stem MATCHES "_test$")
        continue()
      endif()
      get_filename_component(path ${src} ABSOLUTE)
      # The cases are read from the file: editing it configures again.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
      _tavrel_test_file_filter(${path} filter)
      set(file_timeout ${T_TIMEOUT})
      list(FIND T_TIMEOUTS ${stem} at)
      if(at GREATER -1)
        math(EXPR at "${at} + 1")
        list(GET T_TIMEOUTS ${at} file_timeout)
      endif()
      math(EXPR file_timeout "${file_timeout} * ${scale}")
      _tavrel_add_case_test(${T_EACH_TEST_FILE}${stem} ${T_NAME} "${filter}" ${file_timeout} "${T_LABELS}")
      list(APPEND added ${T_EACH_TEST_FILE}${stem})
      list(APPEND claimed ${filter})
    endforeach()
    list(JOIN claimed ":" claimed)
    add_test(NAME ${T_NAME}_rest COMMAND ${T_NAME} --gtest_brief=1 "--gtest_filter=-${claimed}")
    file(APPEND ${CMAKE_BINARY_DIR}/test_programs.txt "${T_NAME}_rest ${T_NAME}\n")
    set_tests_properties(${T_NAME}_rest PROPERTIES TIMEOUT ${timeout} LABELS "${T_LABELS}")
    list(APPEND added ${T_NAME}_rest)
  elseif(T_CASES)
    set(listed "")
    foreach(c IN LISTS T_CASES)
      _tavrel_add_case_test(${T_NAME}/${c} ${T_NAME} "*.${c}" ${timeout} "${T_LABELS}")
      list(APPEND added ${T_NAME}/${c})
      list(APPEND listed "*.${c}")
    endforeach()
    list(JOIN listed ":" listed)
    add_test(NAME ${T_NAME}/rest COMMAND ${T_NAME} --gtest_brief=1 "--gtest_filter=-${listed}")
    file(APPEND ${CMAKE_BINARY_DIR}/test_programs.txt "${T_NAME}/rest ${T_NAME}\n")
    set_tests_properties(${T_NAME}/rest PROPERTIES TIMEOUT ${timeout} LABELS "${T_LABELS}")
    list(APPEND added ${T_NAME}/rest)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
    file(APPEND ${CMAKE_BINARY_DIR}/test_programs.txt "${T_NAME} ${T_NAME}\n")
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${timeout} COST ${timeout} LABELS "${T_LABELS}")
    list(APPEND added ${T_NAME})
  endif()
  _tavrel_test_slots("${T_WAITING}" ${added})
  _tavrel_test_child_leaks("${T_CHILD_LEAK_CHECKS}" ${added})
endfunction()

# tavrel_program(NAME name SOURCES ... [DEPS ...])
function(tavrel_program)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_compile_options(${P_NAME} PRIVATE ${TAVREL_WARNINGS})
  target_link_libraries(${P_NAME} PRIVATE ${P_DEPS} Threads::Threads)
  set_target_properties(${P_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# tavrel_fuzz(NAME name SOURCE file [DEPS ...])
# A fuzz target: SOURCE defines LLVMFuzzerTestOneInput over one parser of
# outside input, and the folder corpus/<name> beside it holds its committed
# seeds and the reproducers of what it found. In the fuzzing tree
# (TAVREL_FUZZ, the `fuzz` preset) it links libFuzzer's own main; elsewhere
# it links the replay main, and the CTest test of that name (label "fuzz")
# feeds it every file of the corpus once, under the tree's sanitizers.
# The target fuzz_targets builds every fuzz target.
function(tavrel_fuzz)
  cmake_parse_arguments(F "" "NAME;SOURCE" "DEPS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${F_NAME})
  add_executable(${F_NAME} ${F_SOURCE})
  target_compile_options(${F_NAME} PRIVATE ${TAVREL_WARNINGS})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS} Threads::Threads)
  add_dependencies(fuzz_targets ${F_NAME})
  if(TAVREL_FUZZ)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    return()
  endif()
  target_link_libraries(${F_NAME} PRIVATE tavrel_fuzz_replay)
  add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${corpus})
  file(APPEND ${CMAKE_BINARY_DIR}/test_programs.txt "${F_NAME} ${F_NAME}\n")
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 120 COST 1 LABELS fuzz)
  _tavrel_test_slots(FALSE ${F_NAME})
endfunction()
