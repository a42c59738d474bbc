# cmake -DSTRIP=... -DINPUT=... -DOUTPUT=... -P strip_checker.cmake
#
# The one strip step of a checker: the player's (tools/package/dist.cmake),
# the base checker variants carries and the tests' fixtures are all stripped
# here, so that a stamped checker can be compared byte for byte with the
# stripped one of an ordinary build.  Included, it defines strip_checker();
# run as a script, it strips INPUT into OUTPUT with the strip program STRIP.

function(strip_checker strip input output)
  execute_process(COMMAND "${strip}" --strip-all -o "${output}" "${input}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  strip_checker("${STRIP}" "${INPUT}" "${OUTPUT}")
endif()
