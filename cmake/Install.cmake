# Where `cmake --install` puts the tools and documents, and the packages
# cpack makes of them (a .tar.gz and a .deb).  Included before the tools'
# folders, whose install() rules name these folders:
#   bin/                            variants, solve, pack_checker
#   share/unwound-verdict/per-team/ entrypoint.sh, which looks
#                                   for variants in ../../../bin
#   share/unwound-verdict/ctfd/     unwound_verdict/ (the CTFd plugin, with its own
#                                   variants) and challenge/ (its ctfcli folder)
#   share/doc/unwound-verdict/      README.md, and docs/*.md when there are any
# The checker itself is not installed: it is the challenge, made per answer
# (by variants).

# Debian's spelling of the name, for the package and its folders.
set(PACKAGE_NAME unwound-verdict)
if(NOT DEFINED CACHE{CMAKE_INSTALL_DOCDIR})
  set(CMAKE_INSTALL_DOCDIR "share/doc/${PACKAGE_NAME}" CACHE PATH "Documentation (share/doc/${PACKAGE_NAME})")
endif()
include(GNUInstallDirs)
set(PER_TEAM_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/${PACKAGE_NAME}/per-team")

install(FILES README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(DIRECTORY docs/ DESTINATION "${CMAKE_INSTALL_DOCDIR}" OPTIONAL FILES_MATCHING PATTERN "*.md")

set(PACKAGE_MAINTAINER "unwound-verdict maintainers <unwound-verdict@example.invalid>" CACHE STRING
    "The packages' maintainer, as the .deb's Maintainer field takes it: Name <address>")
set(CPACK_PACKAGE_NAME "${PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "${PACKAGE_NAME}")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Per-team checkers for a reversing challenge: stamp, build, trace, and the solver")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # unwound-verdict_VERSION_amd64.deb
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)  # the checker, and so every tool, is x86-64
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The tools are static programs (variants, pack_checker, and solve once its
# link is static): no Depends, and no dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
include(CPack)
