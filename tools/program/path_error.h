// The one form of a failed call on a file: "PATH: the system's reason".
#pragma once

#include <cstring>
#include <string>

#include "program/result.h"

namespace program {

inline Error path_error(const std::string& path, int error) { return Error{path + ": " + std::strerror(error)}; }

}  // namespace program
