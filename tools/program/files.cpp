#include "program/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "program/program.h"

namespace program {
namespace {

Error reason(const std::string& path, int error) { return Error{path + ": " + std::strerror(error)}; }

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

bool readable(mode_t mode, Pipes pipes) {
  if (S_ISREG(mode)) return true;
  return pipes == Pipes::allowed && (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISSOCK(mode));
}

// Writes, sets the mode whatever the umask, flushes if asked, closes.
Result<Done> fill(int fd, const std::string& path, std::span<const std::span<const std::uint8_t>> pieces, mode_t mode,
                  Flush flush = Flush::no) {
  std::string why;
  if (Result<Done> written = write_all(fd, pieces); !written)
    why = written.error().message;
  else if (fchmod(fd, mode) != 0)
    why = std::strerror(errno);
  else if (flush == Flush::to_disk && fsync(fd) != 0)
    why = std::strerror(errno);
  if (close(fd) != 0 && why.empty()) why = std::strerror(errno);
  if (!why.empty()) return Error{path + ": " + why};
  return Done{};
}

}  // namespace

Result<InputFile> InputFile::open(const std::string& path, Pipes pipes) {
  bool standard_input = pipes == Pipes::allowed && path == "-";
  std::string name = standard_input ? "standard input" : path;
  // Without pipes a FIFO is opened without waiting for a writer, so that it
  // is refused at once; with them the open waits, as a read of a pipe does:
  // a FIFO opened before its writer would otherwise read as empty.
  int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (pipes == Pipes::allowed ? 0 : O_NONBLOCK);
  int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), flags);
  struct stat status;
  if (fd < 0) {
    // A socket cannot be opened at all: say what it is rather than the system's ENXIO.
    int error = errno;
    if (stat(path.c_str(), &status) == 0 && !readable(status.st_mode, pipes))
      return Error{name + ": " + kind_of(status.st_mode) + ", not a file"};
    return reason(name, error);
  }
  std::string why;
  if (fstat(fd, &status) != 0)
    why = std::strerror(errno);
  else if (!readable(status.st_mode, pipes))
    why = std::string(kind_of(status.st_mode)) + ", not a file";
  if (!why.empty()) {
    if (!standard_input) close(fd);
    return Error{name + ": " + why};
  }
  if (!standard_input && pipes == Pipes::refused) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return InputFile(fd, name, !standard_input, status);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), owned_(other.owned_), status_(other.status_) {
  other.owned_ = false;
}

InputFile::~InputFile() {
  if (owned_) close(fd_);
}

