#include "support/scratch_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace support {
namespace {

namespace fs = std::filesystem;

// Whether the running test, or the suite being set up or torn down, failed.
bool running_test_failed() {
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (unit->current_test_info()) return ::testing::Test::HasFailure();
  const auto* suite = unit->current_test_suite();
  return suite && suite->Failed();
}

std::string running_test_name() {
  const auto* unit = ::testing::UnitTest::GetInstance();
  std::string name;
  if (const auto* test = unit->current_test_info())
    name = std::string(test->test_suite_name()) + "." + test->name();
  else if (const auto* suite = unit->current_test_suite())
    // CTest runs each test of the suite in a process of its own, side by side.
    name = std::string(suite->name()) + "." + std::to_string(getpid());
  else
    throw std::logic_error("a scratch folder is made by a test or a test suite");
  // A parameterised test's name holds '/'.
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

}  // namespace

ScratchFolder::ScratchFolder()
    : path_(fs::current_path() /
            (std::string(program_invocation_short_name) + "." + running_test_name() + ".scratch")) {
  renew();
}

ScratchFolder::~ScratchFolder() {
  if (running_test_failed()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void ScratchFolder::renew() const {
  fs::remove_all(path_);
  fs::create_directories(path_);
}

}  // namespace support
