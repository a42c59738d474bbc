// A new file written whole, with exactly the mode asked for whatever the
// umask, or no file at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "program/result.h"

namespace program {

// Whether a new file is flushed to the disk before it is closed: for a file
// whose loss in a crash costs more than the wait, such as a key.
enum class Flush { no, to_disk };

// Writes a file that must not exist yet, with exactly this mode.  A failure
// says "PATH: reason" and leaves no file.
Result<Done> write_new_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode,
                            Flush flush = Flush::no);
// The same for a file written from pieces, one after another.
Result<Done> write_new_file(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces, mode_t mode,
                            Flush flush = Flush::no);

// What both do once the file is open as fd: writes the pieces, sets the mode
// whatever the umask, flushes if asked, and closes fd, whatever fails.  A
// failure says "PATH: reason"; the file is the caller's to remove.
Result<Done> fill_and_close(int fd, const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                            mode_t mode, Flush flush = Flush::no);

}  // namespace program
