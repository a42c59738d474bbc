#include "solver/solver.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "model/answer_layout.h"
#include "model/cfi_escape.h"
#include "model/verdict_rule.h"

namespace solver {

using program::Error;
using program::Result;
namespace {

using solver::Range;

struct Disassembler {
  csh handle = 0;
  bool ok = false;
  Disassembler() {
    ok = cs_open(CS_ARCH_X86, CS_MODE_64, &handle) == CS_ERR_OK &&
         cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON) == CS_ERR_OK;
  }
  ~Disassembler() {
    if (handle) cs_close(&handle);
  }

  // Calls visit(insn) for each instruction of the range, in order.
  template <typename Visit>
  void each(std::span<const std::uint8_t> code, std::uint64_t address, Visit visit) {
    std::unique_ptr<cs_insn, void (*)(cs_insn*)> insn(cs_malloc(handle), [](cs_insn* i) { cs_free(i, 1); });
    const std::uint8_t* p = code.data();
    std::size_t size = code.size();
    while (size > 0 && cs_disasm_iter(handle, &p, &size, &address, insn.get())) visit(*insn);
  }
};

// The one entry whose rows give r12 a value rule.
Result<solver::Entry> find_raiser(const solver::Image& image) {
  // A real checker costs a few million bytes of call-frame instructions
  // read; this leaves room for far larger ones and bounds hostile files.
  std::uint64_t budget = std::uint64_t(1) << 28;
  std::vector<solver::Entry> found;
  std::size_t unreadable = 0;
  for (const solver::Entry& entry : image.entries()) {
    if (!entry.may_give_value_rule) continue;
    bool complete = false;
    for (const solver::RegisterRule& rule : image.rules_in(entry, model::dwarf::reg_r12, &complete, &budget))
      if (rule.kind == solver::RuleKind::value) {
        found.push_back(entry);
        break;
      }
    if (budget == 0 || (!complete && budget < entry.instruction_bytes + 1))
      return Error{"too much call-frame information to search"};
    unreadable += !complete;
  }
  if (found.empty() && unreadable > 0)
    return Error{"no readable call-frame entry gives r12 a value rule; " + std::to_string(unreadable) +
                 " entries hold instructions that cannot be decoded"};
  if (found.empty()) return Error{"no call-frame entry gives r12 a value rule: not a checker"};
  if (found.size() > 1)
    return Error{std::to_string(found.size()) + " call-frame entries give r12 a value rule; a checker has one"};
  return found.front();
}

// The raiser's rule as it stands at the raising call, its last instruction.
Result<std::pair<model::Rule, std::uint64_t>> rule_in_force(const solver::Image& image, Range raiser) {
  auto rule = image.rule_at(raiser.end - 1, model::dwarf::reg_r12);
  if (!rule || rule->kind != solver::RuleKind::value)
    return Error{"the r12 rule is not in force at the end of its routine"};
  auto parsed = rule->expression_ok ? model::rule_from_operations(rule->expression) : std::nullopt;
  if (!parsed) return Error{"the r12 rule is not a verdict rule: its operations differ"};
  return std::pair{*parsed, rule->row.start};
}

// The one routine that calls the raiser: the entries holding a byte
// pattern of a direct call to it, each disassembled to see that the call is
// really an instruction of the routine.
Result<Range> find_gate(const solver::Image& image, Disassembler& disassembler, Range raiser) {
  // Entries may overlap in a hostile file; bound the code disassembled.
  constexpr std::size_t scan_budget = std::size_t(64) << 20;
  std::size_t scanned = 0;
  std::set<std::uint64_t> sites;
  for (std::uint64_t site : image.direct_calls_to(raiser.start)) sites.insert(site);
  std::vector<Range> callers;
  for (const Range& entry : image.entries()) {
    auto site = sites.lower_bound(entry.start);
    if (site == sites.end() || *site >= entry.end) continue;
    auto code = image.code(entry);
    if (!code) continue;
    scanned += code->size();
    if (scanned > scan_budget) return Error{"call-frame entries cover too much code to search"};
    bool calls = false;
    disassembler.each(*code, entry.start, [&](const cs_insn& insn) {
      const cs_x86& x86 = insn.detail->x86;
      if (insn.id == X86_INS_CALL && x86.op_count == 1 && x86.operands[0].type == X86_OP_IMM &&
          static_cast<std::uint64_t>(x86.operands[0].imm) == raiser.start)
        calls = true;
    });
    if (calls) callers.push_back(entry);
  }
  if (callers.empty()) return Error{"no routine calls the routine that carries the rule"};
  if (callers.size() > 1)
    return Error{std::to_string(callers.size()) +
                 " routines call the routine that carries the rule; a checker has one"};
  return callers.front();
}

// The gate's byte comparisons: cmp byte ptr [reg + position], value.
Result<std::vector<GateByte>> read_gate(const solver::Image& image, Disassembler& disassembler, Range gate) {
  auto code = image.code(gate);
  if (!code) return Error{"the gate's code is not in the file"};
  std::vector<GateByte> bytes;
  disassembler.each(*code, gate.start, [&](const cs_insn& insn) {
    const cs_x86& x86 = insn.detail->x86;
    if (insn.id != X86_INS_CMP || x86.op_count != 2) return;
    const cs_x86_op& memory = x86.operands[0];
    const cs_x86_op& value = x86.operands[1];
    if (memory.type == X86_OP_MEM && memory.size == 1 && memory.mem.index == X86_REG_INVALID &&
        memory.mem.segment == X86_REG_INVALID && value.type == X86_OP_IMM && memory.mem.disp >= 0 &&
        memory.mem.disp < static_cast<std::int64_t>(model::answer_size))
      bytes.push_back({static_cast<std::size_t>(memory.mem.disp), static_cast<std::uint8_t>(value.imm),
                       insn.address + x86.encoding.imm_offset});
  });
  std::set<std::size_t> positions;
  for (const GateByte& byte : bytes) positions.insert(byte.position);
  std::set<std::size_t> expected;
  for (std::size_t i = 0; i < model::lead_size; ++i) expected.insert(model::lead_offset + i);
  for (std::size_t i = 0; i < model::tail_size; ++i) expected.insert(model::tail_offset + i);
  if (positions != expected || bytes.size() != expected.size())
    return Error{"the gate compares " + std::to_string(bytes.size()) +
                 " answer bytes, not the lead and tail once each"};
  for (GateByte& byte : bytes) {
    auto offset = image.file_offset({byte.immediate_address, byte.immediate_address + 1});
    if (!offset) return Error{"the gate's code is not in the file"};
    byte.immediate_offset = *offset;
  }
  return bytes;
}

std::string printable(unsigned char c) { return model::is_body_byte(c) ? std::string(1, static_cast<char>(c)) : "?"; }

std::string answer_with_body(const Solution& solution, const model::Words& words) {
  std::string answer(model::answer_size, '\0');
  for (const GateByte& byte : solution.gate) answer[byte.position] = static_cast<char>(byte.value);
  answer.replace(model::body_offset, model::body_size, model::body_of(words));
  return answer;
}

}  // namespace

