#include "package/archive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string_view>

#include "program/options.h"

namespace package {

using program::Error;
using program::Result;
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t tar_block = 512;
// Where the ustar header holds the name and the size.
constexpr std::size_t name_at = 0;
constexpr std::size_t size_at = 124, size_width = 12;
constexpr std::size_t end_of_archive = 2 * tar_block;  // two zero blocks end a tar
// The largest number eleven octal digits hold: a ustar size or mtime field.
constexpr std::uint64_t ustar_number_limit = 077777777777;

// Every segment is compressed alike, so the same bytes always deflate the same.
// The default level: a single stamp compresses the whole file once, and level
// 9 would triple that for a file 0.5% smaller.
constexpr int deflate_level = 6;
constexpr int raw_deflate_window = -15;  // negative: no zlib header or trailer
constexpr int deflate_memory_level = 8;
// The gzip header: no name, no time, no flags; XFL 0 (neither the fastest nor
// the slowest level), OS 3 Unix.
constexpr std::array<std::uint8_t, 10> gzip_header = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

std::size_t padded_to_block(std::size_t size) { return (size + tar_block - 1) / tar_block * tar_block; }

// A number in a ustar field: width - 1 octal digits, then NUL.
void put_octal(std::array<std::uint8_t, tar_block>& header, std::size_t at, std::size_t width, std::uint64_t value) {
  header[at + width - 1] = 0;
  for (std::size_t i = width - 1; i-- > 0; value >>= 3) header[at + i] = static_cast<std::uint8_t>('0' + (value & 7));
}

void put_text(std::array<std::uint8_t, tar_block>& header, std::size_t at, std::string_view text) {
  std::memcpy(header.data() + at, text.data(), text.size());
}

// The entry's header, field for field as GNU tar writes it for
// --format=ustar --owner=0 --group=0 --numeric-owner --mode=0755.
std::array<std::uint8_t, tar_block> ustar_header(std::uint64_t size, std::uint64_t mtime) {
  std::array<std::uint8_t, tar_block> header{};
  put_text(header, name_at, checker_file_name);
  put_octal(header, 100, 8, 0755);  // mode
  put_octal(header, 108, 8, 0);     // uid
  put_octal(header, 116, 8, 0);     // gid
  put_octal(header, size_at, size_width, size);
  put_octal(header, 136, 12, mtime);
  header[156] = '0';  // a regular file
  put_text(header, 257, "ustar");
  put_text(header, 263, "00");
  put_octal(header, 329, 8, 0);  // device major and minor
  put_octal(header, 337, 8, 0);
  // The checksum is the byte sum with its own field read as spaces; six
  // digits, NUL, space.
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (std::uint8_t byte : header) sum += byte;
  put_octal(header, 148, 7, sum);
  return header;
}

// Raw deflate of one segment after another, each by a compressor as it is
// when new (deflateReset between them: the same output as a compressor of
// its own, without setting up its window and tables each time), ended by
// Z_FULL_FLUSH (byte-aligned, not final, no reference back) or, for the
// stream's last segment, Z_FINISH.
class Compressor {
 public:
  Compressor() {
    if (deflateInit2(&stream_, deflate_level, Z_DEFLATED, raw_deflate_window, deflate_memory_level,
                     Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~Compressor() { deflateEnd(&stream_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Appends the deflate of the parts, one after another, to `out`.
  void segment(std::initializer_list<Bytes> parts, bool last, std::vector<std::uint8_t>& out) {
    for (Bytes part : parts) {
      // avail_in is 32 bits wide: a part too long for it goes in pieces.
      for (std::size_t at = 0; at < part.size();) {
        std::size_t piece = std::min<std::size_t>(part.size() - at, 1u << 30);
        stream_.next_in = const_cast<Bytef*>(part.data() + at);
        stream_.avail_in = static_cast<uInt>(piece);
        drain(Z_NO_FLUSH, out);
        at += piece;
      }
    }
    drain(last ? Z_FINISH : Z_FULL_FLUSH, out);
    deflateReset(&stream_);
  }

 private:
  // deflate() cannot fail here: the stream and its buffers are sound.
  void drain(int flush, std::vector<std::uint8_t>& out) {
    do {
      stream_.next_out = buffer_.data();
      stream_.avail_out = buffer_.size();
      deflate(&stream_, flush);
      out.insert(out.end(), buffer_.data(), buffer_.data() + (buffer_.size() - stream_.avail_out));
    } while (stream_.avail_out == 0);
  }

  z_stream stream_{};
  std::array<std::uint8_t, 4096> buffer_;
};

std::uint32_t crc_of(std::initializer_list<Bytes> parts) {
  uLong crc = crc32_z(0, nullptr, 0);
  // An empty part may have no data pointer, and crc32_z() given none starts over.
  for (Bytes part : parts)
    if (!part.empty()) crc = crc32_z(crc, part.data(), part.size());
  return static_cast<std::uint32_t>(crc);
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The stretches in file order, overlapping or touching ones joined, empty ones dropped.
std::vector<Region> joined(std::vector<Region> stretches) {
  std::erase_if(stretches, [](const Region& r) { return r.size == 0; });
  std::sort(stretches.begin(), stretches.end(), [](const Region& a, const Region& b) { return a.offset < b.offset; });
  std::vector<Region> out;
  for (const Region& r : stretches) {
    if (!out.empty() && r.offset <= out.back().offset + out.back().size)
      out.back().size = std::max(out.back().size, r.offset + r.size - out.back().offset);
    else
      out.push_back(r);
  }
  return out;
}

// The record carried_stretches() writes: a mark, then for each fixed
// stretch its place in the model, its length in the tar, its CRC-32 and its
// compressed bytes, every number little-endian.
constexpr std::array<std::uint8_t, 8> carried_mark = {'c', 'k', 's', 't', 'r', 'e', 't', '1'};

void put_le64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads the record's numbers in turn; false once one would run past its end.
class RecordReader {
 public:
  explicit RecordReader(Bytes record) : record_(record) {}
  bool number(std::uint64_t& value, std::size_t width = 8) {
    if (record_.size() - at_ < width) return false;
    value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | record_[at_ + i];
    at_ += width;
    return true;
  }
  bool bytes(std::uint64_t size, Bytes& out) {
    if (record_.size() - at_ < size) return false;
    out = record_.subspan(at_, size);
    at_ += size;
    return true;
  }
  bool at_end() const { return at_ == record_.size(); }

 private:
  Bytes record_;
  std::size_t at_ = 0;
};

}  // namespace

Result<std::uint64_t> archive_mtime() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr) return std::uint64_t{0};
  std::string_view value(text);
  // Decimal digits only: no sign, space or base prefix, and not empty.
  std::optional<std::uint64_t> seconds = program::parse_u64(value);
  if (!seconds && (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos))
    return Error{"SOURCE_DATE_EPOCH is \"" + std::string(value) + "\", not a whole number of seconds"};
  if (!seconds || *seconds > ustar_number_limit)
    return Error{"SOURCE_DATE_EPOCH is " + std::string(value) + ", past the latest time a ustar header holds (" +
                 std::to_string(ustar_number_limit) + ")"};
  return *seconds;
}

struct ArchiveMaker::CarriedStretch {
  std::uint64_t offset = 0, size = 0, tar_size = 0, crc = 0;
  Bytes deflated;
};

ArchiveMaker::ArchiveMaker(std::span<const std::uint8_t> model, std::vector<Region> varying, std::uint64_t mtime) {
  set_up(model, std::move(varying), mtime, {}, Match::place_and_crc);
}

ArchiveMaker::ArchiveMaker(std::span<const std::uint8_t> model, std::vector<Region> varying, std::uint64_t mtime,
                           std::span<const std::uint8_t> carried, Match match) {
  std::vector<CarriedStretch> stretches;
  RecordReader reader(carried);
  Bytes mark;
  bool sound = reader.bytes(carried_mark.size(), mark) && std::equal(mark.begin(), mark.end(), carried_mark.begin());
  while (sound && !reader.at_end()) {
    CarriedStretch stretch;
    std::uint64_t deflated_size = 0;
    sound = reader.number(stretch.offset) && reader.number(stretch.size) && reader.number(stretch.tar_size) &&
            reader.number(stretch.crc, 4) && reader.number(deflated_size) &&
            reader.bytes(deflated_size, stretch.deflated);
    if (sound) stretches.push_back(stretch);
  }
  if (!sound) stretches.clear();
  set_up(model, std::move(varying), mtime, stretches, match);
}

std::vector<std::uint8_t> ArchiveMaker::carried_stretches() const {
  std::vector<std::uint8_t> record(carried_mark.begin(), carried_mark.end());
  for (const Segment& segment : segments_) {
    if (segment.varying) continue;
    put_le64(record, segment.offset);
    put_le64(record, segment.size);
    put_le64(record, segment.tar_size);
    put_le32(record, segment.crc);
    const std::span<const std::uint8_t> deflated = segment.deflated();
    put_le64(record, deflated.size());
    record.insert(record.end(), deflated.begin(), deflated.end());
  }
  return record;
}

void ArchiveMaker::set_up(std::span<const std::uint8_t> model, std::vector<Region> varying, std::uint64_t mtime,
                          const std::vector<CarriedStretch>& carried, Match match) {
  if (model.size() > ustar_number_limit) {
    fault_ = Error{"the checker is " + std::to_string(model.size()) + " bytes, more than a ustar entry holds"};
    return;
  }
  if (mtime > ustar_number_limit) {
    fault_ = Error{"the time " + std::to_string(mtime) + " is past the latest a ustar header holds"};
    return;
  }
  // Measured before they are joined, so that no end computed there can overflow.
  for (const Region& r : varying)
    if (r.size != 0 && (r.offset > model.size() || r.size > model.size() - r.offset)) {
      fault_ = Error{"a stretch that may vary, " + std::to_string(r.size) + " bytes at " + std::to_string(r.offset) +
                     ", ends past the checker's " + std::to_string(model.size()) + " bytes"};
      return;
    }
  const std::vector<Region> stretches = joined(std::move(varying));

  model_ = model;

  const std::array<std::uint8_t, tar_block> header = ustar_header(model.size(), mtime);
  const std::vector<std::uint8_t> trailer(padded_to_block(model.size()) - model.size() + end_of_archive, 0);
  tar_size_ = header.size() + model.size() + trailer.size();
  own_bound_ = gzip_header.size() + 8;

  // Fixed stretches alternate with varying ones: the header and the bytes up
  // to the first varying stretch, the bytes between two, and the bytes after
  // the last with the tar's padding and end.  None is empty.
  // A carried stretch stands in for one computed here when it has the same
  // place and (unless its record was checked whole) its CRC-32 is that of
  // these tar bytes (the header, with the time, included).
  std::optional<Compressor> compressor;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= stretches.size(); ++i) {
    const bool first = i == 0, last = i == stretches.size();
    const std::size_t end = last ? model.size() : stretches[i].offset;
    const Bytes lead = first ? Bytes(header) : Bytes(), body = model.subspan(at, end - at),
                tail = last ? Bytes(trailer) : Bytes();
    Segment fixed{.offset = at, .size = end - at};
    fixed.tar_size = lead.size() + body.size() + tail.size();
    const std::size_t index = segments_.size() / 2;
    const bool placed = index < carried.size() && carried[index].offset == fixed.offset &&
                        carried[index].size == fixed.size && carried[index].tar_size == fixed.tar_size;
    fixed.crc =
        placed && match == Match::place ? static_cast<std::uint32_t>(carried[index].crc) : crc_of({lead, body, tail});
    if (placed && carried[index].crc == fixed.crc) {
      fixed.carried_deflated = carried[index].deflated;
    } else {
      if (!compressor) compressor.emplace();
      compressor->segment({lead, body, tail}, last, fixed.compressed);
      ++compressed_here_;
    }
    segments_.push_back(std::move(fixed));
    if (last) break;
    const Region& r = stretches[i];
    segments_.push_back({.varying = true, .offset = r.offset, .size = r.size});
    // Deflate never grows data by more than a few bytes a block, and the flush adds five.
    own_bound_ += r.size + r.size / 8 + 64;
    at = r.offset + r.size;
  }
}

Archive Archive::of(std::vector<std::uint8_t> bytes) {
  Archive archive;
  archive.own_ = std::move(bytes);
  archive.pieces_.push_back(archive.own_);
  return archive;
}

std::size_t Archive::size() const {
  std::size_t total = 0;
  for (std::span<const std::uint8_t> piece : pieces_) total += piece.size();
  return total;
}

std::vector<std::uint8_t> Archive::joined() const {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size());
  for (std::span<const std::uint8_t> piece : pieces_) bytes.insert(bytes.end(), piece.begin(), piece.end());
  return bytes;
}

Result<std::vector<std::uint8_t>> ArchiveMaker::make(std::span<const std::uint8_t> checker) const {
  auto archive = make_pieces(checker);
  if (!archive) return archive.error();
  return archive->joined();
}

Result<Archive> ArchiveMaker::make_pieces(std::span<const std::uint8_t> checker) const {
  if (fault_) return *fault_;
  if (checker.size() != model_.size())
    return Error{"it is " + std::to_string(checker.size()) + " bytes, not the " + std::to_string(model_.size()) +
                 " of the checker its archive was set up from"};
  for (const Segment& segment : segments_) {
    if (segment.varying) continue;
    // memcmp first: this runs for every checker, over nearly all its bytes.
    if (segment.size == 0 ||
        std::memcmp(checker.data() + segment.offset, model_.data() + segment.offset, segment.size) == 0)
      continue;
    auto from = checker.begin() + static_cast<std::ptrdiff_t>(segment.offset);
    auto differs = std::mismatch(from, from + static_cast<std::ptrdiff_t>(segment.size),
                                 model_.begin() + static_cast<std::ptrdiff_t>(segment.offset));
    if (differs.first != from + static_cast<std::ptrdiff_t>(segment.size))
      return Error{"it differs at offset " + std::to_string(differs.first - checker.begin()) +
                   " from the checker its archive was set up from, outside the stretches that may vary"};
  }

  // The archive's own bytes are gathered first and cut into pieces once
  // they no longer move: a piece of its own is its place among them.
  Archive archive;
  std::vector<std::uint8_t>& own = archive.own_;
  own.reserve(own_bound_);
  struct Place {
    const Segment* shared;  // or, for an own piece, its place in `own`
    std::size_t at, size;
  };
  std::vector<Place> places;
  auto own_piece = [&](std::size_t from) { places.push_back({nullptr, from, own.size() - from}); };
  own.insert(own.end(), gzip_header.begin(), gzip_header.end());
  own_piece(0);
  uLong crc = crc32_z(0, nullptr, 0);
  Compressor compressor;
  for (const Segment& segment : segments_) {
    if (segment.varying) {
      Bytes stretch = checker.subspan(segment.offset, segment.size);
      const std::size_t from = own.size();
      compressor.segment({stretch}, false, own);
      own_piece(from);
      crc = crc32_z(crc, stretch.data(), stretch.size());
    } else {
      places.push_back({&segment, 0, segment.deflated().size()});
      crc = crc32_combine(crc, segment.crc, static_cast<z_off_t>(segment.tar_size));
    }
  }
  const std::size_t trailer = own.size();
  put_le32(own, static_cast<std::uint32_t>(crc));
  put_le32(own, static_cast<std::uint32_t>(tar_size_));  // ISIZE: the length modulo 2^32
  own_piece(trailer);
  for (const Place& place : places)
    archive.pieces_.push_back(place.shared ? place.shared->deflated() : Bytes(own).subspan(place.at, place.size));
  return archive;
}

}  // namespace package
