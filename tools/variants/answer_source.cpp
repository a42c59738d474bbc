#include "variants/answer_source.h"

#include <cstdlib>

#include "program/files.h"

namespace variants {
namespace {

using program::Error;

// Longer than any answer, short enough that a wrong file is refused at once.
constexpr std::size_t answer_file_limit = 4096;

}  // namespace

int answer_sources_given(const program::ParsedOptions& options) {
  return options.has("--answer") + options.has("--answer-env") + options.has("--answer-file");
}

program::Result<std::string> answer_from(const program::ParsedOptions& options) {
  if (options.has("--answer")) return options.at("--answer");
  if (options.has("--answer-env")) {
    const std::string& name = options.at("--answer-env");
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (!value) return Error{"the variable " + name + " is not set"};
    if (!*value) return Error{"the variable " + name + " is empty"};
    return std::string(value);
  }
  auto text = program::read_file(options.at("--answer-file"), answer_file_limit, program::Pipes::allowed);
  if (!text) return text.error();
  std::string answer = *std::move(text);
  // As an editor or `echo` leaves it.
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  if (answer.empty()) return Error{options.at("--answer-file") + ": holds no answer"};
  return answer;
}

}  // namespace variants
