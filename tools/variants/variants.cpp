// variants new-key KEYFILE
// variants build --teams TEAMS --key KEYFILE --template TEMPLATE --out OUT [--jobs N]
// variants trace --manifest OUT/manifest.json (FILE | --answer TEXT)
//
// One checker per team.  Each team's answer and rule seed come from an HMAC
// of its name under the key; each team's file is the stripped checker an
// ordinary build makes for that answer and seed, made in build trees of this
// project that are configured once and then only given a new answer and
// seed; every file is proven solvable before the manifest is written.  A run
// works in a temporary folder beside OUT and renames it into place last.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "call_frames.h"
#include "inputs.h"
#include "manifest.h"
#include "processes.h"
#include "solver.h"

namespace fs = std::filesystem;

namespace {

using namespace variants;

volatile sig_atomic_t stop_signal = 0;
void on_stop_signal(int signal) { stop_signal = signal; }

[[noreturn]] void usage() {
  std::fputs(
      "usage: variants new-key KEYFILE\n"
      "       variants build --teams TEAMS --key KEYFILE --template TEMPLATE --out OUT [--jobs N]\n"
      "       variants trace --manifest OUT/manifest.json (FILE | --answer TEXT)\n",
      stderr);
  std::exit(2);
}

int refuse(const std::string& message) {
  std::fprintf(stderr, "variants: %s\n", message.c_str());
  return 1;
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Writes a whole file; false on any failure (a full disk among them).
bool write_text(const fs::path& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  ok = std::fflush(file) == 0 && ok;
  return std::fclose(file) == 0 && ok;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// What this build of the tools knows about making checkers: written by CMake
// beside the program when it was configured.
struct Recipe {
  std::string source, cmake, strip, generator;
  bool multi_config = false;
  std::vector<std::string> cache_args;
};

std::optional<Recipe> read_recipe() {
  auto text = read_text(VARIANTS_RECIPE);
  if (!text) return std::nullopt;
  Recipe recipe;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "source") recipe.source = value;
    else if (key == "cmake") recipe.cmake = value;
    else if (key == "strip") recipe.strip = value;
    else if (key == "generator") recipe.generator = value;
    else if (key == "multi_config") recipe.multi_config = value == "1";
    else if (key == "arg") recipe.cache_args.push_back(value);
  }
  return recipe;
}

struct TeamPlan {
  Team team;
  std::string answer;
  std::uint64_t seed;
};

struct TeamResult {
  bool done = false;
  std::string checker_sha256, archive_sha256;
};

class Build {
 public:
  Build(Recipe recipe, std::vector<TeamPlan> plans, fs::path staging, unsigned jobs)
      : recipe_(std::move(recipe)), plans_(std::move(plans)), staging_(std::move(staging)),
        work_(staging_ / ".work"), jobs_(jobs), results_(plans_.size()) {}

  // Empty on success, otherwise the one line that says what failed.
  std::string run() {
    std::error_code error;
    fs::create_directories(work_, error);
    if (error) return "cannot create " + work_.string() + ": " + error.message();
    start_ = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned k = 0; k < jobs_; ++k) workers.emplace_back([this, k] { work(k); });
    bool terminal = isatty(STDERR_FILENO);
    while (finished_ < jobs_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (stop_signal && !stopped_.exchange(true)) stop_children();
      if (failed_ && !stopped_.exchange(true)) stop_children();
      if (terminal) progress();
    }
    for (std::thread& worker : workers) worker.join();
    if (terminal) {
      progress();
      std::fputs("\n", stderr);
    }
    if (stop_signal) return std::string("stopped by ") + strsignal(stop_signal) + "; nothing was kept";
    std::lock_guard lock(mutex_);
    return failure_;
  }

  const std::vector<TeamResult>& results() const { return results_; }

 private:
  void fail(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = why;
    failed_ = true;
  }

  bool stopping() const { return failed_ || stop_signal; }

  void progress() {
    std::size_t done = done_;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    double rate = seconds > 0 ? done / seconds : 0;
    double left = rate > 0 ? (plans_.size() - done) / rate : 0;
    std::fprintf(stderr, "\r\033[K[%zu/%zu] %.1f teams/s, %.0f s left", done, plans_.size(), rate, left);
  }

