#include "stamping/proof.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "model/answer_layout.h"
#include "program/child.h"
#include "program/files.h"
#include "solver/solver.h"

// Linux 6.3's flag for a memory file that may be run; older headers lack it.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
// Linux 5.1's seal against writes and writable mappings made after it.
#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace stamping::proof {

using program::Error;
using program::Result;

namespace {

// Longer than any checker takes by far: it reads one token and exits.
constexpr int run_timeout_ms = 20000;

// The names of the private files a proof runs where memory files may not be run.
constexpr const char* private_file_prefix = ".checker-proof-";

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// SIGINT, SIGTERM and SIGHUP wait in this thread while it lives: a private
// file is never left by a stop that comes while it has a name.
class StopSignalsWait {
 public:
  // The mask belongs to the thread, so the object must end on the thread that made it. A signal
  // blocked here stays pending and can arrive once the earlier mask, which may itself block some
  // of these, is put back.
  StopSignalsWait() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    pthread_sigmask(SIG_BLOCK, &stops, &before_);
  }
  ~StopSignalsWait() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsWait(const StopSignalsWait&) = delete;
  StopSignalsWait& operator=(const StopSignalsWait&) = delete;

 private:
  sigset_t before_;
};

// Removes, once a run, the private files that runs killed while they held
// one left in `folder` (program::remove_leftovers).
void remove_leftovers_once(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> cleared;
  std::lock_guard lock(mutex);
  if (cleared.insert(folder).second) program::remove_leftovers(folder, private_file_prefix);
}

// The bytes in a new private file in `folder`, returned open for reading
// only, its name already removed; otherwise why not, naming the folder.
Result<int> private_copy(std::span<const std::uint8_t> bytes, const std::string& folder) {
  struct statvfs mount {};
  if (statvfs(folder.c_str(), &mount) != 0) return Error{folder + ": " + std::strerror(errno)};
  if (mount.f_flag & ST_NOEXEC) return Error{folder + " is mounted noexec"};
  remove_leftovers_once(folder);

  StopSignalsWait stops_wait;
  // No child starts while the file is open for writing: one that inherited
  // the descriptor would make running the file fail (ETXTBSY).
  auto children_wait = program::hold_back_children();
  // Held by its flock from the start: a run killed (SIGKILL) while the file
  // has its name leaves it to the next run's remove_leftovers_once.
  auto owned = program::make_owned_file(folder, private_file_prefix, folder);
  if (!owned) return owned.error();
  // However this ends, the file is closed for writing and its name removed,
  // before its lock may go.  Its lock's descriptor, read-only, is the one
  // the checker runs from.
  struct Written {
    program::OwnedFile& file;
    bool kept = false;
    ~Written() {
      close(file.fd);
      unlink(file.path.c_str());
      if (!kept) close(file.lock);
    }
  } written{*owned};
  const std::string& path = owned->path;
  if (fchmod(owned->fd, 0700) != 0) return Error{path + ": " + std::strerror(errno)};
  if (auto filled = program::write_all(owned->fd, bytes); !filled) return Error{path + ": " + filled.error().message};
  written.kept = true;
  return owned->lock;
}

// Where a private file may lie, in order: $TMPDIR (else /tmp), then file_folder.
std::vector<std::string> private_file_folders(const std::string& file_folder) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::vector<std::string> folders = {tmpdir && *tmpdir ? tmpdir : "/tmp"};
  if (!file_folder.empty()) folders.push_back(file_folder);
  return folders;
}

// A new memory file that may be run, or -1 with errno: EACCES where
// vm.memfd_noexec=2 forbids running memory files.
int memory_file_to_run() {
  const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  int fd = memfd_create("checker", flags | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = memfd_create("checker", flags);  // a kernel before 6.3
  return fd;
}

}  // namespace

Result<Executable> Executable::load(std::span<const std::uint8_t> bytes, const std::string& file_folder) {
  int fd = memory_file_to_run();
  if (fd < 0 && errno == EACCES) {
    std::string reasons;
    for (const std::string& folder : private_file_folders(file_folder)) {
      auto copy = private_copy(bytes, folder);
      if (copy) return Executable(*copy, "a file in " + folder);
      reasons += (reasons.empty() ? "" : "; ") + copy.error().message;
    }
    return Error{"vm.memfd_noexec forbids running it from memory, and no folder lets it run from a file: " + reasons};
  }
  if (fd < 0) return Error{errno_text("cannot make a memory file to run it from")};
  // Owns fd from here on, so the early returns below close it.
  Executable executable(fd, "memory");
  if (auto filled = program::write_all(fd, bytes); !filled)
    return Error{"cannot write the stamped checker in memory: " + filled.error().message};
  // The kernel refuses F_SEAL_WRITE while a writable shared mapping exists; none was made of this
  // file, so it can be sealed outright.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return Error{errno_text("cannot seal its memory file")};
  return executable;
}