namespace {

// Reads what is left of fd into a Buffer (a string or a byte vector), up to
// limit bytes; what was read is wiped when it gives up, as a key may be in it.
template <typename Buffer>
Result<Buffer> read_whole(int fd, const std::string& name, const struct stat& status, std::size_t limit) {
  Buffer data;
  auto give_up = [&](Error why) {
    explicit_bzero(data.data(), data.size());
    return why;
  };
  auto too_long = [&] { return give_up(Error{name + ": longer than " + std::to_string(limit) + " bytes"}); };
  // Refused from its size, before a byte of it costs memory.
  if (S_ISREG(status.st_mode) && static_cast<std::uintmax_t>(status.st_size) > limit) return too_long();
  // Read straight into the buffer, sized from the file's size and grown as
  // needed: the size may change while it is read, and a pipe has none.
  std::size_t expected = S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0;
  data.resize(std::min(expected, limit) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (used > limit) return too_long();
      Buffer larger(std::min(std::max<std::size_t>(2 * used, 1 << 16), limit + 1), '\0');
      std::memcpy(larger.data(), data.data(), used);
      explicit_bzero(data.data(), used);
      data.swap(larger);
    }
    ssize_t n = read(fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(reason(name, errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return too_long();
  data.resize(used);
  return data;
}

}  // namespace

Result<std::string> InputFile::read_all(std::size_t limit) {
  return read_whole<std::string>(fd_, name_, status_, limit);
}

Result<std::vector<std::uint8_t>> InputFile::read_all_bytes(std::size_t limit) {
  return read_whole<std::vector<std::uint8_t>>(fd_, name_, status_, limit);
}

Result<std::string> read_file(const std::string& path, std::size_t limit, Pipes pipes) {
  Result<InputFile> file = InputFile::open(path, pipes);
  if (!file) return file.error();
  return file->read_all(limit);
}

Result<std::vector<std::uint8_t>> read_bytes(const std::string& path, std::size_t limit, Pipes pipes) {
  Result<InputFile> file = InputFile::open(path, pipes);
  if (!file) return file.error();
  return file->read_all_bytes(limit);
}

Result<Done> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::span<const std::span<const std::uint8_t>>(&bytes, 1));
}

Result<Done> write_all(int fd, std::span<const std::span<const std::uint8_t>> pieces) {
  // writev takes at most IOV_MAX pieces at a time, and may write part of them.
  std::vector<iovec> left;
  for (std::span<const std::uint8_t> piece : pieces)
    if (!piece.empty()) left.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
  for (std::size_t first = 0; first < left.size();) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    // A stop ends the write before each writev: after an interruption, or
    // after a short write, whose next writev would wait again on a reader
    // that never reads.
    if (stop_signal()) return Error{std::strerror(EINTR)};
    ssize_t n = writev(fd, left.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    // An output opened without blocking (a FIFO or device, open_in_place):
    // a full one is waited on 20 ms at a time, so that a stop noted at any
    // moment, even just before a writev, ends the wait.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      poll(&ready, 1, 20);
      continue;
    }
    if (n <= 0) return Error{std::strerror(n == 0 ? EIO : errno)};
    for (auto done = static_cast<std::size_t>(n); done > 0;) {
      iovec& piece = left[first];
      const std::size_t taken = std::min(done, piece.iov_len);
      piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      done -= taken;
      if (piece.iov_len == 0) ++first;
    }
  }
  return Done{};
}

Result<Done> write_new_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode, Flush flush) {
  return write_new_file(path, std::span<const std::span<const std::uint8_t>>(&bytes, 1), mode, flush);
}

Result<Done> write_new_file(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces, mode_t mode,
                            Flush flush) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return reason(path, errno);
  Result<Done> filled = fill(fd, path, pieces, mode, flush);
  if (!filled) unlink(path.c_str());
  return filled;
}

