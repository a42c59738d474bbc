// The library every tool begins and ends with: the file reader, the file
// writers, the child runner, and every program's answer to an unknown
// option and to --help.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "child.h"
#include "files.h"
#include "program.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

// Checks the program library by direct calls for files and children, and the built tools by
// running them and comparing exit code, stdout and stderr. The file tests share this fixture,
// which gives each of them an empty folder and deletes it afterwards. Invocation lists pair a
// tool's arguments with the usage text expected back, so one loop covers the tools and the verbs
// of variants, the latter only where VARIANTS_PATH is defined.
class Files : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side out of each other's folder. Tests
  // within one process reuse the name, so they must run one after another. Removing first clears
  // what a crashed run with the same id may have left.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("program-test-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // Runs after a failed ASSERT in the test body too.
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed when this statement ends, so the returned path
    // names a finished file.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  fs::path dir;
};

// Reads in another thread, so that a reader that blocks fails the test
// rather than hanging it; the FIFO's writer end is opened to let it go.
program::Result<std::string> read_without_waiting(const std::string& path, std::size_t limit, program::Pipes pipes) {
  // The explicit launch policy guarantees a thread; a deferred call would start only at wait or
  // get, and the timeout could not catch a blocked read.
  auto pending = std::async(std::launch::async, [=] { return program::read_file(path, limit, pipes); });
  if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << path << ": the read waited";
    // With O_NONBLOCK this open fails when the FIFO has no reader, rather than blocking the test
    // in its turn.
    int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    pending.wait();
    if (writer >= 0) close(writer);
  }
  // Hands over the result, or rethrows what the reading thread threw.
  return pending.get();
}

TEST_F(Files, WhatIsNotAFileIsRefusedAndNamed) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The temporary folder's path has to be short enough for the whole socket path and its closing
  // zero byte to fit in sun_path.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path("socket").c_str());
  // bind is what creates the socket file; nothing listens or connects, as only the file's type
  // matters.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string long_text(100, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {dir.string(), dir.string() + ": a directory, not a file"},
      {path("fifo"), path("fifo") + ": a FIFO, not a file"},
      {path("socket"), path("socket") + ": a socket, not a file"},
      {"/dev/null", "/dev/null: a device, not a file"},
      {path("missing"), path("missing") + ": No such file or directory"},
      {write("long", long_text), path("long") + ": longer than 99 bytes"},
      // Without pipes, "-" is a file of that name.
      {"-", "-: No such file or directory"},
  };
  for (const auto& [file, message] : cases) {
    // No one writes to the FIFO, so a reader that simply opened it would hang here until the
    // timeout.
    auto read = read_without_waiting(file, 99, program::Pipes::refused);
    ASSERT_FALSE(read.ok()) << file;
    EXPECT_EQ(read.error().message, message);
  }
  close(listener);
  // Shows the limit is the largest size accepted: the same 100 bytes were too long for 99.
  auto exact = program::read_file(write("exact", long_text), 100);
  ASSERT_TRUE(exact.ok()) << exact.error().message;
  EXPECT_EQ(*exact, long_text);
}

TEST_F(Files, WherePipesAreAllowedAFifoAndStandardInputAreRead) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // The open inside blocks until the read below opens the other end, so it cannot run on this
  // thread.
  std::thread writer([&] { std::ofstream(path("fifo")) << "from a FIFO"; });
  auto from_fifo = read_without_waiting(path("fifo"), 100, program::Pipes::allowed);
  // Must come before any ASSERT that may return, because a std::thread destroyed unjoined
  // terminates the process.
  writer.join();
  ASSERT_TRUE(from_fifo.ok()) << from_fifo.error().message;
  EXPECT_EQ(*from_fifo, "from a FIFO");

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "from a pipe", 11), 11);
  // Closing the only write end gives the reader an end of file after the 11 bytes.
  close(ends[1]);
  // Keeps the real standard input so that it can be restored before the assertions.
  int saved = dup(STDIN_FILENO);
  dup2(ends[0], STDIN_FILENO);
  auto from_stdin = program::read_file("-", 100, program::Pipes::allowed);
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(ends[0]);
  ASSERT_TRUE(from_stdin.ok()) << from_stdin.error().message;
  EXPECT_EQ(*from_stdin, "from a pipe");
  // An endless source: the read must stop once it has passed 1000 bytes.
  auto too_long = program::read_file("/dev/zero", 1000, program::Pipes::allowed);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message, "/dev/zero: longer than 1000 bytes");
}

