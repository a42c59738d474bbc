# Carries ANSWER into the build byte for byte, through a file, and refuses an
# answer that does not fit the form before anything is built from it.
# RULE_SEED goes through a file too, so the generator reads both the same way.

if(NOT RULE_SEED MATCHES "^[0-9]+$")
  message(FATAL_ERROR "RULE_SEED must be an unsigned decimal number, not '${RULE_SEED}'")
endif()

# Written whole and only replaced when it changes, so reconfiguring with the
# same answer rebuilds nothing.
function(write_if_different path content)
  file(WRITE "${path}.new" "${content}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
endfunction()
set(ANSWER_FILE "${CMAKE_BINARY_DIR}/answer.txt")
set(RULE_SEED_FILE "${CMAKE_BINARY_DIR}/rule_seed.txt")
write_if_different("${ANSWER_FILE}" "${ANSWER}")
write_if_different("${RULE_SEED_FILE}" "${RULE_SEED}")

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
