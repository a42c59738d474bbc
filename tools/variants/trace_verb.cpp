// variants trace: which team a leaked file or a submitted answer belongs to.
#include <cstdio>
#include <cstring>

#include "answer_layout.h"
#include "archive.h"
#include "batch.h"
#include "command_line.h"
#include "files.h"
#include "manifest.h"
#include "solver.h"
#include "verbs.h"
#include "verdict_rule.h"

namespace variants {
namespace {

constexpr std::size_t manifest_limit = 256 << 20;
constexpr std::size_t checker_limit = 256 << 20;

int report(const ManifestEntry& entry) {
  std::printf("%s\n", entry.team.c_str());
  return std::fflush(stdout) == 0 ? exit_ok : exit_refused;
}

// The token the checker would read: leading white space skipped, up to the
// next white space, at most 100 bytes, of which the first 42 count.
std::string as_the_checker_reads(std::string_view input) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t start = 0;
  while (start < input.size() && blank(input[start])) ++start;
  std::size_t end = start;
  while (end < input.size() && !blank(input[end]) && end - start < 100) ++end;
  return std::string(input.substr(start, std::min(end - start, verdict::answer_size)));
}

// Whether the file made for this entry accepts the token: its gate bytes
// are the answer's, and its rule sums to zero over the token's body.
bool accepted_by(const ManifestEntry& entry, const std::string& token) {
  if (token.size() != verdict::answer_size || entry.answer.size() != verdict::answer_size) return false;
  for (std::size_t i = 0; i < verdict::lead_size; ++i)
    if (token[verdict::lead_offset + i] != entry.answer[verdict::lead_offset + i]) return false;
  for (std::size_t i = 0; i < verdict::tail_size; ++i)
    if (token[verdict::tail_offset + i] != entry.answer[verdict::tail_offset + i]) return false;
  auto body = [](const std::string& answer) {
    return verdict::words_of(std::string_view(answer).substr(verdict::body_offset, verdict::body_size));
  };
  verdict::Rule rule = verdict::draw_rule(entry.rule_seed, body(entry.answer));
  return verdict::sum(rule, body(token)) == 0;
}

int trace_answer(const std::vector<ManifestEntry>& entries, const std::string& input) {
  std::string token = as_the_checker_reads(input);
  for (const ManifestEntry& entry : entries)
    if (entry.answer == token) return report(entry);
  for (const ManifestEntry& entry : entries)
    if (accepted_by(entry, token)) {
      std::fprintf(stderr,
                   "variants: the file of team '%s' (line %zu) accepts this input, but it is not that team's "
                   "flag: an input built from its file, not the flag\n",
                   entry.team.c_str(), entry.line);
      return exit_accepted_not_flag;
    }
  return refuse("the answer belongs to no team of this manifest");
}

int trace_file(const std::vector<ManifestEntry>& entries, const std::string& path) {
  auto read = program::read_file(path, checker_limit);
  if (!read) return refuse(read.error().message);
  std::string data = *std::move(read);
  std::string digest = sha256_hex(program::as_bytes(data));
  for (const ManifestEntry& entry : entries)
    if (entry.checker_sha256 == digest || entry.archive_sha256 == digest) return report(entry);
  if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b) {
    auto inner = package::checker_in_archive(program::as_bytes(data), checker_limit);
    if (!inner) return refuse(path + ": " + inner.error().message);
    data.assign(inner->begin(), inner->end());
  }
  // A copy stripped again or otherwise changed: what it accepts tells.
  auto solved = solver::solve(std::vector<std::uint8_t>(data.begin(), data.end()));
  if (!solved) return refuse(path + ": " + solved.error().message);
  for (const ManifestEntry& entry : entries)
    if (entry.answer == solved->answer) return report(entry);
  return refuse(path + ": the file belongs to no team of this manifest");
}

}  // namespace

int trace_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(args, {{"--manifest"}, {"--answer"}});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (!options.has("--manifest")) return usage("trace needs --manifest");
  if ((options.positional.size() == 1) == options.has("--answer") || options.positional.size() > 1)
    return usage("trace takes one FILE or --answer TEXT");
  auto text = program::read_file(options.at("--manifest"), manifest_limit);
  if (!text) return refuse(text.error().message);
  auto manifest = parse_manifest_json(*text);
  if (!manifest) return refuse(options.at("--manifest") + ": " + manifest.error().message);
  const std::vector<ManifestEntry>& entries = *manifest;
  if (options.has("--answer")) return trace_answer(entries, options.at("--answer"));
  return trace_file(entries, options.positional.front());
}

}  // namespace variants
