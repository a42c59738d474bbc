# static_tool(<target>): links an executable as one static program, with no
# interpreter and no needed library, so it runs copied alone into an empty
# root.  Every other executable links as before.
#
# CMake names most libraries by the path of their shared object: the
# targets pkg_check_modules makes list /usr/lib/.../libdw.so, and
# FindOpenSSL's OpenSSL::Crypto is located at libcrypto.so.  A static link
# cannot take those, so at the end of the calling directory (when the
# target's links are all known) each library target in the target's link
# closure names, in place of each such library, a choice between it and a
# stand-in for its static archive (found with find_library, next to the
# shared object first).  The choice is made by the linking executable's
# STATIC_TOOL property, which only static_tool sets; imported targets are
# left alone.
#
# The link is a static PIE, like the checker's: it is still loaded at a
# random address (the program reads files handed in from outside), and the
# unwinder finds frames through .eh_frame_hdr's table.  `file` calls it
# "static-pie linked"; readelf shows no INTERP and no NEEDED.  The project's
# own static libraries in it are compiled position-independent because
# Debian's g++ and clang++ make PIE code by default, as are the archives.
#
# Sanitizer run times cannot be linked statically: with -fsanitize in the
# configured flags, or with a static archive missing, the target stays
# dynamic.  Either way its STATIC_TOOL property says which it is, for the
# tests that need the static program, and STATIC_TOOL_DYNAMIC_REASON why.

# What a static archive needs after it on the link line, beyond the
# libraries its imported target already names: elfutils reads compressed
# sections and debug files with zlib, liblzma and libbz2, and newer releases
# with libzstd.  Optional ones are linked when found.
set(STATIC_TOOL_ARCHIVE_NEEDS_dw elf z lzma bz2)
# libarchive: nettle for zip's encryption, acl for tar's ACLs, and its
# filters' libraries.  Listed here because `pkg-config --static` puts them
# in an order a static link cannot take; its libxml2 serves only the xar
# format, which variants does not register.
set(STATIC_TOOL_ARCHIVE_NEEDS_archive nettle acl lzma zstd lz4 bz2 z)
set(STATIC_TOOL_ARCHIVE_NEEDS_elf z)
set(STATIC_TOOL_ARCHIVE_WANTS_dw zstd)
set(STATIC_TOOL_ARCHIVE_WANTS_elf zstd)

function(static_tool target)
  set(sanitizer_flags "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}")
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    string(APPEND sanitizer_flags " ${CMAKE_CXX_FLAGS_${config}} ${CMAKE_EXE_LINKER_FLAGS_${config}}")
  endif()
  if(sanitizer_flags MATCHES "(^| )-fsanitize=")
    _static_tool_stay_dynamic(${target} "sanitizer run times cannot be linked statically")
    message(STATUS "${target} links dynamically: sanitizer run times cannot be linked statically")
    return()
  endif()
  # Decided once the directory's links are all made.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _static_tool_link [[${target}]])")
endfunction()

function(_static_tool_stay_dynamic target reason)
  set_target_properties(${target} PROPERTIES STATIC_TOOL OFF STATIC_TOOL_DYNAMIC_REASON "${reason}")
endfunction()

