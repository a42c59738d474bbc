// The base checker every stamped checker is made from: the file --from names,
// or the checker carried inside variants, read once per run.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "package/archive.h"
#include "program/result.h"
#include "stamping/stamping.h"

namespace variants::base_checker {

using program::Error;
using program::Result;

struct Source {
  stamping::BaseChecker checker;
  std::shared_ptr<const package::ArchiveMaker> maker;  // prepared by prepare_archive()
  // For the carried base checker, its archive's shared stretches compressed at
  // build time; empty for a file.
  std::span<const std::uint8_t> compressed_stretches;

  // Compresses what every checker stamped from it shares, once (for the
  // carried base checker, only what the build did not).
  Result<program::Done> prepare_archive();
  const package::ArchiveMaker& archive_maker() const { return *maker; }
};

// From a file, or from the carried base checker when path is empty.
Result<Source> load(const std::string& path);

}  // namespace variants::base_checker
