# The checker's register contract holds only for code built without
# optimisation, with frame pointers and with nothing that inserts calls or
# keeps values in r12..r15 around the call into the gate.  These options come
# after whatever the user configured, so they win over it.

set(CHECKER_COMPILE_OPTIONS
  -O0
  -fno-omit-frame-pointer
  -fexceptions
  -fno-lto
  # Sanitizers keep their own values in callee-saved registers across the
  # call into the gate, and cannot be linked statically anyway; a sanitizer
  # build still sanitizes the tools and tests, just not the checker.
  -fno-sanitize=all
  # Reproducible wherever the source and build trees lie.
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
  "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")

# Static PIE rather than plain -static: the unwinder then finds frame
# descriptions through .eh_frame_hdr's sorted table instead of sorting every
# entry of the binary on the first throw.
# --eh-frame-hdr is forced too: without the table a static PIE gives the
# unwinder no way to find any frame, and the first throw aborts.
# No build ID: the linker computes one over the unstripped link, so a checker
# stamped for another answer could not carry the one its own build would.
# Without it, checkers of one configuration differ only in the answer's
# bytes and the rule's constants.
set(CHECKER_LINK_OPTIONS -static-pie -fno-sanitize=all -fno-lto -Wl,--eh-frame-hdr -Wl,--build-id=none)

# Which C++ run time and unwinder the checker carries.  gnu: libstdc++ and
# GNU's unwinder from the compiler's libgcc_eh.  llvm (with clang): libc++,
# libc++abi and LLVM's libunwind, which must then be linked whole, or the link
# quietly falls back to GNU's unwinder from libgcc_eh.  nongnu: libstdc++ with
# the libunwind project's unwinder linked whole in place of GNU's.
set(CHECKER_RUNTIME "gnu" CACHE STRING "The checker's C++ run time and unwinder: gnu, llvm or nongnu")
set_property(CACHE CHECKER_RUNTIME PROPERTY STRINGS gnu llvm nongnu)
set(CHECKER_UNWINDER_ARCHIVE "" CACHE FILEPATH
    "llvm, nongnu: the unwinder's static archive to link whole (llvm: the toolchain's libunwind when empty)")
if(CHECKER_UNWINDER_ARCHIVE AND NOT EXISTS "${CHECKER_UNWINDER_ARCHIVE}")
  message(FATAL_ERROR "CHECKER_UNWINDER_ARCHIVE: ${CHECKER_UNWINDER_ARCHIVE} does not exist "
                      "(bash .ci/install-deps fetches the matrix's unwinders)")
endif()
if(CHECKER_RUNTIME STREQUAL "llvm")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CHECKER_RUNTIME=llvm needs clang++ (libc++ and LLVM's libunwind); "
                        "the C++ compiler is ${CMAKE_CXX_COMPILER_ID}")
  endif()
  set(unwinder unwind)
  if(CHECKER_UNWINDER_ARCHIVE)
    set(unwinder "${CHECKER_UNWINDER_ARCHIVE}")
  endif()
  list(APPEND CHECKER_COMPILE_OPTIONS $<$<COMPILE_LANGUAGE:CXX>:-stdlib=libc++>)
  list(APPEND CHECKER_LINK_OPTIONS -stdlib=libc++)
  set(CHECKER_LINK_LIBRARIES c++abi "$<LINK_LIBRARY:WHOLE_ARCHIVE,${unwinder}>")
elseif(CHECKER_RUNTIME STREQUAL "nongnu")
  if(NOT CHECKER_UNWINDER_ARCHIVE)
    message(FATAL_ERROR "CHECKER_RUNTIME=nongnu needs CHECKER_UNWINDER_ARCHIVE, the libunwind "
                        "project's libunwind.a (the unwinder-nongnu-1.6 preset names it)")
  endif()
  # Debian's libunwind.a is not position-independent: the checker is then a
  # plain static executable, loaded at a fixed address.
  list(REMOVE_ITEM CHECKER_LINK_OPTIONS -static-pie)
  list(PREPEND CHECKER_LINK_OPTIONS -static)
  set(CHECKER_LINK_LIBRARIES "$<LINK_LIBRARY:WHOLE_ARCHIVE,${CHECKER_UNWINDER_ARCHIVE}>" lzma)
elseif(NOT CHECKER_RUNTIME STREQUAL "gnu")
  message(FATAL_ERROR "CHECKER_RUNTIME must be gnu, llvm or nongnu, not '${CHECKER_RUNTIME}'")
endif()

# Applies the checker's options to a target built from its own routines.
function(checker_target target)
  target_compile_options(${target} PRIVATE ${CHECKER_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${CHECKER_LINK_OPTIONS})
  target_link_libraries(${target} PRIVATE ${CHECKER_LINK_LIBRARIES})
  set_target_properties(${target} PROPERTIES
    INTERPROCEDURAL_OPTIMIZATION OFF
    POSITION_INDEPENDENT_CODE ON)
endfunction()