Result<Solution> read_checker(std::span<const std::uint8_t> bytes) {
  auto parsed = solver::Image::parse_in_place(bytes);
  if (!parsed) return parsed.error();
  const solver::Image& image = *parsed;

  Solution solution;
  auto raiser = find_raiser(image);
  if (!raiser) return raiser.error();
  solution.raiser = *raiser;

  auto rule = rule_in_force(image, solution.raiser);
  if (!rule) return rule.error();
  std::tie(solution.rule, solution.rule_from) = *rule;

  Disassembler disassembler;
  if (!disassembler.ok) return Error{"cannot start the disassembler"};
  auto gate = find_gate(image, disassembler, solution.raiser);
  if (!gate) return gate.error();
  solution.gate_routine = *gate;
  auto gate_bytes = read_gate(image, disassembler, solution.gate_routine);
  if (!gate_bytes) return gate_bytes.error();
  solution.gate = *gate_bytes;

  model::Words words{};
  for (std::size_t g = 0; g < model::word_count; ++g)
    words[model::group_word(g)] = model::word_for_term(solution.rule, g, 0);
  solution.answer = answer_with_body(solution, words);
  return solution;
}

Result<Solution> solve(std::span<const std::uint8_t> bytes) {
  auto solution = read_checker(bytes);
  if (!solution) return solution;
  for (char c : solution->answer)
    if (!model::is_body_byte(static_cast<unsigned char>(c)))
      return Error{"the accepted answer holds a byte that cannot be typed as one token"};
  return solution;
}

Result<model::Rule> read_rule(std::span<const std::uint8_t> bytes) {
  auto parsed = solver::Image::parse_in_place(bytes);
  if (!parsed) return parsed.error();
  auto raiser = find_raiser(*parsed);
  if (!raiser) return raiser.error();
  auto rule = rule_in_force(*parsed, *raiser);
  if (!rule) return rule.error();
  return rule->first;
}

std::string other_answer(const Solution& solution) {
  model::Words words = model::words_of(std::string_view(solution.answer).substr(model::body_offset, model::body_size));
  return answer_with_body(solution, model::cancelling_body(solution.rule, words, 1));
}

std::string explain(const Solution& solution) {
  char line[256];
  std::string out;
  std::snprintf(line, sizeof line, "gate: the routine at 0x%llx compares, in this order:\n",
                static_cast<unsigned long long>(solution.gate_routine.start));
  out += line;
  for (const GateByte& byte : solution.gate) {
    std::snprintf(line, sizeof line, "  position %2zu == 0x%02x '%s'\n", byte.position, byte.value,
                  printable(byte.value).c_str());
    out += line;
  }
  std::snprintf(line, sizeof line, "rule: DW_CFA_val_expression r12 in the entry 0x%llx-0x%llx, from 0x%llx on:\n",
                static_cast<unsigned long long>(solution.raiser.start),
                static_cast<unsigned long long>(solution.raiser.end),
                static_cast<unsigned long long>(solution.rule_from));
  out += line;
  const model::Rule& r = solution.rule;
  for (std::size_t g = 0; g < model::word_count; ++g) {
    std::size_t word = model::group_word(g);
    std::size_t first = model::word_position(word);
    std::snprintf(line, sizeof line, "  T%zu = %s xor %s xor (%s + %s)   %s = W%zu = answer bytes %zu-%zu\n", g + 1,
                  model::hex64(r.x[g]).c_str(), model::hex64(r.y[g]).c_str(), model::hex64(r.z[g]).c_str(),
                  std::string(model::dwarf::register_name(model::group_register(g))).c_str(),
                  std::string(model::dwarf::register_name(model::group_register(g))).c_str(), word + 1, first,
                  first + 7);
    out += line;
  }
  out += "  S = T1 + T2 + T3 + T4 (mod 2^64); the answer is accepted when S == 0\n";
  out += "answer: " + solution.answer + "\n";
  return out;
}

}  // namespace solver
