// A run's own temporary files, which a later run can tell from those a
// killed run left behind, and removes.
#pragma once

#include <string>

#include "program/result.h"

namespace program {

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

}  // namespace program