Executable::~Executable() {
  if (fd_ >= 0) close(fd_);
}

Result<Run> Executable::run(std::string_view input) const {
  program::ChildCommand command;
  command.executable = fd_;
  command.argv = {"checker"};
  command.empty_environment = true;
  command.input = input;
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);  // may be missing in an empty root: then ours
  command.err = null >= 0 ? null : STDERR_FILENO;
  command.timeout_ms = run_timeout_ms;
  command.output_limit = 1 << 16;
  auto child = program::run_child(command);
  if (null >= 0) close(null);
  if (!child) return child.error();
  // This status without a signal or output is taken to mean that the checker never started; with
  // output it is passed on as an ordinary run.
  if (child->status == program::exit_not_executed && child->signal == 0 && child->out.empty())
    return Error{"it could not be started from " + origin_};
  return Run{child->status, std::move(child->out)};
}

// Members are initialised in the order the class declares them, so plain_ already holds its bytes
// when data_ takes their address. data_ must stay declared after plain_.
CheckerFile::CheckerFile(std::optional<Executable> memory, std::uint8_t* mapped, std::vector<std::uint8_t> plain,
                         std::size_t size, std::string file_folder)
    : memory_(std::move(memory)),
      mapped_(mapped),
      plain_(std::move(plain)),
      data_(mapped ? mapped : plain_.data()),
      size_(size),
      file_folder_(std::move(file_folder)) {}

// A moved vector hands over its buffer, so data_ stays right even when it points into plain_.
// Clearing other.mapped_ keeps the mapping from being undone twice, and other.memory_ is reset
// because a moved-from optional still holds a value.
CheckerFile::CheckerFile(CheckerFile&& other) noexcept
    : memory_(std::move(other.memory_)),
      mapped_(other.mapped_),
      plain_(std::move(other.plain_)),
      data_(other.data_),
      size_(other.size_),
      file_folder_(std::move(other.file_folder_)) {
  other.memory_.reset();
  other.mapped_ = other.data_ = nullptr;
  other.size_ = 0;
}

CheckerFile::~CheckerFile() {
  if (mapped_) munmap(mapped_, size_);
}

Result<CheckerFile> CheckerFile::make(std::span<const std::uint8_t> bytes, const std::string& file_folder) {
  int fd = memory_file_to_run();
  if (fd < 0 && errno == EACCES)
    return CheckerFile(std::nullopt, nullptr, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), bytes.size(),
                       file_folder);
  if (fd < 0) return Error{errno_text("cannot make a memory file to run it from")};
  Executable memory(fd, "memory");
  // Written before it is mapped: the kernel fills the file's pages as it
  // makes them, where a copy through the mapping would fault in each page.
  if (auto filled = program::write_all(fd, bytes); !filled)
    return Error{"cannot write the stamped checker in memory: " + filled.error().message};
  std::uint8_t* mapped = nullptr;
  if (!bytes.empty()) {
    void* map = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return Error{errno_text("cannot map its memory file")};
    mapped = static_cast<std::uint8_t*>(map);
  }
  CheckerFile file(std::move(memory), mapped, {}, bytes.size(), file_folder);
  // The mapping made above stays the one way to change the bytes.
  const int seals = F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  if (fcntl(fd, F_ADD_SEALS, seals | F_SEAL_FUTURE_WRITE) != 0 &&
      (errno != EINVAL || fcntl(fd, F_ADD_SEALS, seals) != 0))  // EINVAL: a kernel before 5.1
    return Error{errno_text("cannot seal its memory file")};
  return file;
}

Result<program::Done> CheckerFile::hold(std::optional<CheckerFile>& file, std::span<const std::uint8_t> bytes,
                                        const std::string& file_folder) {
  if (file && file->size_ == bytes.size()) {
    // memmove allows for bytes being a view of this same file.
    if (!bytes.empty()) std::memmove(file->data_, bytes.data(), bytes.size());
    return program::Done{};
  }
  auto made = make(bytes, file_folder);
  if (!made) return made.error();
  // The new file is complete before the old one goes: a failed make leaves the old one in place,
  // and bytes may point into it until they are copied.
  file.reset();
  file.emplace(*std::move(made));
  return program::Done{};
}

