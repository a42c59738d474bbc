// variants build's own run (build_teams, which the verb calls) with steps
// that misbehave on purpose: two teams given the same answer or the same
// file are refused and nothing is kept; a stop signal ends a long run after
// the team in hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "program/files.h"
#include "program/program.h"
#include "support/scratch_folder.h"
#include "variants/batch/build.h"
#include "variants/batch/staging.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The test's scratch folder, and OUT inside it.
struct Scratch {
  support::ScratchFolder folder;
  fs::path out = folder / "out";

  // Neither OUT nor a working folder beside it.
  bool nothing_kept() const {
    if (fs::exists(out)) return false;
    for (const auto& entry : fs::directory_iterator(folder.path()))
      if (entry.path().filename().string().rfind(".out.tmp-", 0) == 0) return false;
    return true;
  }
};

std::vector<variants::inputs::Team> teams(std::size_t count) {
  std::vector<variants::inputs::Team> list;
  for (std::size_t line = 1; line <= count; ++line)
    list.push_back({"Team " + std::to_string(line), line, std::to_string(line) + "-team"});
  return list;
}

// Steps that make each team a distinct small file from its answer and
// prove it at once: what a real build does, without a checker.
variants::batch::BuildSteps plain_steps() {
  variants::batch::BuildSteps steps;
  steps.derive = [](const variants::inputs::Team& team, variants::inputs::DerivationKey&) {
    return variants::records::TeamPlan{team, "answer of " + team.name, team.line};
  };
  steps.team.stamp = [](const variants::records::TeamPlan& plan, std::optional<stamping::proof::CheckerFile>& file) {
    return stamping::proof::CheckerFile::hold(file, program::as_bytes(plan.answer));
  };
  steps.team.prove = [](const stamping::proof::CheckerFile&, const std::string&,
                        const std::string&) -> program::Result<program::Done> { return program::Done{}; };
  steps.team.archive = [](std::span<const std::uint8_t> bytes) -> program::Result<package::Archive> {
    return package::Archive::of(Bytes(bytes.begin(), bytes.end()));
  };
  return steps;
}

variants::batch::BuildRequest request(const Scratch& scratch, std::size_t count, unsigned jobs) {
  return {teams(count), "key", scratch.out.string(), jobs, false};
}

TEST(Build, PlainStepsMakeOutWithItsRecords) {
  Scratch scratch;
  auto built = variants::batch::build_teams(request(scratch, 3, 2), plain_steps());
  ASSERT_TRUE(built.ok()) << built.error().message;
  EXPECT_EQ(built->teams, 3u);
  EXPECT_EQ(built->out, scratch.out);
  for (const char* file : {"SHA256SUMS", "manifest.csv", "manifest.json", "3-team/checker", "3-team/checker.tar.gz"})
    EXPECT_TRUE(fs::is_regular_file(scratch.out / file)) << file;
}

// Each fault gives team 3 what another team already has.
TEST(Build, TwoTeamsWithTheSameAnswerOrFileAreRefusedAndNothingIsKept) {
  struct Case {
    const char* name;
    std::function<void(variants::batch::BuildSteps&)> fault;
    std::string refusal;
  };
  const Case cases[] = {
      {"the same answer",
       [](variants::batch::BuildSteps& steps) {
         steps.derive = [](const variants::inputs::Team& team, variants::inputs::DerivationKey&) {
           std::string name = team.line == 3 ? "Team 2" : team.name;
           return variants::records::TeamPlan{team, "answer of " + name, team.line};
         };
       },
       "the teams on lines 2 and 3 would get the same answer; give the pattern more '?' positions"},
      {"the same file",
       [](variants::batch::BuildSteps& steps) {
         steps.team.stamp = [](const variants::records::TeamPlan& plan,
                               std::optional<stamping::proof::CheckerFile>& file) {
           std::string name = plan.team.line == 3 ? "Team 1" : plan.team.name;
           return stamping::proof::CheckerFile::hold(file, program::as_bytes(name));
         };
       },
       "team 'Team 3' (line 3): its file is byte for byte that of team 'Team 1' (line 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    variants::batch::BuildSteps steps = plain_steps();
    c.fault(steps);
    auto built = variants::batch::build_teams(request(scratch, 4, 2), steps);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message, c.refusal);
    EXPECT_TRUE(scratch.nothing_kept());
  }
}

// What comes at OUT while the run works is never replaced, an empty folder
// no more than a file: the run refuses, and what came stays as it was.
TEST(Build, WhatIsMadeAtOutDuringTheRunIsKept) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"an empty folder", [](const fs::path& out) { fs::create_directory(out); }},
      {"a file", [](const fs::path& out) { std::fclose(std::fopen(out.c_str(), "w")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    variants::batch::BuildSteps steps = plain_steps();
    steps.team.prove = [&](const stamping::proof::CheckerFile&, const std::string& answer,
                           const std::string&) -> program::Result<program::Done> {
      if (answer.find("Team 2") != std::string::npos) c.make(scratch.out);
      return program::Done{};
    };
    auto built = variants::batch::build_teams(request(scratch, 3, 1), steps);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message, "cannot move the result to " + scratch.out.string() + ": File exists");
    EXPECT_TRUE(fs::exists(scratch.out) && fs::is_empty(scratch.out));
    fs::remove(scratch.out);
    EXPECT_TRUE(scratch.nothing_kept());
  }
}

// Memory that runs out in a worker thread is that team's one-line failure,
// not std::terminate ending the process.
TEST(Build, RunningOutOfMemoryInAWorkerIsOneLineAndNothingIsKept) {
  Scratch scratch;
  variants::batch::BuildSteps steps = plain_steps();
  steps.team.stamp = [](const variants::records::TeamPlan& plan, std::optional<stamping::proof::CheckerFile>& file) {
    if (plan.team.line == 3) throw std::bad_alloc();
    return stamping::proof::CheckerFile::hold(file, program::as_bytes(plan.answer));
  };
  auto built = variants::batch::build_teams(request(scratch, 4, 2), steps);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message, "team 'Team 3' (line 3): out of memory while making its file");
  EXPECT_TRUE(scratch.nothing_kept());
}

// A long list on one job, stopped by a real signal during the third team's
// proof: the run refuses at once, having proven only that team, and keeps
// nothing.  The signal is raised in the worker that proves, so it is noted
// before the proof returns; were it ignored, every team would be proven.
TEST(BuildDeathTest, AStopSignalEndsTheRunAfterTheTeamInHand) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::size_t count = 1000;
  constexpr int stop_at = 3;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Scratch scratch;
    auto run = [&] {
      std::atomic<int> proofs{0};
      variants::batch::BuildSteps steps = plain_steps();
      steps.team.prove = [&](const stamping::proof::CheckerFile&, const std::string&,
                             const std::string&) -> program::Result<program::Done> {
        if (++proofs == stop_at) raise(signal);
        return program::Done{};
      };
      auto built = variants::batch::build_teams(request(scratch, count, 1), steps);
      std::fprintf(stderr, "%d proofs; %s\n", proofs.load(), built ? "built" : built.error().message.c_str());
      std::fflush(stderr);
      std::_Exit(program::stop_signal() ? program::killed_by(program::stop_signal()) : 0);
    };
    std::string expected =
        std::to_string(stop_at) + " proofs; stopped by " + strsignal(signal) + "; nothing was kept\n";
    EXPECT_EXIT(run(), testing::ExitedWithCode(program::killed_by(signal)), expected);
    EXPECT_TRUE(scratch.nothing_kept());
  }
}

}  // namespace
