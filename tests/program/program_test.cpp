// The library every tool begins and ends with: the file reader, the file
// writers, the child runner, and every program's answer to an unknown
// option and to --help.
#include "program/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program/child.h"
#include "program/files.h"
#include "program/options.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  // Returns the path so that a call can stand as an argument. The stream is a temporary, closed at
  // the end of its statement, so the text is in the file before the path is handed out. A second
  // write to the same name truncates the first.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
  // Only forms the name and creates nothing, so it also serves for files that must be missing.
  std::string path(const std::string& name) const { return (dir / name).string(); }

  support::ScratchFolder dir;
};

// Reads in another thread, so that a reader that blocks fails the test
// rather than hanging it; the FIFO's writer end is opened to let it go.
program::Result<std::string> read_without_waiting(const std::string& path, std::size_t limit, program::Pipes pipes) {
  // std::launch::async forces a real thread; under the default policy the call might be deferred,
  // and wait_for would then never report ready. The lambda copies its arguments.
  auto pending = std::async(std::launch::async, [=] { return program::read_file(path, limit, pipes); });
  if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << path << ": the read waited";
    // Opening a FIFO for writing normally waits for a reader. O_NONBLOCK makes it fail with -1
    // instead, hence the check before close.
    int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    pending.wait();
    if (writer >= 0) close(writer);
  }
  return pending.get();
}

TEST_F(Files, WhatIsNotAFileIsRefusedAndNamed) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // A socket's path must fit in sun_path (108 bytes), which a scratch
  // folder deep in a build tree need not: it is bound from inside the
  // folder, by its name alone.
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", "socket");
  const std::filesystem::path here = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is restored before the assertion below,
  // because a failing ASSERT returns at once and would leave later tests, and the "-" case here,
  // in the scratch folder.
  std::filesystem::current_path(dir.path());
  const int bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  std::filesystem::current_path(here);
  ASSERT_EQ(bound, 0) << std::strerror(errno);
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
    // The FIFO has no writer, so a plain blocking open of it would wait; the refusal has to come
    // without that wait. The limit of 99 is one less than the 100 bytes in "long".
    auto read = read_without_waiting(file, 99, program::Pipes::refused);
    ASSERT_FALSE(read.ok()) << file;
    EXPECT_EQ(read.error().message, message);
  }
  close(listener);
  // The limit is inclusive: 100 bytes pass a limit of 100, where the same text failed a limit of
  // 99 above.
  auto exact = program::read_file(write("exact", long_text), 100);
  ASSERT_TRUE(exact.ok()) << exact.error().message;
  EXPECT_EQ(*exact, long_text);
}

TEST_F(Files, WherePipesAreAllowedAFifoAndStandardInputAreRead) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // Opening a FIFO to write waits until a reader opens it, so the writer needs its own thread. It
  // is joined before the first ASSERT, since destroying a joinable thread ends the process.
  std::thread writer([&] { std::ofstream(path("fifo")) << "from a FIFO"; });
  auto from_fifo = read_without_waiting(path("fifo"), 100, program::Pipes::allowed);
  writer.join();
  ASSERT_TRUE(from_fifo.ok()) << from_fifo.error().message;
  EXPECT_EQ(*from_fifo, "from a FIFO");

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The 11 bytes fit in the pipe's buffer, so the write returns with nobody reading yet. The :: is
  // needed because the fixture's own write hides the system call.
  ASSERT_EQ(::write(ends[1], "from a pipe", 11), 11);
  // Without this the reader would never see the end of its input.
  close(ends[1]);
  int saved = dup(STDIN_FILENO);
  dup2(ends[0], STDIN_FILENO);
  auto from_stdin = program::read_file("-", 100, program::Pipes::allowed);
  // Standard input is put back before anything is asserted, so a failure cannot leave later tests
  // reading from the pipe.
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(ends[0]);
  ASSERT_TRUE(from_stdin.ok()) << from_stdin.error().message;
  EXPECT_EQ(*from_stdin, "from a pipe");
  // /dev/zero has no end and no useful size, so the limit must be noticed while reading.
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
  // Replacing sets the mode it is given, 0755, rather than keeping the 0640 of the file already
  // there.
  auto replaced = program::replace_file(path("new"), program::as_bytes("three"), 0755);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(*program::read_file(path("new"), 100), "three");
  struct stat status;
  ASSERT_EQ(stat(path("new").c_str(), &status), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  auto over_folder = program::replace_file(dir.string(), program::as_bytes("x"), 0644);
  ASSERT_FALSE(over_folder.ok());
  EXPECT_EQ(over_folder.error().message, dir.string() + ": a directory");
}

