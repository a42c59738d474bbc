#include "stamping/stamping.h"

#include <elf.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "model/answer_form.h"
#include "model/answer_layout.h"
#include "model/cfi_escape.h"
#include "model/rule_seed.h"
#include "model/verdict_rule.h"
#include "solver/solver.h"

namespace stamping {

using program::Error;
using program::Result;
namespace {

// What the strip step of a build leaves: section headers that end the file
// and no symbol table.  A copy stripped again by a tool that drops the
// section headers, or one never stripped, is not the file a build hands out.
Result<program::Done> check_stripped_layout(std::span<const std::uint8_t> bytes) {
  Elf64_Ehdr header;
  if (bytes.size() < SELFMAG || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return Error{"not an ELF file"};
  if (bytes.size() < sizeof header) return Error{"truncated: shorter than an ELF header"};
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.e_shnum == 0 || header.e_shoff == 0)
    return Error{
        "it has no section headers: a copy stripped again by another tool; stamp from the file its "
        "build's dist/ holds"};
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff > bytes.size() ||
      std::uint64_t(header.e_shnum) * sizeof(Elf64_Shdr) != bytes.size() - header.e_shoff)
    return Error{
        "its section headers do not end the file as its build's strip leaves them: a copy changed or "
        "stripped again by another tool; stamp from the file its build's dist/ holds"};
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    std::memcpy(&section, bytes.data() + header.e_shoff + i * sizeof section, sizeof section);
    if (section.sh_type == SHT_SYMTAB)
      return Error{"it is not stripped (it has a symbol table); stamp from the stripped file its build's dist/ holds"};
  }
  return program::Done{};
}

}  // namespace

std::vector<Region> BaseChecker::regions() const {
  std::vector<Region> out;
  auto [lowest, highest] = std::minmax_element(
      gate.begin(), gate.end(), [](const GatePlace& a, const GatePlace& b) { return a.offset < b.offset; });
  out.push_back({lowest->offset, highest->offset + 1 - lowest->offset});
  std::size_t first = constants.front().front(), last = constants.back().back() + model::constant_uleb128_size;
  out.push_back({first, last - first});
  std::sort(out.begin(), out.end(), [](const Region& a, const Region& b) { return a.offset < b.offset; });
  return out;
}

Result<BaseChecker> read_base_checker(std::vector<std::uint8_t> bytes) {
  auto kept = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return read_base_checker(*kept, kept);
}

Result<BaseChecker> read_base_checker(std::span<const std::uint8_t> bytes,
                                      std::shared_ptr<const std::vector<std::uint8_t>> kept) {
  if (auto stripped = check_stripped_layout(bytes); !stripped) return stripped.error();
  auto solved = solver::solve(bytes);
  if (!solved) return solved.error();
  auto placed = place_base_checker(bytes, *solved);
  if (placed) placed->kept = std::move(kept);
  return placed;
}

Result<BaseChecker> place_base_checker(std::span<const std::uint8_t> bytes, const solver::Solution& solution) {
  // The rule's bytes, encoded again from what the solver read, must stand
  // once among the raiser's own call-frame instructions.
  const std::vector<model::Piece> expression = model::expression_pieces(solution.rule);
  const std::size_t block = model::encoded(expression).size();
  if (block != model::rule_block_size)
    return Error{"its rule's block is " + std::to_string(block) + " bytes, not " +
                 std::to_string(model::rule_block_size) +
                 ": it was built before every constant took ten bytes; rebuild it from this source"};
  const std::vector<model::Piece> pieces = model::val_expression_pieces(expression);
  const std::vector<std::uint8_t> instruction = model::encoded(pieces);
  const solver::Entry& raiser = solution.raiser;
  if (raiser.instructions_size == 0 || raiser.instructions_offset > bytes.size() ||
      raiser.instructions_size > bytes.size() - raiser.instructions_offset)
    return Error{"the raiser's call-frame instructions cannot be told apart in the file"};
  auto from = bytes.begin() + static_cast<std::ptrdiff_t>(raiser.instructions_offset);
  auto to = from + static_cast<std::ptrdiff_t>(raiser.instructions_size);
  auto found = std::search(from, to, instruction.begin(), instruction.end());
  if (found == to || std::search(found + 1, to, instruction.begin(), instruction.end()) != to)
    return Error{"the rule's bytes do not stand once among its entry's instructions"};

  // Each constant lies where the generator's pieces put it in the instruction.
  BaseChecker result;
  const std::size_t instruction_offset = static_cast<std::size_t>(found - bytes.begin());
  const model::ConstantOffsets in_instruction = model::constant_offsets(pieces);
  for (std::size_t g = 0; g < model::word_count; ++g)
    for (std::size_t k = 0; k < model::constants_per_group; ++k)
      result.constants[g][k] = instruction_offset + in_instruction[g][k];
  for (const solver::GateByte& byte : solution.gate) {
    if (byte.immediate_offset >= bytes.size() || bytes[byte.immediate_offset] != byte.value)
      return Error{"the gate's immediate bytes are not where its instructions say"};
    result.gate.push_back({byte.position, static_cast<std::size_t>(byte.immediate_offset)});
  }
  result.answer = solution.answer;
  result.bytes = bytes;
  return result;
}

std::vector<std::uint8_t> stamp(const BaseChecker& base, std::string_view answer, std::uint64_t rule_seed) {
  std::vector<std::uint8_t> bytes(base.bytes.begin(), base.bytes.end());
  stamp_into(base, answer, rule_seed, bytes);
  return bytes;
}

void stamp_into(const BaseChecker& base, std::string_view answer, std::uint64_t rule_seed,
                std::span<std::uint8_t> bytes) {
  for (const GatePlace& place : base.gate) bytes[place.offset] = static_cast<std::uint8_t>(answer[place.position]);
  model::Rule rule = model::draw_rule(rule_seed, model::words_of(answer.substr(model::body_offset, model::body_size)));
  // The constants' bytes as the generator writes them for this rule.
  for (const model::Piece& piece : model::expression_pieces(rule))
    if (piece.constant)
      std::copy(
          piece.bytes.begin(), piece.bytes.end(),
          bytes.begin() + static_cast<std::ptrdiff_t>(base.constants[piece.constant->group][piece.constant->which]));
}

Result<std::uint64_t> seed_for_answer(std::string_view answer) {
  static constexpr std::string_view label = "unwound-verdict stamped rule seed";
  const std::string message = model::labelled_message(label, answer);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &size, EVP_sha256(), nullptr) != 1 ||
      size < model::seed_digest_bytes)
    return Error{"cannot derive the rule seed: libcrypto's SHA-256 is not available"};
  return model::seed_of_digest({digest, size});
}

}  // namespace stamping
