#include "program/owned_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "program/path_error.h"

namespace program {
namespace {

// A name mkstemp makes from `prefix`: six letters or digits after it.
bool made_from(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

void remove_leftovers(const std::string& folder, const std::string& prefix) {
  DIR* listing = opendir(folder.c_str());
  if (!listing) return;
  const int at = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (!made_from(name, prefix)) continue;
    int fd = openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    // Ours, held by no run, and still the file of that name when it goes.
    struct stat opened, named;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
      unlinkat(at, name.c_str(), 0);
    close(fd);
  }
  closedir(listing);
}

Result<OwnedFile> make_owned_file(const std::string& folder, const std::string& prefix, const std::string& shown) {
  // Between mkostemp and the flock another run's remove_leftovers may take
  // the file for a leftover: then it is gone, or going, once the lock is
  // tried, and a new one is made.
  for (int tries = 0; tries < 16; ++tries) {
    OwnedFile file{(std::filesystem::path(folder) / (prefix + "XXXXXX")).string()};
    file.fd = mkostemp(file.path.data(), O_CLOEXEC);
    if (file.fd < 0) return path_error(shown, errno);
    file.lock = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file.lock < 0) {
      const int error = errno;
      close(file.fd);
      if (error == ENOENT) continue;
      unlink(file.path.c_str());
      return path_error(file.path, error);
    }
    struct stat written {
    }, locked{};
    const bool held = flock(file.lock, LOCK_EX | LOCK_NB) == 0;
    if (held && fstat(file.fd, &written) == 0 && fstat(file.lock, &locked) == 0 && locked.st_nlink > 0 &&
        written.st_dev == locked.st_dev && written.st_ino == locked.st_ino)
      return file;
    close(file.lock);
    close(file.fd);
    if (!held) continue;  // a remove_leftovers holds it: it removes the name
    // Gone already, or another file put in its place: not ours to remove.
    if (locked.st_nlink > 0) return Error{file.path + ": replaced while it was made"};
  }
  return Error{shown + ": every new file made there was taken for a leftover at once"};
}

}  // namespace program
