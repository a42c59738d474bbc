# CTFD_SOURCES: the folder of the release archives of CTFd 3.8.7, ctfcli and
# the Python packages Debian lacks, with the setup.sh that assembles them
# beside it, for the CTFd plugin's tests.  By default ../shared/ctfd/sources
# beside the source tree, where that exists.  Without it the plugin's tests
# are not made (one note in the warning of what is missing); under CI
# (CI=true) its absence stops configuring, so that CI never passes without
# them.  Read here, for every tree (a test's nested tree is given it,
# tests or not); find_ctfd_setup() checks it where the tests are made.
set(default_ctfd_sources "${PROJECT_SOURCE_DIR}/../shared/ctfd/sources")
if(NOT DEFINED CACHE{CTFD_SOURCES} AND EXISTS "${default_ctfd_sources}")
  get_filename_component(default_ctfd_sources "${default_ctfd_sources}" ABSOLUTE)
  set(CTFD_SOURCES "${default_ctfd_sources}" CACHE PATH "The folder of CTFd's release archives (../shared/ctfd/sources)")
else()
  set(CTFD_SOURCES "" CACHE PATH "The folder of CTFd's release archives (../shared/ctfd/sources)")
endif()

# find_ctfd_setup(): sets CTFD_SETUP to the setup.sh beside CTFD_SOURCES
# when the folder is usable; otherwise notes or refuses its absence.
function(find_ctfd_setup)
  get_filename_component(setup "${CTFD_SOURCES}/../setup.sh" ABSOLUTE)
  if(CTFD_SOURCES AND EXISTS "${CTFD_SOURCES}/CTFd+CTFd-3.8.7.tar.gz" AND EXISTS "${setup}")
    set(CTFD_SETUP "${setup}" PARENT_SCOPE)
  elseif("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "The CTFd plugin's tests need CTFD_SOURCES, the folder of CTFd's release archives beside a setup.sh (../shared/ctfd/sources)")
  else()
    missing_dependency("CTFd's release archives (CTFD_SOURCES=../shared/ctfd/sources)" "CTFd plugin tests")
    set(CTFD_SETUP "" PARENT_SCOPE)
  endif()
endfunction()
