#include "program/output_place.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "program/path_error.h"

namespace program {
namespace {

// The file a chain of symbolic links ends at, which does not exist: links
// are followed by hand, since the system follows none to a missing file.
Result<std::filesystem::path> end_of_links(const std::string& path) {
  std::filesystem::path at = path;
  for (int links = 0;; ++links) {
    struct stat status;
    if (lstat(at.c_str(), &status) != 0) {
      if (errno == ENOENT) return at;
      return path_error(path, errno);
    }
    if (!S_ISLNK(status.st_mode)) return path_error(path, ENOENT);  // it came meanwhile: stat said it was missing
    if (links == 40) return path_error(path, ELOOP);
    char text[PATH_MAX];
    ssize_t length = readlink(at.c_str(), text, sizeof text);
    if (length < 0) return path_error(at.string(), errno);
    if (length == sizeof text) return path_error(at.string(), ENAMETOOLONG);
    at = at.parent_path() / std::string(text, static_cast<std::size_t>(length));
  }
}

// The real path of a folder, or why not.
Result<std::string> real_folder(const std::filesystem::path& folder, const std::string& shown) {
  char* real = realpath(folder.c_str(), nullptr);
  if (!real) return path_error(shown, errno);
  std::string text = real;
  free(real);
  struct stat status;
  if (stat(text.c_str(), &status) != 0) return path_error(shown, errno);
  if (!S_ISDIR(status.st_mode)) return Error{shown + ": not a directory"};
  return text;
}

}  // namespace

Result<OutputPlace> place_output(const std::string& path) {
  OutputPlace place{path, path, {}, false};
  struct stat status;
  std::filesystem::path file = path;  // the file replaced, as messages name it
  std::string real_path;
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return Error{path + ": a directory"};
    if (!S_ISREG(status.st_mode)) {
      place.in_place = true;
      return place;
    }
    // Through links, /proc's among them, to the file itself.
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return path_error(path, errno);
    real_path = real;
    free(real);
    if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) file = real_path;
  } else {
    if (errno != ENOENT) return path_error(path, errno);
    auto end = end_of_links(path);
    if (!end) return end.error();
    file = *end;
  }
  if (file.filename().empty()) return Error{path + ": a directory"};
  std::filesystem::path folder = file.parent_path();
  place.folder = folder.empty() ? "." : folder.string();
  auto real = real_folder(place.folder, place.folder);
  if (!real) return real.error();
  place.target = real_path.empty() ? (std::filesystem::path(*real) / file.filename()).string() : real_path;
  // What the file is, whatever path reaches it: its folder's identity and
  // its name there, and its own identity once it exists.
  const std::filesystem::path target = place.target;
  place.name = target.filename().string();
  struct stat folder_status;
  if (stat(target.parent_path().c_str(), &folder_status) != 0) return path_error(place.folder, errno);
  place.folder_device = folder_status.st_dev;
  place.folder_inode = folder_status.st_ino;
  if (!real_path.empty() && stat(real_path.c_str(), &status) == 0) {
    place.device = status.st_dev;
    place.inode = status.st_ino;
  }
  return place;
}

bool same_file(const OutputPlace& a, const OutputPlace& b) {
  if (a.in_place || b.in_place) return false;
  if (a.folder_device == b.folder_device && a.folder_inode == b.folder_inode && a.name == b.name) return true;
  return a.inode != 0 && a.device == b.device && a.inode == b.inode;
}

}  // namespace program
