#include "variants/trace/answers.h"

#include <algorithm>

#include "model/answer_layout.h"
#include "model/verdict_rule.h"

namespace variants::trace {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string as_the_checker_reads(std::string_view input) {
  std::size_t start = 0;
  while (start < input.size() && blank(input[start])) ++start;
  std::size_t end = start;
  while (end < input.size() && !blank(input[end]) && end - start < 100) ++end;
  return std::string(input.substr(start, std::min(end - start, model::answer_size)));
}

std::string_view trimmed(std::string_view input) {
  while (!input.empty() && blank(input.front())) input.remove_prefix(1);
  while (!input.empty() && blank(input.back())) input.remove_suffix(1);
  return input;
}

bool same_gate(std::string_view answer, std::string_view token) {
  if (token.size() != model::answer_size || answer.size() != model::answer_size) return false;
  for (std::size_t i = 0; i < model::lead_size; ++i)
    if (token[model::lead_offset + i] != answer[model::lead_offset + i]) return false;
  for (std::size_t i = 0; i < model::tail_size; ++i)
    if (token[model::tail_offset + i] != answer[model::tail_offset + i]) return false;
  return true;
}

bool accepted_by(const records::TeamPlan& plan, const std::string& token) {
  if (!same_gate(plan.answer, token)) return false;
  auto body = [](const std::string& answer) {
    return model::words_of(std::string_view(answer).substr(model::body_offset, model::body_size));
  };
  model::Rule rule = model::draw_rule(plan.seed, body(plan.answer));
  return model::sum(rule, body(token)) == 0;
}

}  // namespace variants::trace
