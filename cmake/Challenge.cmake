# The challenge as its author presents it on a platform through ctfcli: the
# settings the dist step (tools/package/dist.cmake) writes into
# build/challenge/challenge.yml, under the keys ctfcli 0.1.8 reads.  Set them
# as cache variables (cmake -B build -DCHALLENGE_AUTHOR="A. Author"), or write
# a YAML file of ctfcli's own keys and name it in CHALLENGE_YML: each of its
# top-level keys replaces the generated key of that name whole, and keys the
# build does not write are added.  Both can be used together.

set(CHALLENGE_NAME "Unwound Verdict" CACHE STRING "The challenge's name on the platform")
set(CHALLENGE_AUTHOR "" CACHE STRING "challenge.yml's author (ctfcli's lint wants the key; CTFd shows none)")
set(CHALLENGE_ATTRIBUTION "" CACHE STRING
    "The byline players read under the title (Markdown); empty for none")
set(CHALLENGE_CATEGORY "reversing" CACHE STRING "The category the platform files the challenge under")
set(CHALLENGE_SCORING "static" CACHE STRING
    "static: CHALLENGE_VALUE points; dynamic: from CHALLENGE_VALUE down to CHALLENGE_MINIMUM as teams solve it")
set_property(CACHE CHALLENGE_SCORING PROPERTY STRINGS static dynamic)
set(CHALLENGE_VALUE "500" CACHE STRING "The points of a solve; with dynamic scoring, the initial points")
set(CHALLENGE_DECAY "" CACHE STRING
    "Dynamic scoring: the solves after which the value reaches the minimum (logarithmic), or the points each solve takes off (linear)")
set(CHALLENGE_MINIMUM "" CACHE STRING "Dynamic scoring: the fewest points a solve is worth")
set(CHALLENGE_DECAY_FUNCTION "" CACHE STRING
    "Dynamic scoring: logarithmic or linear; empty leaves CTFd's default, logarithmic")
set_property(CACHE CHALLENGE_DECAY_FUNCTION PROPERTY STRINGS "" logarithmic linear)
set(CHALLENGE_HINTS "" CACHE STRING
    "Free hints, one list item each; a hint that costs points goes in CHALLENGE_YML as {content, cost}")
set(CHALLENGE_TAGS "x86-64;static" CACHE STRING "Tags players see, a list")
set(CHALLENGE_TOPICS "DWARF call-frame information;C++ exception unwinding" CACHE STRING
    "Topics, a list (CTFd shows them to admins only)")
set(CHALLENGE_STATE "visible" CACHE STRING "visible, or hidden until an admin shows it")
set_property(CACHE CHALLENGE_STATE PROPERTY STRINGS visible hidden)
set(CHALLENGE_FILES "checker.tar.gz" CACHE STRING
    "The files handed out, a list of checker.tar.gz (keeps the run bit), checker and SHA256SUMS")
set(CHALLENGE_YML "" CACHE FILEPATH
    "An author's YAML file of ctfcli keys merged into challenge.yml: its keys replace the generated ones")

include("${CMAKE_CURRENT_LIST_DIR}/../tools/package/challenge_settings.cmake")
# A relative CHALLENGE_YML given with its type is still relative: to the
# source tree, where the author's files live.
if(NOT CHALLENGE_YML STREQUAL "" AND NOT IS_ABSOLUTE "${CHALLENGE_YML}")
  get_filename_component(CHALLENGE_YML "${CHALLENGE_YML}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
endif()
challenge_settings_problems(challenge_problems)
if(challenge_problems)
  message(FATAL_ERROR "The challenge's settings cannot make a challenge.yml:\n${challenge_problems}")
endif()
if(CHALLENGE_AUTHOR STREQUAL "")
  message(STATUS "CHALLENGE_AUTHOR is empty: challenge.yml's author is blank (set it, or author: in CHALLENGE_YML)")
endif()
set(CHALLENGE_SETTINGS_FILE "${CMAKE_BINARY_DIR}/generated/challenge_settings.cmake")
challenge_settings_write("${CHALLENGE_SETTINGS_FILE}")
# What the dist step reads, this file's settings among it (written by
# tools/package/CMakeLists.txt); the tests run the step again from it.  One
# for each configuration of a multi-configuration generator, whose programs
# lie in a folder of their own: a generator expression, for file(GENERATE),
# custom commands and tests.
set(DIST_INPUTS "${CMAKE_BINARY_DIR}/generated/dist_inputs$<$<BOOL:$<CONFIG>>:-$<CONFIG>>.cmake")