Result<std::vector<Run>> CheckerFile::run(const std::vector<std::string>& inputs) const {
  // Declared outside the branch so that the private file lasts through the loop; one copy serves
  // every input of this call.
  std::optional<Executable> from_file;
  if (!memory_) {
    auto loaded = Executable::load(bytes(), file_folder_);
    if (!loaded) return loaded.error();
    from_file.emplace(*std::move(loaded));
  }
  const Executable& executable = memory_ ? *memory_ : *from_file;
  std::vector<Run> runs;
  for (const std::string& input : inputs) {
    auto run = executable.run(input);
    if (!run) return run.error();
    runs.push_back(*std::move(run));
  }
  return runs;
}

Steps real_steps(const std::string& file_folder) {
  Steps steps;
  steps.recover = [](std::span<const std::uint8_t> bytes) -> Result<std::string> {
    auto solved = solver::solve(bytes);
    if (!solved) return solved.error();
    return solved->answer;
  };
  steps.load = [file_folder](std::span<const std::uint8_t> bytes) { return CheckerFile::make(bytes, file_folder); };
  steps.run = [](const CheckerFile& file, const std::vector<std::string>& inputs) { return file.run(inputs); };
  return steps;
}

std::string near_miss(std::string_view answer) {
  std::string miss(answer);
  char& byte = miss[model::body_offset];
  byte = byte == '!' ? '"' : '!';
  return miss;
}

namespace {

Result<program::Done> recovers(std::span<const std::uint8_t> bytes, std::string_view answer, const Steps& steps) {
  auto recovered = steps.recover(bytes);
  if (!recovered) return Error{"the solver cannot read it: " + recovered.error().message};
  if (*recovered != answer) return Error{"the solver recovers another answer from it than the one it was made for"};
  return program::Done{};
}

// The runs of the file on the answer, its near miss and `other`, judged.
Result<program::Done> runs_as_proven(const CheckerFile& file, std::string_view answer, std::string_view other,
                                     const Steps& steps) {
  std::vector<std::string> inputs = {std::string(answer) + "\n", near_miss(answer) + "\n"};
  if (!other.empty()) inputs.push_back(std::string(other) + "\n");
  auto runs = steps.run(file, inputs);
  if (!runs) return Error{"it cannot be run: " + runs.error().message};
  const std::vector<Run>& results = *runs;
  if (results.size() != inputs.size()) return Error{"it cannot be run: not every input was given to it"};
  auto said_yes = [](const Run& run, std::string_view token) {
    return run.status == 0 && run.out == std::string(token) + "\nyes \n1";
  };
  auto accepted = [](const Run& run) { return run.out.find("\nyes \n") != std::string::npos; };
  if (results[0].status >= 128)
    return Error{"it was killed by signal " + std::to_string(results[0].status - 128) +
                 " on its answer: its unwinder could not carry the verdict"};
  if (!said_yes(results[0], answer)) return Error{"it does not accept its answer"};
  // A refusal prints no "yes " and exits 0: a crash (a status of 128 and
  // more) or any other status is no refusal either.
  auto refuses = [&](const Run& run, const std::string& what) -> Result<program::Done> {
    if (accepted(run)) return Error{"it accepts " + what};
    if (run.status != 0)
      return Error{"it does not refuse " + what + ": it ends with status " + std::to_string(run.status)};
    return program::Done{};
  };
  if (auto refused = refuses(results[1], "a near miss of its answer"); !refused) return refused;
  if (!other.empty())
    if (auto refused = refuses(results[2], "another team's answer"); !refused) return refused;
  return program::Done{};
}

}  // namespace

// Recovery comes first, so bytes the solver cannot read are not loaded or run.
Result<program::Done> prove(std::span<const std::uint8_t> bytes, std::string_view answer, std::string_view other,
                            const Steps& steps) {
  if (auto recovered = recovers(bytes, answer, steps); !recovered) return recovered;
  auto file = steps.load(bytes);
  if (!file) return Error{"it cannot be run: " + file.error().message};
  return runs_as_proven(*file, answer, other, steps);
}

// The bytes must not be rewritten until this returns, or the solver and the runs would judge
// different contents.
Result<program::Done> prove(const CheckerFile& file, std::string_view answer, std::string_view other,
                            const Steps& steps) {
  if (auto recovered = recovers(file.bytes(), answer, steps); !recovered) return recovered;
  return runs_as_proven(file, answer, other, steps);
}

}  // namespace stamping::proof
