# The one recipe for a checker: src/main.cpp and src/verdict.S built with the
# checker's forced options (checker_target, cmake/CheckerFlags.cmake) against
# one set of gate bytes and verdict rule, and stripped, where a stripped copy
# is wanted, by the one strip step (cmake/strip_checker.cmake).  Every checker
# of a tree is made here, so that two of them differ only in their constants.
#
# add_checker(NAME
#             ANSWER_FILE file SEED_FILE file CONSTANTS_DIR dir | CONSTANTS_FILE inc
#             [CONSTANTS_TARGET target] [OUTPUT_DIRECTORY dir]
#             [STRIPPED path [STRIPPED_TARGET target]])
#
# ANSWER_FILE, SEED_FILE, CONSTANTS_DIR: gen_verdict_rule writes the
#   constants of that answer and seed into DIR (verdict_constants.inc for
#   verdict.S, verdict_constants.h for C++), by CONSTANTS_TARGET, which is
#   NAME_verdict_constants unless named; NAME's ANSWER_FILE property names the
#   answer file.
# CONSTANTS_FILE: a verdict_constants.inc that another command writes, by
#   CONSTANTS_TARGET when named, which is then built first.
# OUTPUT_DIRECTORY: where the executable lands, in place of CMake's default.
# STRIPPED: the stripped copy's path, made in every build by STRIPPED_TARGET
#   (NAME_stripped unless named).  One file for every configuration of a
#   multi-configuration generator, as dist/ is: the checker's forced options
#   make the stripped bytes the same in each.

set(CHECKER_STRIP_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/strip_checker.cmake")

function(add_checker name)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "ANSWER_FILE;SEED_FILE;CONSTANTS_DIR;CONSTANTS_FILE;CONSTANTS_TARGET;OUTPUT_DIRECTORY;STRIPPED;STRIPPED_TARGET" "")
  # The ways of naming the constants exclude each other; a call that mixes
  # them is refused before anything is declared.
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_checker(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(DEFINED arg_ANSWER_FILE)
    if(NOT DEFINED arg_SEED_FILE OR NOT DEFINED arg_CONSTANTS_DIR OR DEFINED arg_CONSTANTS_FILE)
      message(FATAL_ERROR "add_checker(${name}): ANSWER_FILE needs SEED_FILE and CONSTANTS_DIR, and no CONSTANTS_FILE")
    endif()
  elseif(DEFINED arg_CONSTANTS_FILE)
    if(DEFINED arg_SEED_FILE OR DEFINED arg_CONSTANTS_DIR)
      message(FATAL_ERROR "add_checker(${name}): CONSTANTS_FILE takes no SEED_FILE or CONSTANTS_DIR")
    endif()
  else()
    message(FATAL_ERROR "add_checker(${name}): needs ANSWER_FILE (with SEED_FILE and CONSTANTS_DIR) or CONSTANTS_FILE")
  endif()
  if(DEFINED arg_STRIPPED_TARGET AND NOT DEFINED arg_STRIPPED)
    message(FATAL_ERROR "add_checker(${name}): STRIPPED_TARGET needs STRIPPED")
  endif()

  set(main_source "${PROJECT_SOURCE_DIR}/src/main.cpp")
  set(verdict_source "${PROJECT_SOURCE_DIR}/src/verdict.S")
  if(DEFINED arg_ANSWER_FILE)
    if(NOT DEFINED arg_CONSTANTS_TARGET)
      set(arg_CONSTANTS_TARGET ${name}_verdict_constants)
    endif()
    set(constants_dir "${arg_CONSTANTS_DIR}")
    set(constants_inc "${constants_dir}/verdict_constants.inc")
    set(constants_h "${constants_dir}/verdict_constants.h")
    file(MAKE_DIRECTORY "${constants_dir}")
    add_custom_command(
      OUTPUT "${constants_inc}" "${constants_h}"
      COMMAND gen_verdict_rule "${arg_ANSWER_FILE}" "${arg_SEED_FILE}" "${constants_inc}" "${constants_h}"
      DEPENDS gen_verdict_rule "${arg_ANSWER_FILE}" "${arg_SEED_FILE}"
      COMMENT "Generating ${name}'s gate bytes and verdict rule"
      VERBATIM)
    add_custom_target(${arg_CONSTANTS_TARGET} DEPENDS "${constants_inc}" "${constants_h}")
    # The first build makes the constants before verdict.S (the target
    # dependency below); this rebuilds verdict.S when they change, in every
    # generator.
    set_property(SOURCE "${verdict_source}" APPEND PROPERTY OBJECT_DEPENDS "${constants_inc}")
  else()
    get_filename_component(constants_dir "${arg_CONSTANTS_FILE}" DIRECTORY)
  endif()

  add_executable(${name} "${main_source}" "${verdict_source}")
  checker_target(${name})
  # verdict.S includes verdict_constants.inc from here: each checker's folder
  # of constants, so that it includes its own and no other's.
  target_include_directories(${name} PRIVATE "${constants_dir}")
  if(DEFINED arg_CONSTANTS_TARGET)
    add_dependencies(${name} ${arg_CONSTANTS_TARGET})
  endif()
  if(DEFINED arg_ANSWER_FILE)
    set_target_properties(${name} PROPERTIES ANSWER_FILE "${arg_ANSWER_FILE}")
  endif()
  if(DEFINED arg_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${arg_OUTPUT_DIRECTORY}")
  endif()

  if(DEFINED arg_STRIPPED)
    if(NOT DEFINED arg_STRIPPED_TARGET)
      set(arg_STRIPPED_TARGET ${name}_stripped)
    endif()
    add_custom_command(
      OUTPUT "${arg_STRIPPED}"
      COMMAND "${CMAKE_COMMAND}" "-DSTRIP=${CMAKE_STRIP}" "-DINPUT=$<TARGET_FILE:${name}>"
              "-DOUTPUT=${arg_STRIPPED}" -P "${CHECKER_STRIP_SCRIPT}"
      DEPENDS ${name} "${CHECKER_STRIP_SCRIPT}"
      COMMENT "Stripping ${name}"
      VERBATIM)
    add_custom_target(${arg_STRIPPED_TARGET} ALL DEPENDS "${arg_STRIPPED}")
  endif()
endfunction()
