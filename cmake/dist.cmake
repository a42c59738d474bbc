# cmake -DCHECKER=... -DDIST=... -DSTRIP=... [-DSOLVE=... -DANSWER_FILE=... -DWORK=...] -P dist.cmake
#
# Fills the player's package: the stripped checker and its SHA256SUMS.  With
# a solver, also proves the package solvable: the answer recovered from the
# stripped file must be the configured one, and it and a second recovered
# answer must both be accepted.  Nothing the answer is written to DIST.

file(MAKE_DIRECTORY "${DIST}")
execute_process(COMMAND "${STRIP}" --strip-all -o "${DIST}/checker" "${CHECKER}"
                COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 "${DIST}/checker" digest)
file(WRITE "${DIST}/SHA256SUMS" "${digest}  checker\n")
message(STATUS "dist: checker ${digest}")

if(NOT SOLVE)
  return()
endif()

function(recover mode out_file)
  execute_process(COMMAND "${SOLVE}" ${mode} "${DIST}/checker"
                  OUTPUT_FILE "${out_file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dist: the solver cannot solve ${DIST}/checker")
  endif()
endfunction()

function(expect_accepted input_file what)
  execute_process(COMMAND "${DIST}/checker" INPUT_FILE "${input_file}"
                  OUTPUT_VARIABLE output RESULT_VARIABLE status)
  string(FIND "${output}" "\nyes \n1" verdict)
  if(NOT status EQUAL 0 OR verdict EQUAL -1)
    message(FATAL_ERROR "dist: ${DIST}/checker does not accept ${what}")
  endif()
endfunction()

# Compared as hex, so that no byte of the answer means anything to CMake.
recover("" "${WORK}/recovered.txt")
file(READ "${WORK}/recovered.txt" recovered HEX)
file(READ "${ANSWER_FILE}" configured HEX)
if(NOT recovered STREQUAL "${configured}0a")
  message(FATAL_ERROR "dist: the answer recovered from ${DIST}/checker is not the configured ANSWER")
endif()
expect_accepted("${WORK}/recovered.txt" "the recovered answer")
recover(--other "${WORK}/other.txt")
expect_accepted("${WORK}/other.txt" "the second recovered answer")
file(REMOVE "${WORK}/recovered.txt" "${WORK}/other.txt")
message(STATUS "dist: proved solvable; the recovered answer is the configured one")
