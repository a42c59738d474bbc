// A leaked checker as it may travel: bare, or compressed (gzip, bzip2, xz)
// or packed (tar, zip), nested too.  Unwrapped with libarchive until bare
// files are left.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "program/result.h"

namespace variants::trace {

// One checker found inside a wrapping.
struct WrappedChecker {
  std::string entry;  // its entries' names, outermost first, joined by '/'; empty for the file itself
  std::string bytes;
};

// Every checker inside `data`, in the order the archives hold them; `data`
// itself when it is no wrapping trace reads (the solver then says what it
// is).  In an archive a checker is a regular entry named `checker`, in any
// folder, or `checker`.<suffix> when it is wrapped again (checker.tar.gz
// in a zip); links and other names are passed over.  Each compression and
// each archive is one level, at most 8 in all; no level, and not all the
// checkers together, larger than `limit`.  Refuses, naming it, a wrapping
// that is not read (7z, RAR, an encrypted zip...), a damaged one, one
// nested too deep, an archive without a checker, and anything larger than
// `limit` (a compression bomb among them).
program::Result<std::vector<WrappedChecker>> unwrapped_checkers(std::string data, std::string_view checker,
                                                                std::size_t limit);

}  // namespace variants::trace
