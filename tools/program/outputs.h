// Outputs written together, so that a failure or a stop replaces none of
// them: those written in place first (in_place.h), then every replaced one
// through a temporary file in its folder and a rename over it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "program/result.h"

namespace program {

struct Output {
  std::string path;
  std::span<const std::uint8_t> bytes;
  mode_t mode;  // of a replaced file, whatever the umask; one written in place keeps its own
};

// Writes outputs together, so that a failure replaces none of them: first
// the outputs written in place, each in full (a FIFO waits for its reader),
// then every temporary file (`.tmp-unwound-XXXXXX`, an OwnedFile, in the
// output's folder, whose leftovers from killed runs are removed first), and
// only then the renames, under an exclusive flock on each folder they go
// into (taken in device and inode order) so that runs at once into the same
// names never mix their files.  A stop signal noted before the renames
// removes the temporaries, and ends a wait for a FIFO's reader or on a full
// pipe; once the renames have begun they are all finished.  A failure says
// "PATH: reason".
Result<Done> write_outputs(std::span<const Output> outputs);

// One output: write_outputs of it alone.
Result<Done> replace_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode);

}  // namespace program
