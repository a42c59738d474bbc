// A leaked checker as it may travel: bare, or compressed (gzip, bzip2, xz)
// or packed (tar, zip), nested too.  Unwrapped with libarchive until a bare
// ELF file is left.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "program/result.h"

namespace variants {

// The file inside `data`, unwrapped at most a few levels deep, no level
// larger than `limit`; `data` itself when it is no wrapping trace reads
// (the solver then says what it is).  In an archive the checker is the
// entry named `checker`, or `checker`.<suffix> when wrapped again.  Refuses,
// naming it, a wrapping that is not read (7z, RAR, an encrypted zip...), a
// damaged one, an archive without a checker, and an entry larger than `limit`.
program::Result<std::string> unwrapped_checker(std::string data, std::string_view checker, std::size_t limit);

}  // namespace variants
