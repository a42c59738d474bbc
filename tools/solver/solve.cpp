// solve [--other | --explain] CHECKER
//
// Prints the answer a checker executable accepts (stripped or not), a second
// accepted answer, or an account of how the answer was found.
#include <cstdio>
#include <string>

#include "solver.h"

int main(int argc, char** argv) {
  std::string mode = argc == 3 ? argv[1] : "";
  if (!(argc == 2 || (argc == 3 && (mode == "--other" || mode == "--explain")))) {
    std::fprintf(stderr, "usage: solve [--other | --explain] CHECKER\n");
    return 2;
  }
  std::string path = argv[argc - 1];
  auto bytes = frames::read_file(path);
  if (auto* reason = std::get_if<std::string>(&bytes)) {
    std::fprintf(stderr, "solve: %s: %s\n", path.c_str(), reason->c_str());
    return 1;
  }
  auto result = solver::solve(std::move(std::get<0>(bytes)));
  if (auto* reason = std::get_if<std::string>(&result)) {
    std::fprintf(stderr, "solve: %s: %s\n", path.c_str(), reason->c_str());
    return 1;
  }
  const auto& solution = std::get<solver::Solution>(result);
  std::string out = mode == "--other"     ? solver::other_answer(solution) + "\n"
                    : mode == "--explain" ? solver::explain(solution)
                                          : solution.answer + "\n";
  std::fputs(out.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
