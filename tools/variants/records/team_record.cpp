#include "variants/records/team_record.h"

#include <utility>

namespace variants::records {

TeamRecord record_of(TeamPlan plan) {
  std::string folder = plan.team.folder + "/";
  return {std::move(plan),
          {folder + std::string(package::checker_file_name), {}},
          {folder + std::string(package::archive_file_name), {}}};
}

std::string name_of(const TeamPlan& plan) {
  return "team '" + plan.team.name + "' (line " + std::to_string(plan.team.line) + ")";
}

}  // namespace variants::records
