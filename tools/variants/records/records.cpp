#include "variants/records/records.h"

#include <algorithm>
#include <utility>

#include "program/files.h"
#include "variants/records/manifest.h"

namespace variants::records {

std::string sha256_sums(const std::vector<TeamRecord>& records) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const TeamRecord& record : records)
    for (const TeamFile* file : {&record.checker, &record.archive}) lines.push_back({file->path, file->sha256});
  std::sort(lines.begin(), lines.end());
  std::string sums;
  for (const auto& [path, digest] : lines) sums += digest + "  " + path + "\n";
  return sums;
}

program::Result<program::Done> write_records(const std::filesystem::path& folder,
                                             const std::vector<TeamRecord>& records) {
  const std::pair<const char*, std::string> texts[] = {
      {"SHA256SUMS", sha256_sums(records)},
      {"manifest.csv", manifest_csv(records)},
      {"manifest.json", manifest_json(records)},
  };
  for (const auto& [name, text] : texts)
    if (auto written = program::write_new_file((folder / name).string(), program::as_bytes(text), 0600); !written)
      return written;
  return program::Done{};
}

}  // namespace variants::records
