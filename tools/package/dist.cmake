# cmake -DINPUTS=dist_inputs.cmake -P dist.cmake
#
# INPUTS (written by tools/package/CMakeLists.txt) sets CHECKER, DIST, STRIP,
# PACK, SOLVE, ANSWER_FILE, HEALTHCHECK, CHALLENGE, PACKAGE_SOURCE_DIR,
# PROJECT_VERSION and the challenge's CHALLENGE_* settings.
#
# Fills the player's package in DIST: the stripped checker, checker.tar.gz
# (written by PACK, pack_checker) and SHA256SUMS.  Proves the package
# solvable (the answer recovered from the stripped file must be the
# configured one, and it and a second recovered answer must both be
# accepted), then writes the challenge directory CHALLENGE for ctfcli:
# challenge.yml with the configured answer as its flag and the author's
# settings, the files handed out beside it, the checker and the health check
# with its solver (tools/solve), and the writeup.  Nothing of the answer is
# written to DIST.

cmake_minimum_required(VERSION 3.25)  # the policies of the project's own code (IN_LIST)
include("${INPUTS}")
include("${CMAKE_CURRENT_LIST_DIR}/challenge_settings.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/strip_checker.cmake")
challenge_settings_problems(problems)
if(problems)
  message(FATAL_ERROR "The challenge's settings cannot make a challenge.yml:\n${problems}")
endif()

file(MAKE_DIRECTORY "${DIST}")
strip_checker("${STRIP}" "${CHECKER}" "${DIST}/checker")
execute_process(COMMAND "${PACK}" "${DIST}" COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 "${DIST}/checker" CHECKER_SHA256)
file(SHA256 "${DIST}/checker.tar.gz" ARCHIVE_SHA256)
file(WRITE "${DIST}/SHA256SUMS" "${CHECKER_SHA256}  checker\n${ARCHIVE_SHA256}  checker.tar.gz\n")
message(STATUS "dist: checker ${CHECKER_SHA256}")

execute_process(COMMAND "${HEALTHCHECK}" "${DIST}/checker" "${SOLVE}" "${ANSWER_FILE}"
                RESULT_VARIABLE proof)
if(NOT proof EQUAL 0)
  message(FATAL_ERROR "The player's package is not proven solvable: see the healthcheck's line above.")
endif()

# The author's YAML file, read before anything of the challenge directory is
# replaced, so that a file it refuses leaves the last one whole.  Its
# top-level keys become author_<key>, each holding the key's lines whole
# (comments and blank lines go with the key above them); author_keys lists
# them in order and author_preamble holds what comes before the first.  The
# file is split by lines, not parsed: each top-level line must be a plain
# `key:`, and the keys the build decides (the flag and the files) are refused.
function(read_author_keys path)
  file(READ "${path}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  # The checksums of this build, for a description of the author's own.
  string(REPLACE "@CHECKER_SHA256@" "${CHECKER_SHA256}" text "${text}")
  string(REPLACE "@ARCHIVE_SHA256@" "${ARCHIVE_SHA256}" text "${text}")
  set(keys "")
  set(preamble "")
  set(current "")
  set(number 0)
  while(NOT text STREQUAL "")
    string(FIND "${text}" "\n" end)
    if(end EQUAL -1)
      set(line "${text}")
      set(text "")
    else()
      string(SUBSTRING "${text}" 0 ${end} line)
      math(EXPR after "${end} + 1")
      string(SUBSTRING "${text}" ${after} -1 text)
    endif()
    math(EXPR number "${number} + 1")
    set(where "CHALLENGE_YML ${path}, line ${number}")
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]*:([ \t].*)?$")
      set(key "${CMAKE_MATCH_1}")
      if(key STREQUAL "flags")
        message(FATAL_ERROR "${where}: the flag is the configured ANSWER, which the checker accepts; it is not the author's file's to set")
      elseif(key STREQUAL "files")
        message(FATAL_ERROR "${where}: the files handed out are CHALLENGE_FILES, which the build puts in the folder; set that instead")
      elseif(key IN_LIST keys)
        message(FATAL_ERROR "${where}: the key ${key} comes a second time")
      endif()
      list(APPEND keys "${key}")
      set(current "${key}")
      set(block_${key} "${line}\n")
    elseif(line MATCHES "^(---|\\.\\.\\.)([ \t]|$)")
      if(NOT current STREQUAL "")
        message(FATAL_ERROR "${where}: a second YAML document; the file must hold one mapping")
      endif()
    elseif(line MATCHES "^([ \t#]|$)" OR (line MATCHES "^-" AND NOT current STREQUAL ""))
      # Indented, a comment, blank, or a sequence's item at the key's own
      # indentation: part of the key above.
      if(current STREQUAL "")
        string(APPEND preamble "${line}\n")
      else()
        string(APPEND block_${current} "${line}\n")
      endif()
    else()
      message(FATAL_ERROR "${where}: '${line}' is not a top-level `key:` (the file must be a YAML mapping of plain keys, as ctfcli's challenge.yml)")
    endif()
  endwhile()
  foreach(key IN LISTS keys)
    set(author_${key} "${block_${key}}" PARENT_SCOPE)
  endforeach()
  set(author_keys "${keys}" PARENT_SCOPE)
  set(author_preamble "${preamble}" PARENT_SCOPE)
