#include "variants/inputs/pattern.h"

#include <openssl/crypto.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "model/answer_form.h"
#include "model/answer_layout.h"
#include "variants/inputs/key.h"

namespace variants::inputs {

using program::Error;
using program::Result;
namespace {

// The label of the answer's derivation under the key; the seed's has
// another (key.cpp), so an answer stream and a seed never share an HMAC input.
constexpr std::string_view answer_label = "unwound-verdict team answer";

// An endless stream of HMAC bytes for one team's answer, block by block.
class AnswerStream {
 public:
  AnswerStream(DerivationKey& key, std::string_view name) : key_(key), name_(name) {}
  unsigned char next() {
    if (used_ == block_.size()) {
      // The block's counter, most significant byte first, then the name.
      std::string text;
      for (int shift = 24; shift >= 0; shift -= 8) text.push_back(static_cast<char>(counter_ >> shift));
      text.append(name_);
      block_ = derive(key_, answer_label, text);
      ++counter_;
      used_ = 0;
    }
    return static_cast<unsigned char>(block_[used_++]);
  }
  ~AnswerStream() { OPENSSL_cleanse(block_.data(), block_.size()); }

 private:
  DerivationKey& key_;
  std::string_view name_;
  std::string block_;
  std::size_t used_ = 0;
  std::uint32_t counter_ = 0;
};

// A symbol of the alphabet, uniform: bytes at or past the largest multiple of
// its size are drawn again.
char draw(AnswerStream& stream, std::string_view alphabet) {
  const unsigned limit = 256 - 256 % alphabet.size();
  for (;;) {
    unsigned char byte = stream.next();
    if (byte < limit) return alphabet[byte % alphabet.size()];
  }
}

}  // namespace

double AnswerPattern::bits() const {
  return body_positions.size() * std::log2(double(body_alphabet.size())) +
         tail_positions.size() * std::log2(double(tail_alphabet.size()));
}

Result<AnswerPattern> parse_pattern(std::string_view text) {
  AnswerPattern result{std::string(text), {}, {}};
  std::string filled(text);
  for (std::size_t i = 0; i < filled.size() && i < model::answer_size; ++i) {
    if (filled[i] != '?') continue;
    if (i < model::body_offset)
      return Error{"PATTERN position " + std::to_string(i) +
                   " holds '?': the lead is the event's prefix and has no per-team positions"};
    if (i < model::tail_offset) {
      result.body_positions.push_back(i);
    } else if (i + 1 < model::answer_size) {
      result.tail_positions.push_back(i);
    } else {
      return Error{"PATTERN position " + std::to_string(i) + " holds '?', expected '}'"};
    }
    filled[i] = '0';
  }
  if (auto form = model::check_answer_form(filled); !form) return Error{"PATTERN " + form.error().message};
  if (result.bits() < minimum_pattern_bits) {
    char bits[32];
    std::snprintf(bits, sizeof bits, "%.1f", result.bits());
    return Error{"PATTERN has " + std::to_string(result.body_positions.size() + result.tail_positions.size()) +
                 " per-team positions, " + bits + " bits; at least 48 are needed (9 '?' in the body give 53)"};
  }
  return result;
}

std::string answer_for(const AnswerPattern& answer_pattern, DerivationKey& key, std::string_view name) {
  AnswerStream stream(key, name);
  std::string answer = answer_pattern.text;
  for (std::size_t position : answer_pattern.body_positions) answer[position] = draw(stream, body_alphabet);
  for (std::size_t position : answer_pattern.tail_positions) answer[position] = draw(stream, tail_alphabet);
  return answer;
}

}  // namespace variants::inputs
