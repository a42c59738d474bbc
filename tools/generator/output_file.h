// How a generator writes what it makes: the output's folder created when it
// is missing (not every build tool makes it for a custom command), then the
// file replaced whole.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "program/files.h"
#include "program/result.h"

namespace generator {

inline program::Result<program::Done> write_output(const std::string& path, const std::string& text) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code error;
  if (!parent.empty()) std::filesystem::create_directories(parent, error);
  if (error) return program::Error{parent.string() + ": cannot create the folder: " + error.message()};
  return program::replace_file(path, program::as_bytes(text), 0644);
}

}  // namespace generator