endfunction()

set(author_keys "")
set(author_preamble "")
if(NOT CHALLENGE_YML STREQUAL "")
  read_author_keys("${CHALLENGE_YML}")
endif()

# The challenge directory: the files handed out, the checker the health
# check proves (the one the archive holds), the health check and its solver.
file(REMOVE_RECURSE "${CHALLENGE}")
file(MAKE_DIRECTORY "${CHALLENGE}/writeup" "${CHALLENGE}/tools")
set(folder_files ${CHALLENGE_FILES} checker)
list(REMOVE_DUPLICATES folder_files)
list(REMOVE_ITEM folder_files SHA256SUMS)
foreach(name IN LISTS folder_files)
  file(COPY_FILE "${DIST}/${name}" "${CHALLENGE}/${name}")
endforeach()
# The sums handed out name only the files handed out beside them, in the
# order of CHALLENGE_FILES: a line for a file players never get would fail
# their check or point them at it.
if("SHA256SUMS" IN_LIST CHALLENGE_FILES)
  set(sums "")
  foreach(name IN LISTS CHALLENGE_FILES)
    if(NOT name STREQUAL "SHA256SUMS")
      file(SHA256 "${DIST}/${name}" sum)
      string(APPEND sums "${sum}  ${name}\n")
    endif()
  endforeach()
  file(WRITE "${CHALLENGE}/SHA256SUMS" "${sums}")
endif()
file(COPY "${HEALTHCHECK}" DESTINATION "${CHALLENGE}")
execute_process(COMMAND "${STRIP}" --strip-all -o "${CHALLENGE}/tools/solve" "${SOLVE}"
                COMMAND_ERROR_IS_FATAL ANY)

# A YAML double-quoted scalar: any text, with the backslash, the quote and
# control characters escaped.
function(yaml_quoted value out)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# key_<name> for a list setting: a block sequence of quoted items, or
# nothing for an empty list (ctfcli then sends none).
function(yaml_list name)
  set(block "")
  if(NOT "${ARGN}" STREQUAL "")
    set(block "${name}:\n")
    foreach(item IN LISTS ARGN)
      yaml_quoted("${item}" quoted)
      string(APPEND block "  - ${quoted}\n")
    endforeach()
  endif()
  set(key_${name} "${block}" PARENT_SCOPE)
endfunction()

foreach(scalar name author category attribution)
  string(TOUPPER "${scalar}" upper)
  yaml_quoted("${CHALLENGE_${upper}}" quoted)
  set(key_${scalar} "${scalar}: ${quoted}\n")
endforeach()

# The default description, for players: how to run what they are handed,
# which accepted token is the flag, and the checksums of the files.
set(HOW_TO_RUN "")
if("checker.tar.gz" IN_LIST CHALLENGE_FILES)
  string(APPEND HOW_TO_RUN "Unpack the archive and run the checker, a statically linked x86-64 Linux\n"
                           "executable:\n\n    tar xzf checker.tar.gz\n    ./checker")
else()
  string(APPEND HOW_TO_RUN "Run the checker, a statically linked x86-64 Linux executable; a download\n"
                           "loses its run bit, so give it back first:\n\n    chmod +x checker\n    ./checker")
endif()
set(CHECKSUMS "")
foreach(name IN LISTS CHALLENGE_FILES)
  if(name STREQUAL "checker.tar.gz")
    string(APPEND CHECKSUMS "SHA-256 of checker.tar.gz: `${ARCHIVE_SHA256}`  \n")
  elseif(name STREQUAL "checker")
    string(APPEND CHECKSUMS "SHA-256 of checker: `${CHECKER_SHA256}`  \n")
  endif()
