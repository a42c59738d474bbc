// The template every stamped checker is made from: the file --from names,
// or the checker carried inside variants, read once per run.
#pragma once

#include <memory>
#include <string>

#include "archive.h"
#include "files.h"
#include "stamping.h"

namespace variants {

struct TemplateSource {
  stamping::CheckerTemplate checker;
  std::shared_ptr<const package::ArchiveMaker> maker;  // prepared by prepare_archive()

  // Compresses what every checker of this template shares, once.
  std::string prepare_archive();
  const package::ArchiveMaker& archive_maker() const { return *maker; }
};

// From a file, or from the carried template when path is empty.
Result<TemplateSource> load_template(const std::string& path);

}  // namespace variants