// A write a signal cuts short goes on from the byte where it stopped, across
// pieces of every size: a reader that takes a little at a time from a pipe
// of one page interrupts the writer after each read, so that nearly every
// writev is cut short.
TEST(Writes, AShortWriteGoesOnWhereItStopped) {
  struct sigaction noted {
  }, before{};
  noted.sa_handler = [](int) {};
  sigemptyset(&noted.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &noted, &before), 0);  // no SA_RESTART: a wait is cut short
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
  std::vector<std::string> texts;
  for (std::size_t size : {1u, 3000u, 1u, 70000u, 5u, 4096u, 100000u, 2u})
    for (int copy = 0; copy < 3; ++copy) {
      std::string text;
      for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>('a' + (texts.size() * 7 + i) % 26));
      texts.push_back(text);
    }
  std::vector<std::span<const std::uint8_t>> pieces;
  std::string expected;
  for (const std::string& text : texts) {
    pieces.push_back(program::as_bytes(text));
    expected += text;
  }
  const pthread_t writer = pthread_self();
  std::string read;
  std::thread reader([&] {
    char buffer[1000];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
      read.append(buffer, static_cast<std::size_t>(n));
      pthread_kill(writer, SIGUSR1);
      usleep(100);
    }
  });
  auto written = program::write_all(ends[1], pieces);
  close(ends[1]);
  reader.join();
  close(ends[0]);
  sigaction(SIGUSR1, &before, nullptr);
  ASSERT_TRUE(written.ok()) << written.error().message;
  ASSERT_EQ(read.size(), expected.size());
  EXPECT_TRUE(read == expected) << "the bytes differ from byte "
                                << std::mismatch(read.begin(), read.end(), expected.begin()).first - read.begin();
}

// What waits on a pipe or a FIFO ends at one stop signal: body runs in a
// process of its own, which notes stop signals as the tools do and gets
// one SIGTERM once it waits.  Returns what body said, or why it did not end.
std::string said_after_one_stop(const std::function<std::string()>& body) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    program::note_stop_signals();
    if (write(report[1], "+", 1) != 1) _exit(1);
    std::string said = body();
    if (write(report[1], said.data(), said.size()) < 0) _exit(1);
    _exit(0);
  }
  close(report[1]);
  char ready = 0;
  if (read(report[0], &ready, 1) != 1) return "the process did not start";
  usleep(300000);  // in its wait by now
  kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited < 1000 && !ended; ++waited) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) usleep(10000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(report[0]);
    return "still waiting 10 s after the stop";
  }
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "ended with status " + std::to_string(status);
  return said;
}

std::string outcome(const program::Result<program::Done>& done) { return done ? "(written)" : done.error().message; }

TEST_F(Files, OneStopEndsAWaitOnAPipeOrAFifo) {
  const std::string megabyte(1 << 20, 'x');
  ASSERT_EQ(mkfifo(path("no-reader").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(path("never-read").c_str(), 0600), 0);
  const std::string stopped = "stopped by Terminated; no file was replaced";
  const struct {
    const char* name;
    std::function<std::string()> body;
    std::string said;
  } cases[] = {
      // The first writev waits at once, and is interrupted with nothing written.
      {"a pipe already full",
       [] {
         int ends[2];
         if (pipe(ends) != 0) return std::string("no pipe");
         fcntl(ends[1], F_SETFL, O_NONBLOCK);
         while (::write(ends[1], "xxxxxxxx", 8) > 0) {
         }
         fcntl(ends[1], F_SETFL, 0);
         return outcome(program::write_all(ends[1], program::as_bytes("more")));
       },
       std::strerror(EINTR)},
      // The first writev fills the pipe and returns short once interrupted.
      {"more than a pipe holds",
       [&] {
         int ends[2];
         if (pipe(ends) != 0) return std::string("no pipe");
         return outcome(program::write_all(ends[1], program::as_bytes(megabyte)));
       },
       std::strerror(EINTR)},
      {"a FIFO no one opens to read",
       [&] {
         const program::Output output{path("no-reader"), program::as_bytes("x"), 0644};
         return outcome(program::write_outputs({&output, 1}));
       },
       stopped},
      {"a FIFO whose reader never reads",
       [&] {
         int reader = open(path("never-read").c_str(), O_RDONLY | O_NONBLOCK);
         const program::Output output{path("never-read"), program::as_bytes(megabyte), 0644};
         std::string said = outcome(program::write_outputs({&output, 1}));
         close(reader);
         return said;
       },
       stopped},
  };
  for (const auto& c : cases) EXPECT_EQ(said_after_one_stop(c.body), c.said) << c.name;
}

program::Result<program::ChildRun> shell(const std::string& script, std::string_view input = {}) {
  program::ChildCommand command;
  command.path = "/bin/sh";
  command.argv = {"sh", "-c", script};
  command.input = input;
  return program::run_child(command);
}

TEST(Child, ReportsItsExitStatusAndWhatItWrote) {
  // cat stops only at the end of its input, so run_child must close the child's input after
  // sending "given".
  auto run = shell("cat; echo to-err >&2; exit 7", "given");
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->status, 7);
  EXPECT_EQ(run->signal, 0);
  EXPECT_EQ(run->out, "given");
  EXPECT_EQ(run->err, "to-err\n");
}

