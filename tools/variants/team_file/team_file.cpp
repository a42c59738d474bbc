#include "variants/team_file/team_file.h"

#include <utility>

#include "program/files.h"
#include "variants/records/digest.h"

namespace variants::team_file {

std::variant<Made, Failure> make(const records::TeamPlan& plan, const std::string& other,
                                 std::optional<stamping::proof::CheckerFile>& file, const Steps& steps) {
  if (auto stamped = steps.stamp(plan, file); !stamped) return Failure{Failure::stamp, stamped.error().message};
  if (!file) return Failure{Failure::stamp, "its stamp made no file"};
  if (auto proven = steps.prove(*file, plan.answer, other); !proven)
    return Failure{Failure::prove, proven.error().message};
  Made made{std::as_const(*file).bytes(), std::nullopt};
  if (steps.archive) {
    auto archive = steps.archive(made.checker);
    if (!archive) return Failure{Failure::archive, archive.error().message};
    made.archive = *std::move(archive);
  }
  return made;
}

const char* what_failed(Failure::Step step) {
  static constexpr const char* what[] = {"cannot stamp its file", "its file is not proven", "cannot archive its file"};
  return what[step];
}

Error team_failure(const records::TeamPlan& plan, const Failure& failure) {
  return Error{records::name_of(plan) + ": " + what_failed(failure.step) + ": " + failure.why};
}

Result<std::pair<std::string, std::string>> write_into(const std::filesystem::path& folder, const Made& made) {
  if (auto written = program::write_new_file((folder / package::checker_file_name).string(), made.checker, 0755);
      !written)
    return written.error();
  if (!made.archive) return std::pair{records::sha256_hex(made.checker), std::string()};
  const std::vector<std::span<const std::uint8_t>>& archived = made.archive->pieces();
  if (auto written = program::write_new_file((folder / package::archive_file_name).string(), archived, 0644); !written)
    return written.error();
  return std::pair{records::sha256_hex(made.checker), records::sha256_hex(archived)};
}

}  // namespace variants::team_file
