#pragma once
// A read-only view of a 64-bit Windows program's file: its header fields, its sections and its
// resources, enough to compare two builds of a program and to take out the payload it carries.
// Platform-free: it reads bytes, so it runs on the build machine.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace qora::release {

struct Section {
  std::string name;
  std::span<const std::uint8_t> data;  // the raw bytes in the file
  std::uint32_t offset = 0;            // where they start in the file
};

struct Resource {
  std::string key;  // "<type>/<name>/<language>", numbers in decimal, names as UTF-8
  std::span<const std::uint8_t> data;
};

struct PeImage {
  // Header fields that do not depend on the size of the resources, as "name=value" lines.
  std::vector<std::string> fixed_fields;
  std::vector<Section> sections;
  std::vector<Resource> resources;
};

// The image checksum that Windows' own tools write (16-bit one's-complement sums of the file with
// the checksum field counted as zero, plus the file's length), or none when the bytes are no
// Windows program. `checksum_offset` receives where the field lies.
std::optional<std::uint32_t> pe_checksum(std::span<const std::uint8_t> file, std::size_t& checksum_offset);

// Parses the file's bytes (which must outlive the result). Fails with a text that says what is
// wrong: not a PE32+ image, a header or table outside the file, a resource tree that loops.
Result<PeImage> read_pe_image(std::span<const std::uint8_t> file);

}  // namespace qora::release
