#include "variants/trace/answers.h"

#include <algorithm>

#include "model/answer_layout.h"
#include "model/verdict_rule.h"

namespace variants::trace {

std::string as_the_checker_reads(std::string_view input) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t start = 0;
  while (start < input.size() && blank(input[start])) ++start;
  std::size_t end = start;
  while (end < input.size() && !blank(input[end]) && end - start < 100) ++end;
  return std::string(input.substr(start, std::min(end - start, model::answer_size)));
}

bool accepted_by(const records::TeamRecord& record, const std::string& token) {
  if (token.size() != model::answer_size || record.plan.answer.size() != model::answer_size) return false;
  for (std::size_t i = 0; i < model::lead_size; ++i)
    if (token[model::lead_offset + i] != record.plan.answer[model::lead_offset + i]) return false;
  for (std::size_t i = 0; i < model::tail_size; ++i)
    if (token[model::tail_offset + i] != record.plan.answer[model::tail_offset + i]) return false;
  auto body = [](const std::string& answer) {
    return model::words_of(std::string_view(answer).substr(model::body_offset, model::body_size));
  };
  model::Rule rule = model::draw_rule(record.plan.seed, body(record.plan.answer));
  return model::sum(rule, body(token)) == 0;
}

}  // namespace variants::trace
