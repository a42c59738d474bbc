// The base checker every stamped checker is made from: the file --from names,
// or the checker carried inside variants, read once per run.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "package/archive.h"
#include "program/result.h"
#include "stamping/stamping.h"

namespace variants::base_checker {

using program::Error;
using program::Result;

// Its archive maker reads the checker's bytes, and its shared stretches,
// where they lie: what holds them is shared by every copy.
struct Source {
  stamping::BaseChecker checker;
  std::shared_ptr<const package::ArchiveMaker> maker;  // prepared by prepare_archive()
  // For the carried base checker, its archive's shared stretches compressed at
  // build time; empty for a file.
  std::span<const std::uint8_t> compressed_stretches;
  // The prepared file (prepared.h) the maker's shared stretches lie in, where
  // it took them from one.
  std::shared_ptr<const std::vector<std::uint8_t>> prepared_file;

  // Compresses what every checker stamped from it shares, once (for the
  // carried base checker, only what the build did not).
  Result<program::Done> prepare_archive();
  const package::ArchiveMaker& archive_maker() const { return *maker; }
};

// A base checker's bytes before they are read: the file's, kept, or the
// carried one's where they lie in the program (`kept` empty).
struct Bytes {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const std::vector<std::uint8_t>> kept;
};

// The bytes of the base checker PATH names, or of the carried one when PATH
// is empty.
Result<Bytes> bytes_of(const std::string& path);

// From a file, or from the carried base checker when path is empty.
Result<Source> load(const std::string& path);

// The same from its bytes, bytes_of(path)'s.
Result<Source> load(const std::string& path, Bytes bytes);

}  // namespace variants::base_checker