# The stand-in for one static archive, lib<name>.a: an imported static
# library that names the archives it needs after it.  <hint> is the folder
# of its shared object, searched first.  Sets <out> to the stand-in's name,
# or to "" when there is no such archive; a missing archive that is not
# OPTIONAL is noted in the global property _static_tool_missing.
function(_static_tool_archive name hint out)
  cmake_parse_arguments(PARSE_ARGV 3 arg "OPTIONAL" "" "")
  set(standin "static_tool::lib${name}")
  set(${out} "" PARENT_SCOPE)
  find_library(STATIC_TOOL_ARCHIVE_${name} NAMES "lib${name}.a" HINTS ${hint})
  if(NOT STATIC_TOOL_ARCHIVE_${name})
    if(NOT arg_OPTIONAL)
      set_property(GLOBAL APPEND PROPERTY _static_tool_missing "lib${name}.a")
    endif()
    return()
  endif()
  set(${out} "${standin}" PARENT_SCOPE)
  if(TARGET "${standin}")
    return()
  endif()
  get_filename_component(folder "${STATIC_TOOL_ARCHIVE_${name}}" DIRECTORY)
  set(needs)
  foreach(need IN LISTS STATIC_TOOL_ARCHIVE_NEEDS_${name})
    _static_tool_archive(${need} "${folder}" need_standin)
    list(APPEND needs ${need_standin})
  endforeach()
  foreach(want IN LISTS STATIC_TOOL_ARCHIVE_WANTS_${name})
    _static_tool_archive(${want} "${folder}" want_standin OPTIONAL)
    list(APPEND needs ${want_standin})
  endforeach()
  # Global, so that it resolves from whichever directory made the library
  # target that names it.
  add_library("${standin}" STATIC IMPORTED GLOBAL)
  set_target_properties("${standin}" PROPERTIES
    IMPORTED_LOCATION "${STATIC_TOOL_ARCHIVE_${name}}"
    INTERFACE_LINK_LIBRARIES "${needs}")
endfunction()

# NAME when <path> is a shared object /dir/libNAME.so or /dir/libNAME.so.N,
# else "".
function(_static_tool_shared_name path out)
  set(name "")
  if(path MATCHES "^/(.*/)?lib([^/]+)\\.so(\\.[0-9.]+)?$")
    set(name "${CMAKE_MATCH_2}")
  endif()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Where imported target <item> lies: IMPORTED_LOCATION, or that of its first
