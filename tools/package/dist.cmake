# cmake -DCHECKER=... -DDIST=... -DSTRIP=... -DPACK=... -DSOLVE=... -DHEALTHCHECK=...
#       -DANSWER_FILE=... -DCHALLENGE=... -DTEMPLATES=... -P dist.cmake
#
# Fills the player's package in DIST: the stripped checker, checker.tar.gz
# (written by PACK, pack_checker) and SHA256SUMS.  Proves the package
# solvable (the answer recovered from the stripped file must be the
# configured one, and it and a second recovered answer must both be
# accepted), then writes the challenge directory CHALLENGE for ctfcli:
# challenge.yml with the configured answer as its flag, the player's files
# beside it, the health check, and the writeup.  Nothing of the answer is
# written to DIST.

file(MAKE_DIRECTORY "${DIST}")
execute_process(COMMAND "${STRIP}" --strip-all -o "${DIST}/checker" "${CHECKER}"
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${PACK}" "${DIST}" COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 "${DIST}/checker" CHECKER_SHA256)
file(SHA256 "${DIST}/checker.tar.gz" archive_sha256)
file(WRITE "${DIST}/SHA256SUMS" "${CHECKER_SHA256}  checker\n${archive_sha256}  checker.tar.gz\n")
message(STATUS "dist: checker ${CHECKER_SHA256}")

execute_process(COMMAND "${HEALTHCHECK}" "${DIST}/checker" "${SOLVE}" "${ANSWER_FILE}"
                RESULT_VARIABLE proof)
if(NOT proof EQUAL 0)
  message(FATAL_ERROR "The player's package is not proven solvable: see the healthcheck's line above.")
endif()

file(REMOVE_RECURSE "${CHALLENGE}")
file(MAKE_DIRECTORY "${CHALLENGE}/writeup")
foreach(name checker checker.tar.gz SHA256SUMS)
  file(COPY_FILE "${DIST}/${name}" "${CHALLENGE}/${name}")
endforeach()
file(COPY "${HEALTHCHECK}" DESTINATION "${CHALLENGE}")

# The flag as a YAML single-quoted scalar: every printable byte stands for
# itself there but the quote, which is doubled.
file(READ "${ANSWER_FILE}" answer)
string(REPLACE "'" "''" quoted "${answer}")
set(CHALLENGE_FLAG "'${quoted}'")
configure_file("${TEMPLATES}/challenge.yml.in" "${CHALLENGE}/challenge.yml" @ONLY)

execute_process(COMMAND "${SOLVE}" --explain "${DIST}/checker" OUTPUT_VARIABLE EXPLAIN
                COMMAND_ERROR_IS_FATAL ANY)
string(STRIP "${EXPLAIN}" EXPLAIN)
string(REPLACE "\n" "\n    " EXPLAIN "${EXPLAIN}")
set(ANSWER "${answer}")
configure_file("${TEMPLATES}/WRITEUP.md.in" "${CHALLENGE}/writeup/WRITEUP.md" @ONLY)
message(STATUS "challenge: ${CHALLENGE}")
