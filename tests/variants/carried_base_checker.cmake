# cmake -DSOLVE=... -DCHECKER=... -DPLACEHOLDER_FILE=... -DANSWER_FILE=... -P carried_base_checker.cmake
#
# The base checker variants carries solves to the placeholder answer it was
# built for, and not to the configured answer: handing variants out gives
# no real answer away.
execute_process(COMMAND "${SOLVE}" "${CHECKER}" OUTPUT_VARIABLE solved ERROR_VARIABLE why RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "solve cannot read the carried base checker: ${why}")
endif()
file(READ "${PLACEHOLDER_FILE}" placeholder)
file(READ "${ANSWER_FILE}" answer)
if(solved STREQUAL "${answer}\n")
  message(FATAL_ERROR "The carried base checker accepts the configured answer")
endif()
if(NOT solved STREQUAL "${placeholder}\n")
  string(STRIP "${solved}" solved)
  message(FATAL_ERROR "The carried base checker solves to '${solved}', not the placeholder '${placeholder}'")
endif()
