// The folder a test works in.
#pragma once

#include <filesystem>
#include <string>

namespace support {

// A fresh empty folder of the running test's own, in the folder the test runs
// in (CTest's: the build tree): PROGRAM.SUITE.TEST.scratch, named by the test
// alone, so that a death test's child, which runs the test again from the
// start, finds the same one; or PROGRAM.SUITE.PID.scratch when made while no
// test runs (in SetUpTestSuite).  It goes when the test (or the suite)
// passed, and is kept for a look when it failed.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  std::string string() const { return path_.string(); }

  // Empties it, for the next case of a table.
  void renew() const;

 private:
  std::filesystem::path path_;
};

}  // namespace support
