#include "variants/batch/batch.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "program/files.h"
#include "variants/batch/status_line.h"
#include "variants/records/digest.h"
#include "variants/staging/staging.h"

namespace variants::batch {
namespace fs = std::filesystem;

namespace {

// Every team allocates and frees the same few large buffers (the solver's
// tables, the compressor's state).  malloc would hand each back to the
// system and fault fresh zeroed pages in for the next team: past these
// thresholds it keeps them for reuse instead, so a worker's memory stays at
// one team's working set.
constexpr int kept_allocation = 32 << 20, kept_free_top = 64 << 20;

void keep_team_buffers() {
  mallopt(M_MMAP_THRESHOLD, kept_allocation);
  mallopt(M_TRIM_THRESHOLD, kept_free_top);
}

// Each worker takes the next team and fills in the digests of that team's
// record alone; once the workers start, the plans are only read.
class Batch {
 public:
  Batch(std::vector<records::TeamPlan> plans, const fs::path& folder, const team_file::Steps& steps)
      : folder_(folder), steps_(steps) {
    for (records::TeamPlan& plan : plans) records_.push_back(records::record_of(std::move(plan)));
  }

  Result<std::vector<records::TeamRecord>> run(unsigned jobs, bool status_line) {
    StatusLine status(records_.size(), status_line);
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
    if (program::stop_signal()) return staging::stopped_by_signal();
    std::lock_guard lock(mutex_);
    if (failure_) return *failure_;
    return std::move(records_);
  }

 private:
  bool stopping() const { return failed_ || program::stop_signal(); }

  void work() {
    std::optional<stamping::proof::CheckerFile> file;  // this worker's, from its first team on
    for (std::size_t i; !stopping() && (i = next_++) < records_.size();) {
      Result<Done> made = make_within_memory(i, file);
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
  Result<Done> make_within_memory(std::size_t i, std::optional<stamping::proof::CheckerFile>& file) {
    try {
      return make(i, file);
    } catch (const std::bad_alloc&) {
      return Error{records::name_of(records_[i].plan) + ": out of memory while making its file"};
    }
  }

  // One team's files, proven before they are written.
  Result<Done> make(std::size_t i, std::optional<stamping::proof::CheckerFile>& file) {
    records::TeamRecord& record = records_[i];
    const records::TeamPlan& plan = record.plan;
    const std::size_t count = records_.size();
    const std::string& before = count > 1 ? records_[(i + count - 1) % count].plan.answer : "";
    auto made = team_file::make(plan, before, file, steps_);
    if (auto* failure = std::get_if<team_file::Failure>(&made)) return team_file::team_failure(plan, *failure);

    // Disk faults are the disk's, not the team's: they name the path.
    fs::path team_folder = folder_ / plan.team.folder;
    if (mkdir(team_folder.c_str(), 0755) != 0) return Error{team_folder.string() + ": " + std::strerror(errno)};
    chmod(team_folder.c_str(), 0755);
    auto digests = team_file::write_into(team_folder, std::get<team_file::Made>(made));
    if (!digests) return digests.error();
    std::tie(record.checker.sha256, record.archive.sha256) = *digests;
    return Done{};
  }

  std::vector<records::TeamRecord> records_;
  const fs::path& folder_;
  const team_file::Steps& steps_;
  std::atomic<std::size_t> next_{0}, done_{0};
  std::atomic<unsigned> finished_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Error> failure_;  // the first team's failure
};

}  // namespace

Result<std::vector<records::TeamRecord>> run_batch(std::vector<records::TeamPlan> plans, const fs::path& folder,
                                                   unsigned jobs, const team_file::Steps& steps, bool status_line) {
  keep_team_buffers();
  // No more workers than teams: the others would find nothing to do.
  const auto workers = static_cast<unsigned>(std::clamp<std::size_t>(plans.size(), 1, std::max(1u, jobs)));
  Batch batch(std::move(plans), folder, steps);
  return batch.run(workers, status_line);
}

Result<Done> check_files_differ(const std::vector<records::TeamRecord>& records) {
  std::map<std::string, std::size_t> owner;
  for (std::size_t i = 0; i < records.size(); ++i)
    for (const records::TeamFile* file : {&records[i].checker, &records[i].archive}) {
      auto [other, inserted] = owner.emplace(file->sha256, i);
      if (!inserted && other->second != i)
        return Error{records::name_of(records[i].plan) + ": its file is byte for byte that of " +
                     records::name_of(records[other->second].plan)};
    }
  return Done{};
}

}  // namespace variants::batch
