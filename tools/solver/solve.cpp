// solve [--other | --explain] CHECKER
//
// Prints the flag of a checker executable (stripped or not): the one input it
// accepts in which every term of the rule is zero by itself.  --other prints
// an input the checker also accepts that is not the flag (terms that cancel);
// --explain, how the flag was found.
#include <cstdio>
#include <string>

#include "solver.h"

int main(int argc, char** argv) {
  std::string mode = argc == 3 ? argv[1] : "";
  // A lone argument that looks like an option is a mistyped one, not a file.
  bool lone_option = argc == 2 && std::string(argv[1]).rfind("--", 0) == 0;
  if (lone_option || !(argc == 2 || (argc == 3 && (mode == "--other" || mode == "--explain")))) {
    std::fputs("usage: solve [--other | --explain] CHECKER\n"
               "  (none)     the flag: the accepted input whose every term of the rule is zero\n"
               "  --other    an accepted input that is not the flag: its terms cancel\n"
               "  --explain  how the flag was read from the file\n",
               stderr);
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
