// Where an output goes, and whether two outputs are one file, whatever their
// paths say.
#pragma once

#include <sys/types.h>

#include <string>

#include "program/result.h"

namespace program {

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

}  // namespace program
