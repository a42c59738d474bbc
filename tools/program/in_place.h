// Outputs written in place, as linkers write them: a device such as
// /dev/null, a FIFO or standard output on a pipe is written through, in full,
// and never replaced.  Neither the wait for a FIFO's reader nor the wait on a
// full one outlasts a stop signal.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "program/result.h"

namespace program {

// How writing outputs ends when a stop signal is noted before its renames:
// "stopped by SIGNAL; no file was replaced".
Error stopped_before_renames();

// Writes every byte to what `path` names, which is not a regular file,
// waiting for a FIFO's reader and on a full one (write_all) unless a stop
// ends the wait.  A failure says "PATH: reason", or is
// stopped_before_renames() once a stop is noted.
Result<Done> write_in_place(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace program
