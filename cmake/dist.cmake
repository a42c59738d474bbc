# cmake -DCHECKER=... -DDIST=... -DSTRIP=... [-DSOLVE=... -DHEALTHCHECK=... -DANSWER_FILE=...] -P dist.cmake
#
# Fills the player's package: the stripped checker and its SHA256SUMS.  With
# a solver, also proves the package solvable: the answer recovered from the
# stripped file must be the configured one, and it and a second recovered
# answer must both be accepted.  Nothing of the answer is written to DIST.

file(MAKE_DIRECTORY "${DIST}")
execute_process(COMMAND "${STRIP}" --strip-all -o "${DIST}/checker" "${CHECKER}"
                COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 "${DIST}/checker" digest)
file(WRITE "${DIST}/SHA256SUMS" "${digest}  checker\n")
message(STATUS "dist: checker ${digest}")

if(NOT SOLVE)
  return()
endif()

execute_process(COMMAND "${HEALTHCHECK}" "${DIST}/checker" "${SOLVE}" "${ANSWER_FILE}"
                COMMAND_ERROR_IS_FATAL ANY)
