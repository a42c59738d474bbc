#include "program/outputs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <tuple>
#include <vector>

#include "program/in_place.h"
#include "program/new_file.h"
#include "program/output_place.h"
#include "program/owned_file.h"
#include "program/path_error.h"
#include "program/program.h"

namespace program {
namespace {

// The files of one write_outputs: whatever is not renamed when it ends,
// however it ends, is removed, and every descriptor closed.
struct Written {
  const Output* output;
  OutputPlace place;
  std::string temporary;  // a replaced output's, once made
  int fd = -1;            // the temporary's, until it is closed
  int owned = -1;         // the temporary's flock (OwnedFile::lock), until it is renamed or removed
  int folder = -1;        // a replaced output's folder, for its lock
  bool renamed = false;

  Written(const Output& o, OutputPlace p) : output(&o), place(std::move(p)) {}
  Written(Written&& other) noexcept
      : output(other.output),
        place(std::move(other.place)),
        temporary(std::move(other.temporary)),
        fd(other.fd),
        owned(other.owned),
        folder(other.folder),
        renamed(other.renamed) {
    other.temporary.clear();
    other.fd = other.owned = other.folder = -1;
  }
  Written& operator=(Written&&) = delete;
  ~Written() {
    if (fd >= 0) close(fd);
    if (!temporary.empty() && !renamed) unlink(temporary.c_str());
    if (owned >= 0) close(owned);    // once the name is gone: never a leftover held by no one
    if (folder >= 0) close(folder);  // and with it the lock
  }
};

// The temporaries' names: any name an output takes fits beside them.
constexpr const char* temporary_prefix = ".tmp-unwound-";

// Takes the lock on each folder once, in device and inode order, so that
// two runs taking the same folders never wait on each other in a circle.
Result<Done> lock_folders(const std::vector<Written>& files) {
  std::vector<std::tuple<dev_t, ino_t, int, std::string>> folders;
  for (const Written& file : files) {
    if (file.folder < 0) continue;
    struct stat status;
    if (fstat(file.folder, &status) != 0) return path_error(file.place.folder, errno);
    folders.emplace_back(status.st_dev, status.st_ino, file.folder, file.place.folder);
  }
  std::sort(folders.begin(), folders.end());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto& [device, inode, fd, shown] = folders[i];
    if (i > 0 && std::get<0>(folders[i - 1]) == device && std::get<1>(folders[i - 1]) == inode) continue;
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return path_error(shown, errno);
      if (stop_signal()) return stopped_before_renames();
    }
  }
  return Done{};
}

}  // namespace

Result<Done> write_outputs(std::span<const Output> outputs) {
  std::vector<Written> files;
  for (const Output& output : outputs) {
    auto place = place_output(output.path);
    if (!place) return place.error();
    for (const Written& earlier : files)
      if (same_file(earlier.place, *place))
        return Error{earlier.output->path + " and " + output.path + " name one file"};
    files.emplace_back(output, *std::move(place));
  }
  // Every temporary made before anything is written: a folder that takes
  // no file is found while nothing has changed.  Each folder is first rid
  // of the temporaries killed runs left there.
  for (std::size_t i = 0; i < files.size(); ++i) {
    Written& file = files[i];
    if (file.place.in_place) continue;
    std::filesystem::path folder = std::filesystem::path(file.place.target).parent_path();
    bool cleared = false;
    for (std::size_t j = 0; j < i; ++j)
      cleared |= !files[j].place.in_place && files[j].place.folder_device == file.place.folder_device &&
                 files[j].place.folder_inode == file.place.folder_inode;
    if (!cleared) remove_leftovers(folder.string(), temporary_prefix);
    file.folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (file.folder < 0) return path_error(file.place.folder, errno);
    auto temporary = make_owned_file(folder.string(), temporary_prefix, file.place.folder);
    if (!temporary) return temporary.error();
    file.fd = temporary->fd;
    file.owned = temporary->lock;
    file.temporary = temporary->path;
  }
  for (Written& file : files) {
    if (!file.place.in_place) continue;
    if (stop_signal()) return stopped_before_renames();
    if (auto written = write_in_place(file.output->path, file.output->bytes); !written) return written.error();
  }
  for (Written& file : files) {
    if (file.place.in_place) continue;
    if (stop_signal()) return stopped_before_renames();
    int fd = file.fd;
    file.fd = -1;
    if (auto filled = fill_and_close(fd, file.output->path, {&file.output->bytes, 1}, file.output->mode); !filled)
      return stop_signal() ? stopped_before_renames() : filled.error();
  }
  if (auto locked = lock_folders(files); !locked) return locked.error();
  if (stop_signal()) return stopped_before_renames();
  // From the first rename to the last, a stop waits: a run stopped here
  // leaves every file replaced, never some.
  for (Written& file : files) {
    if (file.place.in_place) continue;
    if (rename(file.temporary.c_str(), file.place.target.c_str()) != 0) return path_error(file.output->path, errno);
    file.renamed = true;
  }
  return Done{};
}

Result<Done> replace_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  const Output output{path, bytes, mode};
  return write_outputs({&output, 1});
}

}  // namespace program
