// The checker a test target examines and its answer: the build's own, whose
// paths the target compiles in as CHECKER_PATH and ANSWER_FILE_PATH, or the
// ones the CHECKER and ANSWER_FILE environment variables name.
#pragma once

#include <string>

#include "program/files.h"
#include "solver/elf_image.h"
#include "support/run_program.h"

namespace support {

inline std::string checker_path() { return setting("CHECKER", CHECKER_PATH); }

inline std::string configured_answer() { return read_file(setting("ANSWER_FILE", ANSWER_FILE_PATH)); }

// The checker parsed for reading its call frames and symbols, or why not.
inline program::Result<solver::Image> checker_image() {
  auto bytes = program::read_bytes(checker_path(), 256 << 20);
  if (!bytes) return bytes.error();
  return solver::Image::parse(*std::move(bytes));
}

}  // namespace support