  std::string tree_of(unsigned k) const { return (work_ / ("tree-" + std::to_string(k))).string(); }
  std::string log_of(unsigned k) const { return (work_ / ("tree-" + std::to_string(k) + ".log")).string(); }

  std::vector<std::string> build_command(unsigned k) const {
    std::vector<std::string> command = {recipe_.cmake, "--build", tree_of(k), "--target", "checker"};
    if (recipe_.multi_config) command.insert(command.end(), {"--config", "Debug"});
    return command;
  }

  // A build tree of this project, configured once; the first build makes
  // everything that does not change between teams (main, the generator).
  bool set_up(unsigned k) {
    std::vector<std::string> configure = {recipe_.cmake, "-S", recipe_.source, "-B", tree_of(k),
                                          "-G", recipe_.generator, "-DBUILD_TESTING=OFF"};
    configure.insert(configure.end(), recipe_.cache_args.begin(), recipe_.cache_args.end());
    for (const auto& command : {configure, build_command(k)}) {
      ChildResult result = run_child(command, {}, log_of(k));
      if (result.status != 0) {
        if (!stopping()) fail("cannot set up a build tree: " + describe(result, k));
        return false;
      }
    }
    return true;
  }

  std::string describe(const ChildResult& result, unsigned k) const {
    if (!result.failure.empty()) return result.failure;
    std::string tail;
    if (auto log = read_text(log_of(k))) {
      std::size_t from = log->size() > 600 ? log->size() - 600 : 0;
      tail = log->substr(from);
    }
    return "exit status " + std::to_string(result.status) + "; its last output:\n" + tail;
  }

  void work(unsigned k) {
    if (set_up(k))
      for (std::size_t i; !stopping() && (i = next_++) < plans_.size();) {
        std::string why = make(k, i);
        if (!why.empty()) {
          if (!stopping())
            fail("team '" + plans_[i].team.name + "' (line " + std::to_string(plans_[i].team.line) + "): " + why);
          break;
        }
        ++done_;
      }
    ++finished_;
  }

  // Makes and proves one team's files.  Empty on success.
  std::string make(unsigned k, std::size_t i) {
    const TeamPlan& plan = plans_[i];
    const fs::path tree = tree_of(k);
    if (!write_text(tree / "answer.txt", plan.answer) ||
        !write_text(tree / "rule_seed.txt", std::to_string(plan.seed)))
      return "cannot write into its build tree";
    // Whatever the clock's resolution, a missing output is always rebuilt.
    fs::remove(tree / "generated" / "verdict_constants.inc");
    ChildResult built = run_child(build_command(k), {}, log_of(k));
    if (built.status != 0) return stopping() ? "stopped" : "the build failed: " + describe(built, k);

    const fs::path folder = staging_ / plan.team.folder;
    std::error_code error;
    fs::create_directory(folder, error);
    if (error) return "cannot create its folder: " + error.message();
    ChildResult stripped = run_child({recipe_.strip, "--strip-all", "-o", (folder / "checker").string(),
                                      (tree / "src" / "checker").string()}, {}, log_of(k));
    if (stripped.status != 0) return "strip failed: " + describe(stripped, k);
    ChildResult packed = run_child({recipe_.source + "/tools/package/pack.sh", folder.string()}, {}, log_of(k));
    if (packed.status != 0) return "packing failed: " + describe(packed, k);

    auto bytes = frames::read_file((folder / "checker").string());
    auto archive = read_text((folder / "checker.tar.gz").string());
    if (bytes.index() != 0 || !archive) return "cannot read back its files";
    std::string checker_sha256 = sha256_hex(std::get<0>(bytes));
    auto solved = solver::solve(std::get<0>(std::move(bytes)));
    if (auto* why = std::get_if<std::string>(&solved)) return "the solver cannot solve its file: " + *why;
    if (std::get<solver::Solution>(solved).answer != plan.answer)
      return "the solver recovers another answer than the team's from its file";
    ChildResult accepted = run_child({(folder / "checker").string()}, plan.answer + "\n");
    if (accepted.out != plan.answer + "\nyes \n1") return "its file does not accept the team's answer";
    if (plans_.size() > 1) {
      const std::string& before = plans_[(i + plans_.size() - 1) % plans_.size()].answer;
      ChildResult rejected = run_child({(folder / "checker").string()}, before + "\n");
      if (rejected.status != 0 || rejected.out.find("\nyes \n") != std::string::npos)
        return "its file accepts the answer of the team before it";
    }
    results_[i] = {true, checker_sha256, sha256_hex(*archive)};
    return {};
  }