# configuration (FindZLIB gives only IMPORTED_LOCATION_RELEASE); "" for an
# interface library.
function(_static_tool_imported_location item out)
  set(location "")
  get_target_property(type "${item}" TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(location "${item}" IMPORTED_LOCATION)
    get_target_property(configs "${item}" IMPORTED_CONFIGURATIONS)
    if(NOT location AND configs)
      list(GET configs 0 config)
      string(TOUPPER "${config}" config)
      get_target_property(location "${item}" IMPORTED_LOCATION_${config})
    endif()
  endif()
  set(${out} "${location}" PARENT_SCOPE)
endfunction()

# The static stand-in for one link item, or "" when the item links no
# shared object (a plain name, a flag, a static library, a header-only or
# non-imported target).  An imported target that does gets a stand-in with
# the same usage requirements whose own links are replaced.
function(_static_tool_standin item out)
  set(standin "")
  if(TARGET "${item}")
    get_target_property(imported "${item}" IMPORTED)
    if(imported)
      _static_tool_imported_location("${item}" location)
      _static_tool_shared_name("${location}" own)
      get_target_property(links "${item}" INTERFACE_LINK_LIBRARIES)
      if(NOT links)
        set(links "")
      endif()
      # Within a stand-in the choice is made: only static links reach it.
      _static_tool_replace("${links}" FALSE replaced changed)
      if(own OR changed)
        string(MAKE_C_IDENTIFIER "${item}" id)
        set(standin "static_tool::${id}")
        if(NOT TARGET "${standin}")
          set(archive "")
          if(own)
            get_filename_component(folder "${location}" DIRECTORY)
            _static_tool_archive(${own} "${folder}" archive)
          endif()
          add_library("${standin}" INTERFACE IMPORTED GLOBAL)
          set_property(TARGET "${standin}" PROPERTY INTERFACE_LINK_LIBRARIES ${archive} ${replaced})
          foreach(usage INCLUDE_DIRECTORIES SYSTEM_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS
                        COMPILE_FEATURES LINK_OPTIONS LINK_DIRECTORIES)
            get_target_property(value "${item}" INTERFACE_${usage})
            if(value)
              set_property(TARGET "${standin}" PROPERTY INTERFACE_${usage} "${value}")
            endif()
          endforeach()
        endif()
      endif()
    endif()
  else()
    _static_tool_shared_name("${item}" name)
    if(name)
      get_filename_component(folder "${item}" DIRECTORY)
      _static_tool_archive(${name} "${folder}" standin)
    endif()
  endif()
  set(${out} "${standin}" PARENT_SCOPE)
endfunction()

# <links> with each item that links a shared object replaced: by the choice
# between it and its static stand-in when <choose> is true, else by the
# stand-in itself.  <changed> says whether any item was replaced.
function(_static_tool_replace links choose out changed)
  set(result)
  set(any FALSE)
  foreach(item IN LISTS links)
    set(inner "${item}")
    set(link_only FALSE)
    if(item MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
      set(inner "${CMAKE_MATCH_1}")
      set(link_only TRUE)
    endif()
    _static_tool_standin("${inner}" standin)
    if(standin)
      set(item "${standin}")
      if(choose)
        set(item "$<IF:$<BOOL:$<TARGET_PROPERTY:STATIC_TOOL>>,${standin},${inner}>")
      endif()
      if(link_only)
        set(item "$<LINK_ONLY:${item}>")
      endif()
      set(any TRUE)
    endif()
    list(APPEND result "${item}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
  set(${changed} ${any} PARENT_SCOPE)
endfunction()

# The property that lists what <target> links: its own links for the
# executable, the links it passes on for a library.
function(_static_tool_links_property target head out)
  if(target STREQUAL head)
    set(${out} LINK_LIBRARIES PARENT_SCOPE)
  else()
    set(${out} INTERFACE_LINK_LIBRARIES PARENT_SCOPE)
  endif()
endfunction()

# <target> and the library targets of this project it links, directly or
# through others.
function(_static_tool_closure target out)
  set(closure)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST closure)
      continue()
    endif()
    list(APPEND closure ${current})
    _static_tool_links_property(${current} ${target} property)
    get_target_property(links ${current} ${property})
    foreach(item IN LISTS links)
      if(item MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
        set(item "${CMAKE_MATCH_1}")
      endif()
      if(TARGET "${item}")
        get_target_property(aliased "${item}" ALIASED_TARGET)
        if(aliased)
          set(item "${aliased}")
        endif()
        get_target_property(imported "${item}" IMPORTED)
        if(NOT imported)
          list(APPEND pending "${item}")
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${closure} PARENT_SCOPE)
endfunction()

function(_static_tool_link target)
  _static_tool_closure(${target} closure)
  # Every archive is found before anything is replaced, so that a missing
  # one leaves every target as it was.
  set_property(GLOBAL PROPERTY _static_tool_missing "")
  set(rewrites)
  foreach(current IN LISTS closure)
    _static_tool_links_property(${current} ${target} property)
    get_target_property(links ${current} ${property})
    if(links)
      _static_tool_replace("${links}" TRUE replaced changed)
      if(changed)
        list(APPEND rewrites ${current})
        set(replaced_${current} "${replaced}")
      endif()
    endif()
  endforeach()
  get_property(missing GLOBAL PROPERTY _static_tool_missing)
  if(missing)
    list(REMOVE_DUPLICATES missing)
    list(JOIN missing ", " missing)
    set(message "${target} cannot link statically: no static archive ${missing} (Debian ships them in its -dev packages)")
    if(REQUIRE_TESTS)
      message(FATAL_ERROR "${message}")
    endif()
    message(WARNING "${message}; it links dynamically")
    _static_tool_stay_dynamic(${target} "no static archive ${missing}")
    return()
  endif()
  foreach(current IN LISTS rewrites)
    _static_tool_links_property(${current} ${target} property)
    set_property(TARGET ${current} PROPERTY ${property} "${replaced_${current}}")
  endforeach()
  set_property(TARGET ${target} PROPERTY STATIC_TOOL ON)
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
  target_link_options(${target} PRIVATE -static-pie)
  # GNU ld's warnings of the glibc functions the static libcrypto refers to
  # (dlopen, getaddrinfo, gethostbyname) read as errors: the link goes
  # through cmake/static_link.sh, which says in one line why they are
  # harmless.  Any linker launcher configured still runs, after it.
  get_target_property(launcher ${target} CXX_LINKER_LAUNCHER)
  if(NOT launcher)
    set(launcher)
  endif()
  set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER
               "${PROJECT_SOURCE_DIR}/cmake/static_link.sh" ${target} ${launcher})
  message(STATUS "${target} links statically")
endfunction()