namespace {

// The file a chain of symbolic links ends at, which does not exist: links
// are followed by hand, since the system follows none to a missing file.
Result<std::filesystem::path> end_of_links(const std::string& path) {
  std::filesystem::path at = path;
  for (int links = 0;; ++links) {
    struct stat status;
    if (lstat(at.c_str(), &status) != 0) {
      if (errno == ENOENT) return at;
      return reason(path, errno);
    }
    if (!S_ISLNK(status.st_mode)) return reason(path, ENOENT);  // it came meanwhile: stat said it was missing
    if (links == 40) return reason(path, ELOOP);
    char text[PATH_MAX];
    ssize_t length = readlink(at.c_str(), text, sizeof text);
    if (length < 0) return reason(at.string(), errno);
    if (length == sizeof text) return reason(at.string(), ENAMETOOLONG);
    at = at.parent_path() / std::string(text, static_cast<std::size_t>(length));
  }
}

// The real path of a folder, or why not.
Result<std::string> real_folder(const std::filesystem::path& folder, const std::string& shown) {
  char* real = realpath(folder.c_str(), nullptr);
  if (!real) return reason(shown, errno);
  std::string text = real;
  free(real);
  struct stat status;
  if (stat(text.c_str(), &status) != 0) return reason(shown, errno);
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
    if (!real) return reason(path, errno);
    real_path = real;
    free(real);
    if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) file = real_path;
  } else {
    if (errno != ENOENT) return reason(path, errno);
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
  if (stat(target.parent_path().c_str(), &folder_status) != 0) return reason(place.folder, errno);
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
    if (file.fd < 0) return reason(shown, errno);
    file.lock = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file.lock < 0) {
      const int error = errno;
      close(file.fd);
      if (error == ENOENT) continue;
      unlink(file.path.c_str());
      return reason(file.path, error);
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

Error stopped() { return Error{std::string("stopped by ") + strsignal(stop_signal()) + "; no file was replaced"}; }

// Opens what an output written in place names, waiting for a FIFO's reader
// unless the run is stopped meanwhile.  The open never blocks: a FIFO with
// no reader is tried again every 20 ms, so that a stop noted at any moment,
// even just before an open, ends the wait.
Result<int> open_in_place(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      struct stat status;
      // Kept without blocking: write_all waits on a full one in steps that
      // a stop can end.
      if (fstat(fd, &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return fd;
      close(fd);
      return Error{path + ": changed while it was written"};
    }
    const int error = errno;
    struct stat status;
    const bool no_reader = error == ENXIO && stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    if (!no_reader && error != EINTR) return reason(path, error);
    if (stop_signal()) return stopped();
    poll(nullptr, 0, 20);
  }
}

// Takes the lock on each folder once, in device and inode order, so that
// two runs taking the same folders never wait on each other in a circle.
Result<Done> lock_folders(const std::vector<Written>& files) {
  std::vector<std::tuple<dev_t, ino_t, int, std::string>> folders;
  for (const Written& file : files) {
    if (file.folder < 0) continue;
    struct stat status;
    if (fstat(file.folder, &status) != 0) return reason(file.place.folder, errno);
    folders.emplace_back(status.st_dev, status.st_ino, file.folder, file.place.folder);
  }
  std::sort(folders.begin(), folders.end());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto& [device, inode, fd, shown] = folders[i];
    if (i > 0 && std::get<0>(folders[i - 1]) == device && std::get<1>(folders[i - 1]) == inode) continue;
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return reason(shown, errno);
      if (stop_signal()) return stopped();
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
    if (file.folder < 0) return reason(file.place.folder, errno);
    auto temporary = make_owned_file(folder.string(), temporary_prefix, file.place.folder);
    if (!temporary) return temporary.error();
    file.fd = temporary->fd;
    file.owned = temporary->lock;
    file.temporary = temporary->path;
  }
  for (Written& file : files) {
    if (!file.place.in_place) continue;
    if (stop_signal()) return stopped();
    auto fd = open_in_place(file.output->path);
    if (!fd) return fd.error();
    std::string why;
    if (auto written = write_all(*fd, file.output->bytes); !written) why = written.error().message;
    if (close(*fd) != 0 && why.empty()) why = std::strerror(errno);
    if (!why.empty()) return stop_signal() ? stopped() : Error{file.output->path + ": " + why};
  }
  for (Written& file : files) {
    if (file.place.in_place) continue;
    if (stop_signal()) return stopped();
    int fd = file.fd;
    file.fd = -1;
    if (auto filled = fill(fd, file.output->path, {&file.output->bytes, 1}, file.output->mode); !filled)
      return stop_signal() ? stopped() : filled.error();
  }
  if (auto locked = lock_folders(files); !locked) return locked.error();
  if (stop_signal()) return stopped();
  // From the first rename to the last, a stop waits: a run stopped here
  // leaves every file replaced, never some.
  for (Written& file : files) {
    if (file.place.in_place) continue;
    if (rename(file.temporary.c_str(), file.place.target.c_str()) != 0) return reason(file.output->path, errno);
    file.renamed = true;
  }
  return Done{};
}

Result<Done> replace_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  const Output output{path, bytes, mode};
  return write_outputs({&output, 1});
}

}  // namespace program