TEST_F(Files, WritesTakeTheirModeAndANewFileNeverReplacesOne) {
  auto written = program::write_new_file(path("new"), program::as_bytes("one"), 0640);
  ASSERT_TRUE(written.ok()) << written.error().message;
  auto again = program::write_new_file(path("new"), program::as_bytes("two"), 0640);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, path("new") + ": File exists");
  // The same name that write_new_file has just refused is accepted here, and the mode changes from
  // 0640 to 0755.
  auto replaced = program::replace_file(path("new"), program::as_bytes("three"), 0755);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(*program::read_file(path("new"), 100), "three");
  struct stat status;
  ASSERT_EQ(stat(path("new").c_str(), &status), 0);
  // 07777 leaves out the file type that st_mode also carries.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  auto over_folder = program::replace_file(dir.string(), program::as_bytes("x"), 0644);
  ASSERT_FALSE(over_folder.ok());
  EXPECT_EQ(over_folder.error().message, dir.string() + ": a directory");
}

// The script runs as sh -c. The input is only a view, so the caller's text must live until this
// returns.
program::Result<program::ChildRun> shell(const std::string& script, std::string_view input = {}) {
  program::ChildCommand command;
  command.path = "/bin/sh";
  command.argv = {"sh", "-c", script};
  command.input = input;
  return program::run_child(command);
}

TEST(Child, ReportsItsExitStatusAndWhatItWrote) {
  // Covers both directions at once: cat echoes the input and ends only when it is closed, and
  // stderr is collected apart from stdout.
  auto run = shell("cat; echo to-err >&2; exit 7", "given");
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->status, 7);
  EXPECT_EQ(run->signal, 0);
  EXPECT_EQ(run->out, "given");
  EXPECT_EQ(run->err, "to-err\n");
}

TEST(Child, AChildEndedByASignalReports128PlusIt) {
  // The shell signals itself, so the status is 128 + 15 = 143 with no exit code of its own.
  auto run = shell("kill -TERM $$");
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->signal, SIGTERM);
  EXPECT_EQ(run->status, program::killed_by(SIGTERM));
  EXPECT_EQ(run->status, 128 + 15);
}

TEST(Child, WhatCannotBeExecutedExitsWith127) {
  program::ChildCommand command;
  command.path = "/no/such/program";
  command.argv = {"program"};
  auto run = program::run_child(command);
  // The run itself succeeds; the missing program is reported through the status, as a shell does.
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->status, program::exit_not_executed);
}

TEST(Child, OutputPastTheLimitIsDroppedAndAChildPastItsTimeIsKilled) {
  program::ChildCommand command;
  command.path = "/bin/sh";
  command.argv = {"sh", "-c", "head -c 100000 /dev/zero"};
  command.output_limit = 1000;
  auto limited = program::run_child(command);
  ASSERT_TRUE(limited.ok()) << limited.error().message;
  EXPECT_EQ(limited->out.size(), 1000u);
  // head finished normally, so the 99000 bytes over the limit were read and discarded rather than
  // refused.
  EXPECT_EQ(limited->status, 0);

  // With exec, the timeout hits sleep directly instead of a shell waiting for it.
  command.argv = {"sh", "-c", "exec sleep 600"};
  command.timeout_ms = 1000;
  auto slow = program::run_child(command);
  // A timeout is an error result, unlike death by a signal, which is a completed run.
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message, "it ran for more than 1 s");
}

