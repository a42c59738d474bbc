# What a missing library leaves unbuilt, said once: each folder that finds
# a library notes what is not made without it, and one warning at the end
# of configuring lists every note and the apt-get line that installs all
# that was missing, so that one install and one configure make everything.

# missing_dependency(<library> <what is not made> <Debian package>...):
# noted as "without <library>: no <what is not made> (<packages>)".
# With no package (what no package installs), the note names none.
function(missing_dependency library not_made)
  list(JOIN ARGN " " packages)
  if(packages)
    set(packages " (${packages})")
  endif()
  set_property(GLOBAL APPEND PROPERTY _missing_dependency_notes
               "  without ${library}: no ${not_made}${packages}")
  set_property(GLOBAL APPEND PROPERTY _missing_dependency_packages ${ARGN})
endfunction()

function(_missing_dependencies_report)
  get_property(notes GLOBAL PROPERTY _missing_dependency_notes)
  if(NOT notes)
    return()
  endif()
  get_property(packages GLOBAL PROPERTY _missing_dependency_packages)
  list(REMOVE_DUPLICATES packages)
  list(JOIN notes "\n" notes)
  list(JOIN packages " " packages)
  set(install "Install them and configure again to make it all:\n  sudo apt-get install ${packages}")
  if(NOT packages)
    set(install "Name them and configure again to make it all.")
  endif()
  message(WARNING "Libraries are missing, so this build makes only part of the project.\n"
                  "${notes}\n"
                  "${install}")
endfunction()

# After everything else this configure does, so that it is the last thing
# said before the build files are written.
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _missing_dependencies_report)
