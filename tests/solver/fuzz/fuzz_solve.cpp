// libFuzzer target: the solver's reading of a file.  Any input must end in
// an answer or in one line of reason; a crash, hang or bad read is a find.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "solver/solver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = solver::solve(std::vector<std::uint8_t>(data, data + size));
  if (!result) {
    const std::string& reason = result.error().message;
    if (reason.empty() || reason.find('\n') != std::string::npos) std::abort();
  } else if (result->answer.size() != 42) {
    std::abort();
  }
  return 0;
}
