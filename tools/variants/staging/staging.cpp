#include "variants/staging/staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace variants::staging {
namespace fs = std::filesystem;
namespace {

constexpr const char* lock_name = ".lock";

std::string prefix_of(const fs::path& out) { return "." + out.filename().string() + ".tmp-"; }

// Clears the working folders that earlier runs into OUT left: removed when
// no process holds their lock, refused when one does.
Result<program::Done> clear_leftovers(const fs::path& out) {
  std::error_code error;
  const std::string prefix = prefix_of(out);
  for (const fs::directory_entry& entry : fs::directory_iterator(out.parent_path(), error)) {
    std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0 || !entry.is_directory(error)) continue;
    fs::path lock_path = entry.path() / lock_name;
    int lock = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock < 0)
      return Error{entry.path().string() +
                   " is left from an earlier run and holds no lock; remove it once no run "
                   "into " +
                   out.string() + " is going on"};
    bool free = flock(lock, LOCK_EX | LOCK_NB) == 0;
    if (!free) {
      close(lock);
      return Error{"a run into " + out.string() + " is going on: it holds " + lock_path.string()};
    }
    fs::remove_all(entry.path(), error);
    close(lock);
    if (error) return Error{"cannot remove " + entry.path().string() + ", left by a killed run: " + error.message()};
    std::fprintf(stderr, "variants: removed %s, left by a run that was killed\n", entry.path().c_str());
  }
  if (error) return Error{out.parent_path().string() + ": " + error.message()};
  return program::Done{};
}

}  // namespace

Error stopped_by_signal() {
  return Error{std::string("stopped by ") + strsignal(stop_signal()) + "; nothing was kept"};
}

Result<Staging> Staging::begin(const std::string& out_text) {
  if (out_text.empty()) return Error{"OUT is empty: name the folder to make"};
  fs::path out = fs::absolute(out_text).lexically_normal();
  if (out.filename().empty()) out = out.parent_path();
  if (out == out.root_path()) return Error{"OUT cannot be the root folder"};
  std::error_code error;
  if (fs::symlink_status(out, error).type() != fs::file_type::not_found)
    return Error{"OUT " + out.string() + " exists; a run never writes over one"};
  if (!fs::is_directory(out.parent_path(), error))
    return Error{"OUT " + out.string() + ": its folder " + out.parent_path().string() + " does not exist"};
  if (auto cleared = clear_leftovers(out); !cleared) return cleared.error();

  std::string pattern = (out.parent_path() / (prefix_of(out) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data()))
    return Error{"cannot make a folder beside OUT in " + out.parent_path().string() + ": " + std::strerror(errno)};
  fs::path folder = pattern;
  chmod(folder.c_str(), 0700);
  int lock = open((folder / lock_name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    int why = errno;
    if (lock >= 0) close(lock);
    fs::remove_all(folder, error);
    return Error{(folder / lock_name).string() + ": " + std::strerror(why)};
  }
  return Staging(out, folder, lock);
}

Staging::Staging(Staging&& other) noexcept
    : out_(std::move(other.out_)), folder_(std::move(other.folder_)), lock_(other.lock_) {
  other.folder_.clear();
  other.lock_ = -1;
}

Staging::~Staging() { abandon(); }

void Staging::abandon() {
  if (!folder_.empty()) {
    std::error_code error;
    fs::remove_all(folder_, error);
    folder_.clear();
  }
  if (lock_ >= 0) close(lock_);
  lock_ = -1;
}

Result<program::Done> Staging::commit() {
  // The lock goes last but one: a run that finds the folder between the
  // two steps sees no lock and refuses rather than removing it.
  unlink((folder_ / lock_name).c_str());
  chmod(folder_.c_str(), 0700);
  if (renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, out_.c_str(), RENAME_NOREPLACE) != 0) {
    Error why{"cannot move the result to " + out_.string() + ": " + std::strerror(errno)};
    abandon();
    return why;
  }
  folder_.clear();
  if (lock_ >= 0) close(lock_);
  lock_ = -1;
  return program::Done{};
}

Result<fs::path> make_out(const std::string& out, const std::function<Result<program::Done>(const fs::path&)>& fill) {
  // From here on a stop is noted rather than fatal, so the working folder
  // is always removed.
  note_stop_signals();
  auto staged = Staging::begin(out);
  if (!staged) return staged.error();
  Staging& staging = *staged;
  if (stop_signal()) return stopped_by_signal();
  if (auto filled = fill(staging.folder()); !filled) return filled.error();
  if (stop_signal()) return stopped_by_signal();
  if (auto committed = staging.commit(); !committed) return committed.error();
  return staging.out();
}

}  // namespace variants::staging
