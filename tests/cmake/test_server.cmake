# The recording server: the real route table with handlers that report what
# the router gave them, plus test-only routes that exercise the server.
add_executable(recording_server ${CMAKE_CURRENT_SOURCE_DIR}/servers/recording_server.cpp)
target_link_libraries(recording_server PRIVATE corkboard_core)

foreach(test server_test router_test response_test)
  if(TARGET ${test})
    target_compile_definitions(${test} PRIVATE
      RECORDING_SERVER="$<TARGET_FILE:recording_server>")
    add_dependencies(${test} recording_server)
  endif()
endforeach()
