#!/bin/sh
# The link of a static tool (cmake/StaticTool.cmake), as CMake's linker
# launcher: runs the link command after TARGET and passes on all it says.
# GNU ld warns of every glibc function a static program refers to that
# needs glibc's own shared libraries at run time, and has no switch for
# one warning.  The static libcrypto refers to three: dlopen, to load
# OpenSSL modules, and getaddrinfo and gethostbyname, to look up hosts for
# its sockets.  The tools read no openssl.cnf, so load no module, and open
# no socket: when those are all ld warns of, one line says so.
# usage: static_link.sh TARGET LINK-COMMAND...
target=$1
shift
{ said=$("$@" 2>&1 1>&3 3>&-); status=$?; } 3>&1
[ -z "$said" ] && exit $status
printf '%s\n' "$said" >&2
named=$(printf '%s\n' "$said" |
        sed -n "s/.*warning: Using '\([^']*\)' in statically linked applications requires at runtime.*/\1/p" | sort -u)
if [ -n "$named" ] && [ -z "$(printf '%s\n' "$named" | grep -vxE 'dlopen|getaddrinfo|gethostbyname')" ]; then
  echo "$target: the link's warnings of $(echo $named | sed 's/ /, /g') are harmless: the static libcrypto calls them only to load OpenSSL modules and to look up hosts, and $target does neither" >&2
fi
exit $status