  Recipe recipe_;
  std::vector<TeamPlan> plans_;
  fs::path staging_, work_;
  unsigned jobs_;
  std::vector<TeamResult> results_;
  std::atomic<std::size_t> next_{0}, done_{0};
  std::atomic<unsigned> finished_{0};
  std::atomic<bool> failed_{false}, stopped_{false};
  std::mutex mutex_;
  std::string failure_;
  std::chrono::steady_clock::time_point start_;
};

// The cores this process may run on (fewer than the machine's under an
// affinity mask or a container's CPU set).
unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

int build(const std::map<std::string, std::string>& options) {
  for (const char* required : {"--teams", "--key", "--template", "--out"})
    if (!options.count(required)) usage();
  unsigned jobs = usable_cores();
  if (options.count("--jobs")) {
    const std::string& text = options.at("--jobs");
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(text) == 0)
      return refuse("--jobs takes a whole number from 1 to 9999, not '" + text + "'");
    jobs = static_cast<unsigned>(std::stoul(text));
  }

  const std::string& teams_path = options.at("--teams");
  auto teams_text = read_text(teams_path);
  if (!teams_text) return refuse("teams " + teams_path + ": " + std::strerror(errno));
  auto teams = parse_teams(*teams_text);
  if (auto* why = std::get_if<std::string>(&teams)) return refuse("teams " + teams_path + ": " + *why);
  auto answer_template = parse_template(options.at("--template"));
  if (auto* why = std::get_if<std::string>(&answer_template)) return refuse(*why);
  auto key = read_key(options.at("--key"));
  if (key.index() == 1) return refuse(std::get<1>(key));

  fs::path out = fs::absolute(options.at("--out")).lexically_normal();
  if (out.filename().empty()) out = out.parent_path();
  std::error_code error;
  if (fs::symlink_status(out, error).type() != fs::file_type::not_found)
    return refuse("OUT " + out.string() + " exists; a run never writes over one");
  if (!fs::is_directory(out.parent_path(), error))
    return refuse("OUT " + out.string() + ": its folder " + out.parent_path().string() + " does not exist");
  auto recipe = read_recipe();
  if (!recipe) return refuse(std::string("cannot read the build recipe ") + VARIANTS_RECIPE);

  std::vector<TeamPlan> plans;
  std::map<std::string, std::size_t> by_answer;
  for (const Team& team : std::get<std::vector<Team>>(teams)) {
    TeamPlan plan{team, answer_for(std::get<Template>(answer_template), std::get<0>(key), team.name),
                  seed_for(std::get<0>(key), team.name)};
    auto [other, inserted] = by_answer.emplace(plan.answer, team.line);
    if (!inserted)
      return refuse("the teams on lines " + std::to_string(other->second) + " and " + std::to_string(team.line) +
                    " would get the same answer; give the template more '?' positions");
    plans.push_back(std::move(plan));
  }
  OPENSSL_cleanse(std::get<0>(key).data(), std::get<0>(key).size());

  // From here on a stop is noted rather than fatal, so the temporary folder
  // is always removed.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  std::string pattern = (out.parent_path() / ("." + out.filename().string() + ".tmp-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return refuse("cannot create a folder beside OUT: " + std::string(std::strerror(errno)));
  fs::path staging = pattern;

  auto abandon = [&](const std::string& why) {
    fs::remove_all(staging, error);
    refuse(why);
    return stop_signal ? 128 + stop_signal : 1;
  };
  if (stop_signal) return abandon(std::string("stopped by ") + strsignal(stop_signal) + "; nothing was kept");
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, plans.size()));
  Build batch(*recipe, plans, staging, jobs);
  std::string why = batch.run();
  if (!why.empty()) return abandon(why);

  std::vector<ManifestEntry> entries;
  std::set<std::string> digests;
  std::string sums;
  std::vector<std::pair<std::string, std::string>> sum_lines;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const TeamResult& result = batch.results()[i];
    if (!digests.insert(result.checker_sha256).second || !digests.insert(result.archive_sha256).second)
      return abandon("team '" + plans[i].team.name + "' (line " + std::to_string(plans[i].team.line) +
                     "): its file is byte for byte another team's");
    entries.push_back({plans[i].team.name, plans[i].team.line, plans[i].answer, plans[i].seed,
                       plans[i].team.folder, result.checker_sha256, result.archive_sha256});
    sum_lines.push_back({plans[i].team.folder + "/checker", result.checker_sha256});
    sum_lines.push_back({plans[i].team.folder + "/checker.tar.gz", result.archive_sha256});
  }
  std::sort(sum_lines.begin(), sum_lines.end());
  for (const auto& [path, digest] : sum_lines) sums += digest + "  " + path + "\n";
  fs::remove_all(staging / ".work", error);
  if (error) return abandon("cannot remove the build trees: " + error.message());
  if (stop_signal || !write_text(staging / "SHA256SUMS", sums) ||
      !write_text(staging / "manifest.csv", manifest_csv(entries)) ||
      !write_text(staging / "manifest.json", manifest_json(entries)))
    return abandon(stop_signal ? "stopped; nothing was kept" : "cannot write the manifest (is the disk full?)");
  chmod(staging.c_str(), 0755);
  // Never over an OUT that appeared while the run went on.
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) != 0)
    return abandon("cannot move the result to " + out.string() + ": " + std::strerror(errno));
  std::printf("variants: %zu teams built and proven in %s\n", plans.size(), out.c_str());
  return 0;
}

