// A base checker's prepared state, kept in a folder between runs: where its
// stamps go (the places the solver reads) and its archive's shared stretches
// compressed (package::ArchiveMaker::carried_stretches()), so that a run that
// makes one team's file (`variants team --out --prepared DIR`) neither reads
// the base checker with the solver again nor compresses or checks those
// stretches.  It holds no answer: places are offsets, and the shared
// stretches lie outside every byte an answer sets.
//
// The file, `SHA256-MTIME.prepared` after the base checker's SHA-256 and the
// archive's time, is used only once its own SHA-256 (its last 64 hex digits,
// of every byte before them) is checked, and then only when it names this
// base checker, time and release of variants.  Any other is not used: the
// base checker is prepared as without it, and the file replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "program/result.h"
#include "variants/base_checker/source.h"

namespace variants::base_checker {

// What a run found in the folder, for its base checker.
enum class PreparedFile {
  used,     // sound and of this base checker: nothing was read or compressed again
  absent,   // none yet: prepared here, then kept
  damaged,  // its SHA-256 is not its bytes', or it cannot be read as one: prepared here, then replaced
  another,  // sound, but of another base checker, time or release: prepared here, then replaced
};

struct Loaded {
  Source source;  // with its archive prepared
  PreparedFile found;
  std::optional<program::Error> not_kept;  // why what was prepared here could not be kept
};

// The base checker PATH names (the carried one when empty), its archive
// prepared, from FOLDER's prepared file where it is sound and of this base
// checker; otherwise prepared here and kept there.  Refused: a FOLDER that
// is not a folder or that others than its owner may write in (its files'
// SHA-256 tells a damaged file, not one made on purpose), and what load()
// and prepare_archive() refuse.
Result<Loaded> load_prepared(const std::string& path, const std::string& folder);

// The name of the prepared file of a base checker of this SHA-256 (hex) and
// archive time.
std::string prepared_file_name(std::string_view base_sha256, std::uint64_t mtime);

}  // namespace variants::base_checker