endforeach()
if("SHA256SUMS" IN_LIST CHALLENGE_FILES)
  string(APPEND CHECKSUMS "`sha256sum --ignore-missing -c SHA256SUMS` checks what you downloaded.")
endif()
string(STRIP "${CHECKSUMS}" CHECKSUMS)
file(READ "${PACKAGE_SOURCE_DIR}/description.md.in" description)
string(CONFIGURE "${description}" description @ONLY)
string(STRIP "${description}" description)
string(REPLACE "\n" "\n  " description "${description}")
# Blank lines stay blank, with no indentation left on them.
string(REGEX REPLACE "\n  (\n|$)" "\n\\1" description "${description}")
string(REGEX REPLACE "\n  (\n|$)" "\n\\1" description "${description}")
set(key_description "description: |-\n  ${description}\n")

if(CHALLENGE_SCORING STREQUAL "dynamic")
  # ctfcli sends the keys of extra along with the challenge; CTFd's dynamic
  # type takes its value from initial, so no value key is sent.
  set(key_value "")
  set(key_type "type: dynamic\n")
  set(key_extra "extra:\n  initial: ${CHALLENGE_VALUE}\n  decay: ${CHALLENGE_DECAY}\n  minimum: ${CHALLENGE_MINIMUM}\n")
  if(NOT CHALLENGE_DECAY_FUNCTION STREQUAL "")
    string(APPEND key_extra "  function: ${CHALLENGE_DECAY_FUNCTION}\n")
  endif()
else()
  set(key_value "value: ${CHALLENGE_VALUE}\n")
  set(key_type "type: standard\n")
  set(key_extra "")
endif()

set(key_solution "# How the answer is recovered from the stripped file alone, with this
# build's constants; organizer material, never handed out.
solution:
  path: writeup/WRITEUP.md
  state: hidden
")
# The flag as a YAML single-quoted scalar: every printable byte stands for
# itself there but the quote, which is doubled.
file(READ "${ANSWER_FILE}" answer)
string(REPLACE "'" "''" quoted "${answer}")
set(key_flags "flags:\n  - '${quoted}'\n")
yaml_list(files ${CHALLENGE_FILES})
yaml_list(topics ${CHALLENGE_TOPICS})
yaml_list(tags ${CHALLENGE_TAGS})
yaml_list(hints ${CHALLENGE_HINTS})
set(key_state "state: ${CHALLENGE_STATE}\n")
set(key_version "version: \"0.1\"\n")

# In the order of ctfcli's own challenge.yml; each key the author's file
# has is its block instead, and its other keys follow.
set(AUTHOR_FILE_NOTE "")
if(NOT CHALLENGE_YML STREQUAL "")
  set(AUTHOR_FILE_NOTE ",\n# merged with the author's file ${CHALLENGE_YML}")
endif()
file(READ "${PACKAGE_SOURCE_DIR}/challenge.yml.in" header)
string(CONFIGURE "${header}" challenge_yml @ONLY)
string(APPEND challenge_yml "${author_preamble}")
foreach(key name author category description attribution value type extra solution flags files topics tags hints
            state version)
  if(key IN_LIST author_keys)
    string(APPEND challenge_yml "${author_${key}}")
    list(REMOVE_ITEM author_keys "${key}")
  else()
    string(APPEND challenge_yml "${key_${key}}")
  endif()
endforeach()
foreach(key IN LISTS author_keys)
  string(APPEND challenge_yml "${author_${key}}")
endforeach()
file(WRITE "${CHALLENGE}/challenge.yml" "${challenge_yml}")

execute_process(COMMAND "${SOLVE}" --explain "${DIST}/checker" OUTPUT_VARIABLE EXPLAIN
                COMMAND_ERROR_IS_FATAL ANY)
string(STRIP "${EXPLAIN}" EXPLAIN)
string(REPLACE "\n" "\n    " EXPLAIN "${EXPLAIN}")
set(ANSWER "${answer}")
configure_file("${PACKAGE_SOURCE_DIR}/WRITEUP.md.in" "${CHALLENGE}/writeup/WRITEUP.md" @ONLY)
message(STATUS "challenge: ${CHALLENGE}")
