// checker.tar.gz, made here rather than by tar and gzip: one ustar entry
// `checker` (mode 0755, owner and group 0 with no names, a fixed mtime) in
// one gzip member with no name and no time.  The deflate stream is a row of
// independently compressed stretches of the tar, each byte-aligned, so the
// archive of a checker that differs from another only in known stretches
// (the bytes stamping rewrites) compresses only those stretches again and
// is byte for byte the archive that checker gets on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "program/result.h"

namespace package {

// The names of the player's two files, the only place they are spelled: the
// checker, and its archive, which holds it under the same name.
inline constexpr std::string_view checker_file_name = "checker";
inline constexpr std::string_view archive_file_name = "checker.tar.gz";

// A stretch of the checker, in file offsets.
struct Region {
  std::size_t offset = 0, size = 0;
};

// SOURCE_DATE_EPOCH as a whole number of seconds, 0 when it is unset; a
// value that is not one, or past what a ustar header holds, is refused.
program::Result<std::uint64_t> archive_mtime();

// An archive as the pieces it is written from, in order: most are its
// maker's compressed stretches, shared by every archive that maker makes;
// the rest (the gzip header and trailer, the varying stretches compressed)
// are this archive's own.  The shared pieces are valid while the maker, and
// the record of carried stretches it took them from, live.
class Archive {
 public:
  // An archive of one piece, its own: these bytes.
  static Archive of(std::vector<std::uint8_t> bytes);

  const std::vector<std::span<const std::uint8_t>>& pieces() const { return pieces_; }
  std::size_t size() const;
  // The pieces one after another.
  std::vector<std::uint8_t> joined() const;

 private:
  friend class ArchiveMaker;
  std::vector<std::uint8_t> own_;
  std::vector<std::span<const std::uint8_t>> pieces_;
};

// The model, and a record of carried stretches, are read where they lie, not
// copied: they must outlive the maker made from them.
class ArchiveMaker {
 public:
  // Compresses everything of the archive outside `varying` once.  The
  // stretches may come in any order and overlap; empty ones are ignored.
  ArchiveMaker(std::span<const std::uint8_t> model, std::vector<Region> varying, std::uint64_t mtime);

  // How a carried stretch is taken for a fixed stretch of the model: where
  // it has the same place and the CRC-32 of the model's bytes there, or
  // where it has the same place, for a record its caller has checked is the
  // one carried_stretches() writes for this very model, time and stretches
  // (a prepared file whose SHA-256, and its model's, were checked).
  enum class Match { place_and_crc, place };

  // The same maker, taking each fixed stretch's compressed bytes from
  // `carried` (what carried_stretches() wrote, at build time or by an
  // earlier run) where the stretch there matches; any other, or all when
  // `carried` is not such a record, is compressed here.
  ArchiveMaker(std::span<const std::uint8_t> model, std::vector<Region> varying, std::uint64_t mtime,
               std::span<const std::uint8_t> carried, Match match = Match::place_and_crc);

  // The fixed stretches, compressed, with their places and CRC-32s: for a
  // build to carry beside the model, so that a maker of the same model,
  // stretches and time compresses nothing.
  std::vector<std::uint8_t> carried_stretches() const;

  // How many fixed stretches this maker compressed itself.
  std::size_t compressed_here() const { return compressed_here_; }

  // The archive of a checker of the model's size that equals the model
  // outside the varying stretches, or why it cannot be made.  Holds no more
  // than the archive and one compressor's state; safe to call from many
  // threads at once.
  program::Result<std::vector<std::uint8_t>> make(std::span<const std::uint8_t> checker) const;
  // The same archive as its pieces, without a copy of the shared ones.
  program::Result<Archive> make_pieces(std::span<const std::uint8_t> checker) const;

 private:
  // One stretch of the tar.  A varying one lies in the checker at `offset`;
  // a fixed one is kept compressed, along with its CRC-32 and length.
  struct Segment {
    bool varying = false;
    std::size_t offset = 0, size = 0;                // in the checker (varying), or in the model (fixed)
    std::vector<std::uint8_t> compressed;            // fixed only: compressed here
    std::span<const std::uint8_t> carried_deflated;  // fixed only: or taken from a carried record
    std::uint32_t crc = 0;                           // fixed only: CRC-32 of its tar bytes
    std::uint64_t tar_size = 0;                      // fixed only: its length in the tar
    std::span<const std::uint8_t> deflated() const { return compressed.empty() ? carried_deflated : compressed; }
  };

  struct CarriedStretch;
  void set_up(std::span<const std::uint8_t> model, std::vector<Region> varying, std::uint64_t mtime,
              const std::vector<CarriedStretch>& carried, Match match);

  std::span<const std::uint8_t> model_;
  std::vector<Segment> segments_;
  std::uint64_t tar_size_ = 0;
  std::size_t own_bound_ = 0;            // room enough for the bytes of an archive's own pieces
  std::optional<program::Error> fault_;  // why no archive can be made at all
  std::size_t compressed_here_ = 0;
};

}  // namespace package
