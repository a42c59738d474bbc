#include "batch.h"

#include <malloc.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <new>
#include <thread>

#include "files.h"
#include "hex.h"
#include "staging.h"
#include "status_line.h"

namespace variants {
namespace fs = std::filesystem;

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex::of_bytes({digest, size});
}

namespace {

// Every team allocates and frees the same few checker-sized buffers (its
// stamp, the solver's copy, its archive).  malloc would hand each back to
// the system and fault fresh zeroed pages in for the next team: past these
// thresholds it keeps them for reuse instead, so a worker's memory stays at
// one team's working set.
constexpr int kept_allocation = 32 << 20, kept_free_top = 64 << 20;

void keep_team_buffers() {
  mallopt(M_MMAP_THRESHOLD, kept_allocation);
  mallopt(M_TRIM_THRESHOLD, kept_free_top);
}

std::string name_of(const TeamPlan& plan) {
  return "team '" + plan.team.name + "' (line " + std::to_string(plan.team.line) + ")";
}

class Batch {
 public:
  Batch(const std::vector<TeamPlan>& plans, const fs::path& folder, const BatchSteps& steps,
        std::vector<TeamFiles>& files)
      : plans_(plans), folder_(folder), steps_(steps), files_(files) {}

  Result<Done> run(unsigned jobs, bool status_line) {
    files_.assign(plans_.size(), {});
    StatusLine status(plans_.size(), status_line);
    std::vector<std::thread> workers;
    for (unsigned k = 0; k < jobs; ++k) workers.emplace_back([this] { work(); });
    while (finished_ < jobs) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      status.show(done_);
    }
    for (std::thread& worker : workers) worker.join();
    status.finish(done_);
    if (int signal = stop_signal()) return Error{std::string("stopped by ") + strsignal(signal) + "; nothing was kept"};
    std::lock_guard lock(mutex_);
    if (failure_) return *failure_;
    return Done{};
  }

 private:
  bool stopping() const { return failed_ || stop_signal(); }

  void work() {
    for (std::size_t i; !stopping() && (i = next_++) < plans_.size();) {
      Result<Done> made = make_within_memory(i);
      if (!made) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = made.error();
        failed_ = true;
        break;
      }
      ++done_;
    }
    ++finished_;
    changed_.notify_one();
  }

  // An exception that leaves a worker thread ends the process by
  // std::terminate: running out of memory is the team's one-line failure.
  Result<Done> make_within_memory(std::size_t i) {
    try {
      return make(i);
    } catch (const std::bad_alloc&) {
      return Error{name_of(plans_[i]) + ": out of memory while making its file"};
    }
  }

  // One team's files, proven before they are written.
  Result<Done> make(std::size_t i) {
    const TeamPlan& plan = plans_[i];
    std::vector<std::uint8_t> checker = steps_.stamp(plan);
    const std::string& before = plans_.size() > 1 ? plans_[(i + plans_.size() - 1) % plans_.size()].answer : "";
    if (auto proven = steps_.prove(checker, plan.answer, before); !proven)
      return Error{name_of(plan) + ": its file is not proven: " + proven.error().message};
    auto archive = steps_.archive(checker);
    if (!archive) return Error{name_of(plan) + ": cannot archive its file: " + archive.error().message};
    const std::vector<std::uint8_t>& archived = *archive;

    // Disk faults are the disk's, not the team's: they name the path.
    fs::path team_folder = folder_ / plan.team.folder;
    if (mkdir(team_folder.c_str(), 0755) != 0) return Error{team_folder.string() + ": " + std::strerror(errno)};
    chmod(team_folder.c_str(), 0755);
    if (auto written = program::write_new_file((team_folder / "checker").string(), checker, 0755); !written)
      return written;
    if (auto written = program::write_new_file((team_folder / "checker.tar.gz").string(), archived, 0644); !written)
      return written;
    files_[i] = {sha256_hex(checker), sha256_hex(archived)};
    return Done{};
  }

  const std::vector<TeamPlan>& plans_;
  const fs::path& folder_;
  const BatchSteps& steps_;
  std::vector<TeamFiles>& files_;
  std::atomic<std::size_t> next_{0}, done_{0};
  std::atomic<unsigned> finished_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Error> failure_;  // the first team's failure
};

}  // namespace

Result<Done> run_batch(const std::vector<TeamPlan>& plans, const fs::path& folder, unsigned jobs,
                      const BatchSteps& steps, std::vector<TeamFiles>& files, bool status_line) {
  keep_team_buffers();
  Batch batch(plans, folder, steps, files);
  return batch.run(std::max(1u, jobs), status_line);
}

Result<Done> check_files_differ(const std::vector<TeamPlan>& plans, const std::vector<TeamFiles>& files) {
  std::map<std::string, std::size_t> owner;
  for (std::size_t i = 0; i < plans.size(); ++i)
    for (const std::string* digest : {&files[i].checker_sha256, &files[i].archive_sha256}) {
      auto [other, inserted] = owner.emplace(*digest, i);
      if (!inserted && other->second != i)
        return Error{name_of(plans[i]) + ": its file is byte for byte that of " + name_of(plans[other->second])};
    }
  return Done{};
}

}  // namespace variants
