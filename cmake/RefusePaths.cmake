# Refuses a source or build folder whose path CMake itself cannot build in,
# with one line naming the character and the folder.  Included before
# project(): a `;` or a `"` in the build folder already breaks CMake's own
# compiler check there, with messages about a generated file that name
# neither.  Measured with CMake 3.25:
#  - the build folder, with any generator: `;` (the path is split as a
#    list), `"` (written unescaped into the compiler check's CMakeLists.txt)
#    and `#` (refused in every custom command's output);
#  - Unix Makefiles: `#`, `;` and `"` in the source folder (they break the
#    Makefiles' own rules).
# Spaces, `$`, `'`, the backtick and non-ASCII letters are built.  A `\`
# never reaches this file: CMake reads it as a folder separator.

# Stops when <folder> holds <character>, which <who> cannot handle.
function(refuse_path_character which folder character who)
  string(FIND "${folder}" "${character}" position)
  if(NOT position EQUAL -1)
    # The leading space keeps CMake from wrapping the message.
    message(FATAL_ERROR " The ${which} folder's path holds '${character}', which ${who} "
                        "cannot handle there; choose another folder: ${folder}")
  endif()
endfunction()

refuse_path_character(build "${CMAKE_BINARY_DIR}" ";" "CMake (with any generator)")
refuse_path_character(build "${CMAKE_BINARY_DIR}" "\"" "CMake (with any generator)")
refuse_path_character(build "${CMAKE_BINARY_DIR}" "#" "CMake (with any generator)")
if(CMAKE_GENERATOR STREQUAL "Unix Makefiles")
  refuse_path_character(source "${CMAKE_SOURCE_DIR}" "#" "the Unix Makefiles generator")
  refuse_path_character(source "${CMAKE_SOURCE_DIR}" ";" "the Unix Makefiles generator")
  refuse_path_character(source "${CMAKE_SOURCE_DIR}" "\"" "the Unix Makefiles generator")
endif()
