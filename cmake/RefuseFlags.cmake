# Refuses flags that change the ABI the gate is written for, and a linker
# that cannot make the checker: they cannot be overridden per target.  The gate takes its argument in rdi and stages
# 64-bit words in r12..r15, callee-saved under the System V x86-64 ABI.
# Included before project(), where a bad flag would otherwise fail the
# compiler check with a less useful message, and again after it.
string(TOUPPER "${CMAKE_BUILD_TYPE}" refused_build_type)
foreach(flags_variable CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${refused_build_type} CMAKE_ASM_FLAGS
                       CMAKE_ASM_FLAGS_${refused_build_type} CMAKE_EXE_LINKER_FLAGS
                       ENV{CXXFLAGS} ENV{ASMFLAGS} ENV{LDFLAGS})
  if(" ${${flags_variable}} " MATCHES "[ \t](-m32|-mx32|-m16|-mabi=ms)[ \t]")
    message(FATAL_ERROR "${flags_variable} holds ${CMAKE_MATCH_1}: the checker's gate and raiser "
      "are x86-64 System V code (argument in rdi, body words in the callee-saved r12..r15), "
      "and that register contract cannot hold under ${CMAKE_MATCH_1}. Configure without it.")
  endif()
  if(" ${${flags_variable}} " MATCHES "[ \t](-fuse-ld=(gold|[^ \t]*/ld\.gold))[ \t]")
    message(FATAL_ERROR "${flags_variable} holds ${CMAKE_MATCH_1}: gold cannot link the checker, "
      "a static position-independent executable. Use GNU ld (the default, -fuse-ld=bfd) or "
      "LLVM's lld (-fuse-ld=lld).")
  endif()
endforeach()