TEST(Child, AChildEndedByASignalReports128PlusIt) {
  // $$ is the shell's own process id, so the direct child dies of the signal instead of exiting
  // with a status.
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
  // A program that cannot be executed still counts as a completed run: the failure shows in the
  // status, not as an error result.
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->status, program::exit_not_executed);
}

// Run in a process of its own whose standard descriptors FDS are closed: the
// shell executed from an open file and a memory file given as its standard
// error then take the lowest descriptors, as may the child's input and
// output.  Returns "status|stdout|what the memory file holds", or the refusal.
std::string run_with_closed(const std::vector<int>& fds) {
  return support::said_in_a_child([&] {
    for (int fd : fds) close(fd);
    program::ChildCommand command;
    command.executable = open("/bin/sh", O_RDONLY | O_CLOEXEC);
    int err = memfd_create("err", MFD_CLOEXEC);
    command.err = err;
    command.argv = {"sh", "-c", "cat; echo to-err >&2"};
    command.input = "given";
    auto run = program::run_child(command);
    std::string said = run.ok() ? std::to_string(run->status) + "|" + run->out + "|" : run.error().message;
    char held[64];
    ssize_t n = pread(err, held, sizeof held, 0);
    if (run.ok() && n > 0) said.append(held, static_cast<std::size_t>(n));
    return said;
  });
}

TEST(Child, RunsWhateverOfOurStandardDescriptorsAreClosed) {
  for (const std::vector<int>& closed : std::vector<std::vector<int>>{{0}, {1}, {2}, {0, 1}, {0, 1, 2}}) {
    std::string names;
    for (int fd : closed) names += std::to_string(fd) + " ";
    EXPECT_EQ(run_with_closed(closed), "0|given|to-err\n") << "descriptors " << names << "closed";
  }
}

// A stream given as -1 is closed in the child, whatever ours is.
TEST(Child, AStreamGivenAsMinusOneIsClosed) {
  // Each stream in turn; the others captured, and the child says on its
  // output (on its error when its output is the one closed) whether it can
  // use the stream.
  for (int k = 0; k < 3; ++k) {
    program::ChildCommand command;
    command.path = "/bin/sh";
    const std::string to = k == 1 ? " >&2" : "";
    command.argv = {
        "sh", "-c",
        "if [ -e /proc/$$/fd/" + std::to_string(k) + " ]; then echo open" + to + "; else echo closed" + to + "; fi"};
    (k == 0 ? command.in : k == 1 ? command.out : command.err) = -1;
    auto run = program::run_child(command);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(k == 1 ? run->err : run->out, "closed\n") << "stream " << k;
  }
}

TEST(Child, OutputPastTheLimitIsDroppedAndAChildPastItsTimeIsKilled) {
  program::ChildCommand command;
  command.path = "/bin/sh";
  command.argv = {"sh", "-c", "head -c 100000 /dev/zero"};
  command.output_limit = 1000;
  auto limited = program::run_child(command);
  ASSERT_TRUE(limited.ok()) << limited.error().message;
  // The child writes 100000 bytes and 1000 are kept. Status 0 shows that the rest was still
  // drained: closing the pipe early would have broken head's writes.
  EXPECT_EQ(limited->out.size(), 1000u);
  EXPECT_EQ(limited->status, 0);

  // exec turns the shell into sleep, so the process that is killed is the sleeper itself and no
  // grandchild is left behind.
  command.argv = {"sh", "-c", "exec sleep 600"};
  command.timeout_ms = 1000;
  auto slow = program::run_child(command);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message, "it ran for more than 1 s");
}

