// The checker a test target examines and its answer: the build's own, whose
// paths the target compiles in as CHECKER_PATH and ANSWER_FILE_PATH, or the
// ones the CHECKER and ANSWER_FILE environment variables name.
#pragma once

#include <string>
#include <variant>

#include "elf_image.h"
#include "run_program.h"

namespace testing_support {

inline std::string checker_path() { return setting("CHECKER", CHECKER_PATH); }

inline std::string configured_answer() { return read_file(setting("ANSWER_FILE", ANSWER_FILE_PATH)); }

// The checker parsed for reading its call frames and symbols, or why not.
inline std::variant<frames::Image, std::string> checker_image() {
  auto bytes = frames::read_file(checker_path());
  if (auto* reason = std::get_if<std::string>(&bytes)) return checker_path() + ": " + *reason;
  return frames::Image::parse(std::get<0>(std::move(bytes)));
}

}  // namespace testing_support
