// The verdict rule as data: its twelve constants, how they are drawn, its
// operations and its value over a body.  The generator draws the rule from
// here; the solver and the tests read it back into the same shape.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/answer_layout.h"
#include "model/dwarf_encoding.h"

namespace model {

// Group g (0-based, in the order written) reads one staging register:
// r15 (W4), r14 (W3), r13 (W2), r12 (W1).
constexpr unsigned group_register(std::size_t group) { return model::dwarf::reg_r15 - group; }
constexpr std::size_t group_word(std::size_t group) { return word_count - 1 - group; }

struct Rule {
  std::array<std::uint64_t, word_count> x{}, y{}, z{};  // indexed by group
  bool operator==(const Rule&) const = default;
};
// X, Y and Z: the constants of each group.
inline constexpr std::size_t constants_per_group = 3;

// T = X xor Y xor (Z + V), all modulo 2^64.
constexpr std::uint64_t term(const Rule& rule, std::size_t group, std::uint64_t value) {
  return rule.x[group] ^ rule.y[group] ^ (rule.z[group] + value);
}

constexpr std::uint64_t sum(const Rule& rule, const Words& words) {
  std::uint64_t s = 0;
  for (std::size_t g = 0; g < word_count; ++g) s += term(rule, g, words[group_word(g)]);
  return s;
}

// The value of the group's word that makes its term equal to target.
constexpr std::uint64_t word_for_term(const Rule& rule, std::size_t group, std::uint64_t target) {
  return (rule.x[group] ^ rule.y[group] ^ target) - rule.z[group];
}

// splitmix64: small, well mixed and the same everywhere.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// Every constant has its top bit set, so its ULEB128 form is always ten
// bytes and the rule's block always the same length: two checkers of one
// build configuration then differ only in their gate bytes and constants.
inline constexpr std::uint64_t constant_top_bit = std::uint64_t(1) << 63;
inline constexpr std::size_t constant_uleb128_size = 10;
// The block of the rule: per group three constu with their operands, a breg
// with its one-byte offset, plus and two xor; then three plus.
inline constexpr std::size_t operations_per_group = 7;
inline constexpr std::size_t rule_block_size =
    word_count * (3 * (1 + constant_uleb128_size) + 2 + 3) + (word_count - 1);

// X and Y come from the seed alone; each Z then makes its term zero for the
// given body, so the answer is accepted and no body word is stored whole.
// A group whose Z would fall below 2^63 is drawn again from the same stream.
inline Rule draw_rule(std::uint64_t seed, const Words& words) {
  SplitMix64 random{seed};
  Rule rule;
  for (std::size_t g = 0; g < word_count; ++g) {
    do {
      rule.x[g] = random.next() | constant_top_bit;
      rule.y[g] = random.next() | constant_top_bit;
      rule.z[g] = (rule.x[g] ^ rule.y[g]) - words[group_word(g)];
    } while (!(rule.z[g] & constant_top_bit));
  }
  return rule;
}

// One operation of the expression, as a reader such as libdw hands it back:
// the opcode and its first operand.
struct Op {
  std::uint8_t atom;
  std::uint64_t number;
  bool operator==(const Op&) const = default;
};

// The 31 operations, in order: per group constu X, constu Y, constu Z,
// breg<R> 0, plus, xor, xor; then plus three times.
inline std::vector<Op> operations(const Rule& rule) {
  std::vector<Op> ops;
  for (std::size_t g = 0; g < word_count; ++g) {
    ops.push_back({model::dwarf::DW_OP_constu, rule.x[g]});
    ops.push_back({model::dwarf::DW_OP_constu, rule.y[g]});
    ops.push_back({model::dwarf::DW_OP_constu, rule.z[g]});
    ops.push_back({model::dwarf::breg(group_register(g)), 0});
    ops.push_back({model::dwarf::DW_OP_plus, 0});
    ops.push_back({model::dwarf::DW_OP_xor, 0});
    ops.push_back({model::dwarf::DW_OP_xor, 0});
  }
  for (std::size_t i = 1; i < word_count; ++i) ops.push_back({model::dwarf::DW_OP_plus, 0});
  return ops;
}

// The reverse of operations(): the rule whose operations these are exactly.
inline std::optional<Rule> rule_from_operations(const std::vector<Op>& ops) {
  Rule rule;
  if (ops.size() != operations_per_group * word_count + word_count - 1) return std::nullopt;
  for (std::size_t g = 0; g < word_count; ++g) {
    rule.x[g] = ops[operations_per_group * g].number;
    rule.y[g] = ops[operations_per_group * g + 1].number;
    rule.z[g] = ops[operations_per_group * g + 2].number;
  }
  if (operations(rule) != ops) return std::nullopt;
  return rule;
}

// A printable body other than `avoid` whose four terms cancel: three words
// drawn from the seed, the fourth solved.  Deterministic for a seed.
inline Words cancelling_body(const Rule& rule, const Words& avoid, std::uint64_t seed) {
  SplitMix64 random{seed};
  auto printable_word = [&] {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word |= std::uint64_t(0x21 + random.next() % 94) << (8 * i);
    return word;
  };
  for (;;) {
    Words words{};
    for (std::size_t g = 1; g < word_count; ++g) words[group_word(g)] = printable_word();
    std::uint64_t others = 0;
    for (std::size_t g = 1; g < word_count; ++g) others += term(rule, g, words[group_word(g)]);
    words[group_word(0)] = word_for_term(rule, 0, 0 - others);
    if (all_body_bytes(words[group_word(0)]) && words != avoid) return words;
  }
}

}  // namespace model