// Every program and verb answers an unknown option with its usage on stderr
// and status 2, and --help with its usage on stdout and status 0.
struct Invocation {
  std::string program;  // a path
  std::vector<std::string> args;
  std::string usage;     // what its usage starts with
};

std::vector<Invocation> every_program(const std::string& option) {
  std::vector<Invocation> all = {
      {SOLVE_PATH, {option}, "usage: solve"},
      {GEN_VERDICT_RULE_PATH, {option}, "usage: gen_verdict_rule"},
      {PACK_CHECKER_PATH, {option}, "usage: pack_checker"},
  };
#ifdef VARIANTS_PATH
  all.push_back({VARIANTS_PATH, {option}, "usage: variants"});
  // Each verb has a usage of its own; the space after its name stops a longer word from matching.
  for (const char* verb : {"stamp", "build", "trace", "new-key"})
    all.push_back({VARIANTS_PATH, {verb, option}, std::string("usage: variants ") + verb + " "});
#endif
  return all;
}

TEST(Programs, AnUnknownOptionGetsTheUsageAndStatus2) {
  // Taken by copy because an argument is appended; the list's own entries stay as built.
  for (Invocation call : every_program("--frobnicate")) {
    call.args.push_back("1");
    auto run = testing_support::run(call.program, call.args);
    // For a verb's entry the first argument is the verb, so the failure message tells which one it
    // was.
    std::string name = call.program + " " + call.args.front();
    EXPECT_EQ(run.exit_code, program::exit_usage) << name;
    EXPECT_EQ(run.out, "") << name;
    EXPECT_NE(run.err.find(call.usage), std::string::npos) << name << ": " << run.err;
  }
}

TEST(Programs, HelpGetsTheUsageOnStandardOutputAndStatus0) {
  for (const Invocation& call : every_program("--help")) {
    auto run = testing_support::run(call.program, call.args);
    std::string name = call.program + " " + call.args.front();
    EXPECT_EQ(run.exit_code, program::exit_ok) << name << ": " << run.err;
    EXPECT_EQ(run.err, "") << name;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(run.out.rfind(call.usage, 0), 0u) << name << ": " << run.out;
  }
}

// Every program answers --version with its name and the version project()
// gives, on stdout, and status 0, whatever follows it.
TEST(Programs, VersionGetsTheNameAndTheProjectVersion) {
  std::vector<std::pair<std::string, std::string>> programs = {
      {SOLVE_PATH, "solve"}, {GEN_VERDICT_RULE_PATH, "gen_verdict_rule"}, {PACK_CHECKER_PATH, "pack_checker"}};
#ifdef VARIANTS_PATH
  // The array of tools grows only in builds that have variants.
  programs.push_back({VARIANTS_PATH, "variants"});
#endif
  for (const auto& [path, name] : programs)
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"--version", "1"}}) {
      auto run = testing_support::run(path, args);
      EXPECT_EQ(run.exit_code, program::exit_ok) << name << ": " << run.err;
      EXPECT_EQ(run.err, "") << name;
      // Comparing the whole output also rules out any extra line.
      EXPECT_EQ(run.out, name + " " PROJECT_VERSION_TEXT "\n") << name;
    }
}

TEST(Programs, ARefusalIsOneLineNamingTheProgram) {
  auto run = testing_support::run(SOLVE_PATH, {"/no/such/checker"});
  EXPECT_EQ(run.exit_code, program::exit_refused);
  // The reason is the system's own text for a missing file, after the tool's name and the path.
  EXPECT_EQ(run.err, "solve: /no/such/checker: No such file or directory\n");
  auto usage = testing_support::run(SOLVE_PATH, {"--frobnicate"});
  EXPECT_EQ(usage.err.rfind("solve: unknown option --frobnicate\nusage: solve", 0), 0u) << usage.err;
}

}  // namespace
