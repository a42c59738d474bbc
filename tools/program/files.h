// Reading and writing the files the tools take and make, each failure said
// in one line that names the path and the system's reason.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "program/result.h"

namespace program {

// Whether a pipe may stand where a file is read: a FIFO, a socket, a
// terminal, and standard input as "-".
enum class Pipes { refused, allowed };

// A file opened to be read whole.  A directory, FIFO, device or socket is
// refused as soon as it is opened, without waiting on it, unless pipes are
// allowed (then a FIFO's open waits for its writer, as a read of a pipe does).
class InputFile {
 public:
  static Result<InputFile> open(const std::string& path, Pipes pipes = Pipes::refused);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile();

  const struct stat& status() const { return status_; }
  // Everything to the end, or why not: a file longer than limit bytes is
  // refused, not cut.  What was read is wiped when a read is given up, as
  // it may be a key.
  Result<std::string> read_all(std::size_t limit);
  Result<std::vector<std::uint8_t>> read_all_bytes(std::size_t limit);

 private:
  InputFile(int fd, std::string name, bool owned, const struct stat& status)
      : fd_(fd), name_(std::move(name)), owned_(owned), status_(status) {}
  int fd_;
  std::string name_;  // the path, or "standard input"
  bool owned_;        // closed by us (not standard input)
  struct stat status_;
};

// Reads a whole file, up to limit bytes (InputFile::open, then read_all).
Result<std::string> read_file(const std::string& path, std::size_t limit, Pipes pipes = Pipes::refused);
Result<std::vector<std::uint8_t>> read_bytes(const std::string& path, std::size_t limit, Pipes pipes = Pipes::refused);

// Writes every byte, again after an interruption or a short write; a stop
// signal noted (program.h) ends it before its next writev, so that one stop
// ends a wait on a pipe whose reader never reads.  On failure the system's
// reason (EINTR's for a stop).
Result<Done> write_all(int fd, std::span<const std::uint8_t> bytes);

// The same for pieces written one after another, by as few writev calls as they allow.
Result<Done> write_all(int fd, std::span<const std::span<const std::uint8_t>> pieces);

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

// Where an output goes.  A regular file, or nothing, is replaced: symbolic
// links are followed to the file they name (a dangling one to the file it
// would name), which is then written through a temporary file in its own
// folder and renamed over.  Anything else that stands there (a device such
// as /dev/null, a FIFO, standard output on a pipe) is written through in
// place and never replaced, as linkers do.
struct OutputPlace {
  std::string path;    // as given, for messages
  std::string target;  // replaced: the file, in its folder's real path; in place: the path
  std::string folder;  // replaced: the target's folder as the path spells it, for messages
  bool in_place = false;
  // Replaced: the folder's device and inode, and the file's name in it; the
  // file's own device and inode when it exists (otherwise 0).
  dev_t folder_device = 0;
  ino_t folder_inode = 0;
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
};
Result<OutputPlace> place_output(const std::string& path);
// Two outputs that would replace one file, so that the second would undo the
// first: one name in one folder (the same device and inode, whatever the
// paths say: a bind mount, a link), or two names of one existing file (hard links).
bool same_file(const OutputPlace& a, const OutputPlace& b);

// A new private file (mode 0600) of a run's own in `folder`, named `prefix`
// and six random characters, which a later run can tell from one a killed
// run left: `lock`, a second descriptor (read-only), holds an exclusive
// flock on it from before anyone could take it for a leftover until the
// owner closes it, which it does only once the file is renamed or removed.
struct OwnedFile {
  std::string path;
  int fd = -1;    // open for writing, close-on-exec
  int lock = -1;  // the flock's, close-on-exec
};
// Made in a folder whose leftovers of `prefix` were removed first
// (remove_leftovers); a failure names `shown`, the folder as the user spells it.
Result<OwnedFile> make_owned_file(const std::string& folder, const std::string& prefix, const std::string& shown);

// Removes every regular file of ours in `folder` named `prefix` and six
// characters whose flock no one holds: left by a run killed (SIGKILL) while
// it owned the file.  A file some run holds stays.  Silent: these are a
// run's own temporaries, never a file someone asked for.
void remove_leftovers(const std::string& folder, const std::string& prefix);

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

inline std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace program