// Seeds and counts: decimal digits only, whatever leading zeros they carry.
TEST(Numbers, AreDecimalDigitsWithinSixtyFourBits) {
  struct Case {
    const char* text;
    // Empty where the text must be refused.
    std::optional<std::uint64_t> value;
  };
  // The largest value passes even behind leading zeros, so overflow depends on the value and not
  // on the number of digits; one more than it is refused. "010" is 10, not octal 8.
  const std::vector<Case> cases{
      {"0", 0},
      {"8", 8},
      {"08", 8},
      {"010", 10},
      {"0x10", {}},
      {"18446744073709551615", UINT64_MAX},
      {"00000000018446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}},
      {"100000000000000000000", {}},
      {"", {}},
      {"-1", {}},
      {"+1", {}},
      {" 1", {}},
      {"1 ", {}},
      {"1.0", {}},
      {"12ab", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(program::parse_u64(c.text), c.value) << "'" << c.text << "'";
}

// The generator reads its seed file through the same parser: "010" is the
// seed 10, "08" the seed 8, as `variants stamp --rule-seed` reads them.
TEST_F(Files, TheGeneratorReadsTheSeedInDecimal) {
  const std::string answer = write("answer.txt", "abcd{p1ck_y0ur_0wn;b0dy:32_byt3s_l0ng1234}");
  int runs = 0;
  auto generated = [&](const std::string& seed) {
    std::string name = "seed-" + std::to_string(++runs);
    auto run = support::run(GEN_VERDICT_RULE_PATH, {answer, write(name, seed), path(name + ".inc"), path(name + ".h")});
    EXPECT_EQ(run.status, program::exit_ok) << "'" << seed << "': " << run.err;
    return support::read_file(path(name + ".inc"));
  };
  EXPECT_EQ(generated("08"), generated("8"));
  EXPECT_EQ(generated("010\n"), generated("10"));
  EXPECT_NE(generated("010"), generated("8"));
  for (const char* seed : {"0x10", "18446744073709551616", "-1", "12ab"}) {
    auto run = support::run(GEN_VERDICT_RULE_PATH, {answer, write("bad-seed", seed), path("bad.inc"), path("bad.h")});
    EXPECT_EQ(run.status, program::exit_refused) << seed;
    EXPECT_EQ(run.err, std::string("gen_verdict_rule: RULE_SEED '") + seed + "' is not an unsigned 64-bit number\n");
  }
}

// Every program and verb answers an unknown option with its usage on stderr
// and status 2, and --help with its usage on stdout and status 0.
struct Invocation {
  std::string program;  // a path
  std::vector<std::string> args;
  std::string usage;  // what its usage starts with
};

std::vector<Invocation> every_program(const std::string& option) {
  std::vector<Invocation> all = {
      {SOLVE_PATH, {option}, "usage: solve"},
      {GEN_VERDICT_RULE_PATH, {option}, "usage: gen_verdict_rule"},
      {PACK_CHECKER_PATH, {option}, "usage: pack_checker"},
  };
#ifdef VARIANTS_PATH
  all.push_back({VARIANTS_PATH, {option}, "usage: variants"});
  for (const char* verb : {"stamp", "build", "team", "trace", "submission", "manifest", "new-key"})
    all.push_back({VARIANTS_PATH, {verb, option}, std::string("usage: variants ") + verb + " "});
#endif
  return all;
}

TEST(Programs, AnUnknownOptionGetsTheUsageAndStatus2) {
  for (Invocation call : every_program("--frobnicate")) {
    call.args.push_back("1");
    auto run = support::run(call.program, call.args);
    std::string name = call.program + " " + call.args.front();
    EXPECT_EQ(run.status, program::exit_usage) << name;
    EXPECT_EQ(run.out, "") << name;
    EXPECT_NE(run.err.find(call.usage), std::string::npos) << name << ": " << run.err;
  }
}

TEST(Programs, HelpGetsTheUsageOnStandardOutputAndStatus0) {
  for (const Invocation& call : every_program("--help")) {
    auto run = support::run(call.program, call.args);
    std::string name = call.program + " " + call.args.front();
    EXPECT_EQ(run.status, program::exit_ok) << name << ": " << run.err;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(run.out.rfind(call.usage, 0), 0u) << name << ": " << run.out;
  }
}

// Each program that reads a large file, with the argument that names it:
// FILE is replaced by the file's path, DIR by its folder.
std::vector<Invocation> every_large_file_reader() {
  std::vector<Invocation> all = {
      {SOLVE_PATH, {"FILE"}, "solve: "},
      {PACK_CHECKER_PATH, {"DIR"}, "pack_checker: "},
  };
#ifdef VARIANTS_PATH
  all.push_back(
      {VARIANTS_PATH,
       {"stamp", "--answer", "abcd{p1ck_y0ur_0wn;b0dy:32_byt3s_l0ng1234}", "--from", "FILE", "--out", "DIR/o"},
       "variants: "});
#endif
  return all;
}

// Runs each reader on a sparse file of this size, named checker in a folder
// of its own, under a 100 MB address-space limit.
void run_on_a_sparse_file(std::uintmax_t size,
                          const std::function<void(const Invocation&, const program::ChildRun&)>& check) {
#ifdef SANITIZED_TOOLS
  GTEST_SKIP() << "a sanitizer's tools reserve more address space than the limit";
#endif
  support::ScratchFolder dir;
  for (Invocation call : every_large_file_reader()) {
    dir.renew();
    { std::ofstream(dir / "checker"); }
    fs::resize_file(dir / "checker", size);
    for (std::string& arg : call.args) {
      if (arg == "FILE") arg = (dir / "checker").string();
      if (arg.rfind("DIR", 0) == 0) arg = dir.string() + arg.substr(3);
    }
    std::vector<std::string> args = {"-c", "ulimit -v 100000 && exec \"$@\"", "sh", call.program};
    args.insert(args.end(), call.args.begin(), call.args.end());
    auto run = support::run("/bin/sh", args);
    check(call, run);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << call.program << ": " << run.err;
    EXPECT_FALSE(fs::exists(dir / "o")) << call.program;
  }
}

TEST(Programs, AFileOverItsLimitIsRefusedFromItsSizeBeforeItIsRead) {
  // The cast comes first because 2 << 30 does not fit in a 32-bit int. At 2 GiB, far above the
  // memory limit, reading the file whole would end in the out of memory message instead.
  run_on_a_sparse_file(std::uintmax_t{2} << 30, [](const Invocation& call, const program::ChildRun& run) {
    EXPECT_EQ(run.status, program::exit_refused) << call.program << ": " << run.err;
    EXPECT_EQ(run.err.rfind(call.usage, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("checker: longer than"), std::string::npos) << call.program << ": " << run.err;
  });
}

TEST(Programs, RunningOutOfMemoryIsOneLineAndStatus1) {
  // 100 << 20 is 104857600 bytes, just over the 100000 * 1024 = 102400000 allowed, so the contents
  // alone cannot fit in memory.
  run_on_a_sparse_file(100 << 20, [](const Invocation& call, const program::ChildRun& run) {
    EXPECT_EQ(run.status, program::exit_refused) << call.program << ": " << run.err;
    EXPECT_EQ(run.err, call.usage + "out of memory\n");
  });
}

// Every program answers --version with its name and the version project()
// gives, on stdout, and status 0, whatever follows it; a verb of variants
// answers as variants does.
TEST(Programs, VersionGetsTheNameAndTheProjectVersion) {
  std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {SOLVE_PATH, {}}, {GEN_VERDICT_RULE_PATH, {}}, {PACK_CHECKER_PATH, {}}};
#ifdef VARIANTS_PATH
  programs.push_back({VARIANTS_PATH, {}});
  for (const char* verb : {"stamp", "build", "team", "trace", "submission", "manifest", "new-key"})
    programs.push_back({VARIANTS_PATH, {verb}});
#endif
  for (const auto& [path, verb] : programs)
    for (const std::vector<std::string>& after : {std::vector<std::string>{"--version"}, {"--version", "1"}}) {
      std::vector<std::string> args = verb;
      args.insert(args.end(), after.begin(), after.end());
      std::string name = fs::path(path).filename().string();
      auto run = support::run(path, args);
      std::string called = name + (verb.empty() ? "" : " " + verb.front());
      EXPECT_EQ(run.status, program::exit_ok) << called << ": " << run.err;
      EXPECT_EQ(run.err, "") << called;
      EXPECT_EQ(run.out, name + " " PROJECT_VERSION_TEXT "\n") << called;
    }
}

TEST(Programs, ARefusalIsOneLineNamingTheProgram) {
  auto run = support::run(SOLVE_PATH, {"/no/such/checker"});
  EXPECT_EQ(run.status, program::exit_refused);
  EXPECT_EQ(run.err, "solve: /no/such/checker: No such file or directory\n");
  auto usage = support::run(SOLVE_PATH, {"--frobnicate"});
  EXPECT_EQ(usage.err.rfind("solve: unknown option --frobnicate\nusage: solve", 0), 0u) << usage.err;
}

}  // namespace
