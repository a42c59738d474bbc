# Carries ANSWER into the build byte for byte, through a file, and refuses an
# answer that does not fit the form before anything is built from it.

if(NOT RULE_SEED MATCHES "^[0-9]+$")
  message(FATAL_ERROR "RULE_SEED must be an unsigned decimal number, not '${RULE_SEED}'")
endif()

# Written whole and only replaced when it changes, so reconfiguring with the
# same answer rebuilds nothing.
set(ANSWER_FILE "${CMAKE_BINARY_DIR}/answer.txt")
file(WRITE "${ANSWER_FILE}.new" "${ANSWER}")
file(COPY_FILE "${ANSWER_FILE}.new" "${ANSWER_FILE}" ONLY_IF_DIFFERENT)
file(REMOVE "${ANSWER_FILE}.new")

# The form is checked by the generator's own code, built and run here, so
# there is one definition of it.
unset(ANSWER_FORM_RUN CACHE)
unset(ANSWER_FORM_COMPILE CACHE)
try_run(ANSWER_FORM_RUN ANSWER_FORM_COMPILE
  "${CMAKE_BINARY_DIR}/answer_form_check"
  SOURCES "${CMAKE_SOURCE_DIR}/tools/generator/gen_verdict_rule.cpp"
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_SOURCE_DIR}/tools/model"
  CXX_STANDARD 20
  COMPILE_OUTPUT_VARIABLE ANSWER_FORM_COMPILE_OUTPUT
  RUN_OUTPUT_VARIABLE ANSWER_FORM_MESSAGE
  ARGS --check "${ANSWER_FILE}")
if(NOT ANSWER_FORM_COMPILE)
  message(FATAL_ERROR "Could not build the answer check:\n${ANSWER_FORM_COMPILE_OUTPUT}")
endif()
if(NOT ANSWER_FORM_RUN EQUAL 0)
  string(STRIP "${ANSWER_FORM_MESSAGE}" ANSWER_FORM_MESSAGE)
  file(REMOVE "${ANSWER_FILE}")
  message(FATAL_ERROR "${ANSWER_FORM_MESSAGE}")
endif()
