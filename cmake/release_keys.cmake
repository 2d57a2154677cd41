# release_keys.cmake: the release settings a build of tavrel is made with, and
# the test key pair of a test build.
#
# TAVREL_RELEASE_PUBLIC_KEY_B64 is the release public-key file (signify
# format) in standard base64 and TAVREL_RELEASE_KEY_ID the identifier the
# release envelopes name in "key_id". A build that sets neither and keeps
# TAVREL_TEST_RELEASE_KEY on makes a key pair in <build>/release-keys with
# signify-openbsd (no passphrase) and trusts its public half under the
# identifier "tavrel-test-01"; the release generator of the tests signs with
# its secret half. A build with no key keeps the placeholder, and self-update
# is refused. TAVREL_RELEASE_REPO_URL and TAVREL_RELEASE_CHANNEL are the
# distribution defaults of a configuration without an "update" block (both or
# neither); TAVREL_UPDATE_MODE is empty for self-update, "store" for a build
# whose updates a store manages.
set(TAVREL_RELEASE_PUBLIC_KEY_B64 "" CACHE STRING "Release public-key file (signify), standard base64")
set(TAVREL_RELEASE_KEY_ID "" CACHE STRING "Identifier of the release key")
set(TAVREL_RELEASE_REPO_URL "" CACHE STRING "Default update distribution repository URL")
set(TAVREL_RELEASE_CHANNEL "" CACHE STRING "Default release channel")
set(TAVREL_UPDATE_MODE "" CACHE STRING "Update mode: empty (self-update) or store")
set(_tavrel_test_key_default ON)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set(_tavrel_test_key_default OFF)
endif()
option(TAVREL_TEST_RELEASE_KEY "Make a test release key pair and trust it when no release key is set"
  ${_tavrel_test_key_default})

set(tavrel_release_key_b64 "${TAVREL_RELEASE_PUBLIC_KEY_B64}")
set(tavrel_release_key_id "${TAVREL_RELEASE_KEY_ID}")
set(tavrel_test_release_secret "")
if(tavrel_release_key_b64 STREQUAL "" AND TAVREL_TEST_RELEASE_KEY)
  find_program(TAVREL_SIGNIFY signify-openbsd)
  if(TAVREL_SIGNIFY)
    set(_keys ${CMAKE_BINARY_DIR}/release-keys)
    if(NOT EXISTS ${_keys}/test-release.sec OR NOT EXISTS ${_keys}/test-release.pub)
      file(MAKE_DIRECTORY ${_keys})
      # The secret half is a test key's, but still nobody else's to read.
      file(CHMOD ${_keys} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
      file(REMOVE ${_keys}/test-release.sec ${_keys}/test-release.pub)
      execute_process(COMMAND ${TAVREL_SIGNIFY} -G -n -c "tavrel test release key"
          -p ${_keys}/test-release.pub -s ${_keys}/test-release.sec
        RESULT_VARIABLE _rc ERROR_VARIABLE _err)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "signify-openbsd -G failed (${_rc}): ${_err}")
      endif()
    endif()
    execute_process(COMMAND base64 -w0 ${_keys}/test-release.pub OUTPUT_VARIABLE tavrel_release_key_b64
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "base64 of the test release key failed (${_rc})")
    endif()
    set(tavrel_release_key_id "tavrel-test-01")
    set(tavrel_test_release_secret ${_keys}/test-release.sec)
  else()
    message(WARNING "signify-openbsd not found: this build has no release key (scripts/install-deps)")
  endif()
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/release_settings.hpp.in
  ${CMAKE_BINARY_DIR}/generated/release/release_settings.hpp @ONLY)
# Only the release generator of the tests includes this one.
configure_file(${CMAKE_CURRENT_LIST_DIR}/test_release_key.hpp.in
  ${CMAKE_BINARY_DIR}/generated/release/test_release_key.hpp @ONLY)