int trace(const std::map<std::string, std::string>& options, const std::vector<std::string>& files) {
  if (!options.count("--manifest") || (files.size() == 1) == options.count("--answer")) usage();
  auto text = read_text(options.at("--manifest"));
  if (!text) return refuse(options.at("--manifest") + ": " + std::strerror(errno));
  auto manifest = parse_manifest_json(*text);
  if (auto* why = std::get_if<std::string>(&manifest)) return refuse(options.at("--manifest") + ": " + *why);
  const auto& entries = std::get<std::vector<ManifestEntry>>(manifest);

  auto report = [](const ManifestEntry& entry) {
    std::printf("%s\n", entry.team.c_str());
    return 0;
  };
  if (options.count("--answer")) {
    for (const ManifestEntry& entry : entries)
      if (entry.answer == options.at("--answer")) return report(entry);
    return refuse("the answer belongs to no team of this manifest");
  }
  const std::string& path = files.front();
  auto bytes = frames::read_file(path);
  if (auto* why = std::get_if<std::string>(&bytes)) return refuse(path + ": " + *why);
  std::vector<std::uint8_t>& data = std::get<0>(bytes);
  std::string digest = sha256_hex(data);
  for (const ManifestEntry& entry : entries)
    if (entry.checker_sha256 == digest) return report(entry);
  // A copy stripped again or otherwise changed: what it accepts tells.
  auto solved = solver::solve(std::move(data));
  if (auto* why = std::get_if<std::string>(&solved)) return refuse(path + ": " + *why);
  for (const ManifestEntry& entry : entries)
    if (entry.answer == std::get<solver::Solution>(solved).answer) return report(entry);
  return refuse(path + ": the file belongs to no team of this manifest");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  std::string verb = argv[1];
  if (verb == "new-key") {
    if (argc != 3) usage();
    std::string why = write_new_key(argv[2]);
    return why.empty() ? 0 : refuse(why);
  }
  std::map<std::string, std::string> options;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--")) {
      if (i + 1 >= argc || options.count(arg)) usage();
      options[arg] = argv[++i];
    } else {
      files.push_back(arg);
    }
  }
  if (verb == "build" && files.empty()) return build(options);
  if (verb == "trace") return trace(options, files);
  usage();
}
