// The verbs of variants, one function each, each parsing its own options.
#pragma once

#include <string>
#include <vector>

namespace variants {

int stamp_verb(const std::vector<std::string>& args);
int build_verb(const std::vector<std::string>& args);
int team_verb(const std::vector<std::string>& args);
int trace_verb(const std::vector<std::string>& args);
int new_key_verb(const std::vector<std::string>& args);
int submission_verb(const std::vector<std::string>& args);
int manifest_verb(const std::vector<std::string>& args);

}  // namespace variants
