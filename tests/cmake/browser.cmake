# The pages in headless Chromium against the real corkboard binary. The test
# script makes its own working directory (config.toml with a free port, a
# link to templates/, a seed flag.png) and starts the binary there.
# Needs node and `npm install` in tests/browser; a missing piece fails the
# test with a message rather than skipping it.
find_program(CORKBOARD_NODE node)
if(NOT CORKBOARD_NODE)
  set(CORKBOARD_NODE node)
endif()

add_test(NAME browser
  COMMAND ${CMAKE_COMMAND} -E env CORKBOARD_BINARY=$<TARGET_FILE:corkboard>
          ${CORKBOARD_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/browser/board.test.mjs
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
set_tests_properties(browser PROPERTIES LABELS browser TIMEOUT 180)
