# Carries ANSWER into the build byte for byte, through a file, and refuses an
# answer that does not fit the form before anything is built from it.
# RULE_SEED goes through a file too, so the generator reads both the same way.

# The seed is read in decimal, leading zeros and all ("010" is ten), as the
# generator and `variants stamp --rule-seed` read it.  CMake's numbers are
# not reliably 64-bit, so the range is checked on the digits: without their
# leading zeros, a number past 2^64 - 1 is longer than it or, as long, sorts
# after it.
if(NOT RULE_SEED MATCHES "^[0-9]+$")
  message(FATAL_ERROR "RULE_SEED must be an unsigned decimal number, not '${RULE_SEED}'")
endif()
set(largest_seed 18446744073709551615)
string(REGEX REPLACE "^0+(.)" "\\1" seed_digits "${RULE_SEED}")
string(LENGTH "${seed_digits}" seed_length)
string(LENGTH "${largest_seed}" largest_seed_length)
if(seed_length GREATER largest_seed_length OR
   (seed_length EQUAL largest_seed_length AND seed_digits STRGREATER largest_seed))
  message(FATAL_ERROR "RULE_SEED ${RULE_SEED} is past the largest 64-bit number, ${largest_seed}")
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
# there is one definition of it.  The source is copied into the build
# folder first: try_compile writes its path unescaped into a CMakeLists.txt,
# which a `"` in the source folder would end.  The check is run with
# execute_process, which hands each argument over whole; try_run would
# split the answer file's path at its spaces.
set(answer_form_dir "${CMAKE_BINARY_DIR}/answer_form_check")
file(MAKE_DIRECTORY "${answer_form_dir}")
# With it go the generators' and the model's headers and the program library it ends and reads
# files through, each in its folder under tools/, so that the copy is its
# own include root, as tools/ is.
set(answer_form_sources generator/gen_verdict_rule.cpp program/program.cpp program/options.cpp
                        program/input_file.cpp program/write_all.cpp program/new_file.cpp program/output_place.cpp
                        program/owned_file.cpp program/in_place.cpp program/outputs.cpp)
file(GLOB answer_form_headers RELATIVE "${CMAKE_SOURCE_DIR}/tools"
     "${CMAKE_SOURCE_DIR}/tools/generator/*.h" "${CMAKE_SOURCE_DIR}/tools/model/*.h"
     "${CMAKE_SOURCE_DIR}/tools/program/*.h")
foreach(file IN LISTS answer_form_sources answer_form_headers)
  get_filename_component(folder "${answer_form_dir}/${file}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${CMAKE_SOURCE_DIR}/tools/${file}" "${answer_form_dir}/${file}" ONLY_IF_DIFFERENT)
endforeach()
list(TRANSFORM answer_form_sources PREPEND "${answer_form_dir}/")
unset(ANSWER_FORM_COMPILE CACHE)
# Through the tree's compiler launcher too (the test presets' ccache), so
# that configuring a tree again finds the check compiled.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CMAKE_CXX_COMPILER_LAUNCHER)
try_compile(ANSWER_FORM_COMPILE "${answer_form_dir}"
  SOURCES ${answer_form_sources}
  CXX_STANDARD 20
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${answer_form_dir}"
  # program.cpp's --version, as tools/program defines it.
  COMPILE_DEFINITIONS "-DPROGRAM_VERSION=\"${PROJECT_VERSION}\""
  OUTPUT_VARIABLE ANSWER_FORM_COMPILE_OUTPUT
  COPY_FILE "${answer_form_dir}/answer_form_check")
if(NOT ANSWER_FORM_COMPILE)
  message(FATAL_ERROR "Could not build the answer check:\n${ANSWER_FORM_COMPILE_OUTPUT}")
endif()
execute_process(COMMAND "${answer_form_dir}/answer_form_check" --check "${ANSWER_FILE}"
  RESULT_VARIABLE answer_form_result
  OUTPUT_VARIABLE answer_form_message
  ERROR_VARIABLE answer_form_message)
if(NOT answer_form_result EQUAL 0)
  string(STRIP "${answer_form_message}" answer_form_message)
  file(REMOVE "${ANSWER_FILE}")
  message(FATAL_ERROR "${answer_form_message}")
endif()
