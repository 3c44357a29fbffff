/*
 * Reads the layout of a PE32+ file from a span of bytes and computes the checksum stored in its
 * header. read_pe_image goes from the DOS header to the PE header, then the section table, and
 * last the resource tree, because resource data is located by virtual addresses that only the
 * section table can turn into file offsets. Offsets and sizes taken from the file are checked with
 * Bytes::has before the bytes behind them are read. The sections and resources returned are views
 * into the caller's bytes, not copies.
 */
#include "pe_image.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "common/utf.hpp"

namespace qora::release {

namespace {

// Little-endian reads at file offsets. The readers and span() check nothing themselves, so has()
// must have covered the range first.
class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> file) : file_(file) {}
  bool has(std::uint64_t offset, std::uint64_t size) const {
    // Subtracting instead of adding keeps a huge size from wrapping: with a 100-byte file, offset
    // 10 and size 2^64-1 would add up to 9 and pass.
    return offset <= file_.size() && size <= file_.size() - offset;
  }
  std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(file_[at] | file_[at + 1] << 8); }
  std::uint32_t u32(std::uint64_t at) const { return u16(at) | std::uint32_t{u16(at + 2)} << 16; }
  std::uint64_t u64(std::uint64_t at) const { return u32(at) | std::uint64_t{u32(at + 4)} << 32; }
  std::span<const std::uint8_t> span(std::uint64_t at, std::uint64_t size) const { return file_.subspan(at, size); }

 private:
  std::span<const std::uint8_t> file_;
};

struct SectionHeader {
  std::string name;
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
};

// The file offset of a relative virtual address, through the section that holds it.
std::optional<std::uint64_t> file_offset(const std::vector<SectionHeader>& sections, std::uint32_t rva) {
  for (const auto& s : sections) {
    // The raw size may exceed the virtual size because of file alignment, so the larger one bounds
    // the section.
    const std::uint32_t extent = std::max(s.virtual_size, s.raw_size);
    if (rva >= s.virtual_address && rva - s.virtual_address < extent) {
      // An address past the raw bytes exists only in memory. With virtual address 0x1000, virtual
      // size 0x500 and raw size 0x200, 0x1100 maps to raw_offset + 0x100, while 0x1300 has no file
      // offset.
      if (rva - s.virtual_address >= s.raw_size) return std::nullopt;
      return std::uint64_t{s.raw_offset} + (rva - s.virtual_address);
    }
  }
  return std::nullopt;
}

// Flattens the resource tree depth first into one list. Directory, entry and name offsets count
// from the start of the resource directory, but a leaf gives its data as a virtual address, hence
// the section headers.
class ResourceWalker {
 public:
  ResourceWalker(const Bytes& bytes, std::uint64_t base, const std::vector<SectionHeader>& sections)
      : bytes_(bytes), base_(base), sections_(sections) {}

  Result<void> walk(std::uint32_t directory, const std::string& prefix, int depth, std::vector<Resource>& out) {
    // Offsets stay in the set for the whole walk, so a directory reached twice is refused even
    // when it is not its own ancestor. This also bounds the work on a malformed tree.
    if (depth > 3 || !visited_.insert(directory).second) return std::unexpected(std::string("the resource tree loops"));
    const std::uint64_t at = base_ + directory;
    if (!bytes_.has(at, 16)) return std::unexpected(std::string("a resource directory lies outside the file"));
    // Named entries and numbered entries are counted separately but lie in one array, so one loop
    // handles both.
    const std::uint32_t count = std::uint32_t{bytes_.u16(at + 12)} + bytes_.u16(at + 14);
    if (!bytes_.has(at + 16, std::uint64_t{count} * 8)) {
      return std::unexpected(std::string("a resource directory lies outside the file"));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t entry = at + 16 + std::uint64_t{i} * 8;
      const std::uint32_t id = bytes_.u32(entry);
      const std::uint32_t target = bytes_.u32(entry + 4);
      auto name = entry_name(id);
      if (!name) return std::unexpected(name.error());
      // Ids 16, 1 and 1033 on three levels give "16/1/1033", which callers match by prefix.
      const std::string key = prefix.empty() ? *name : prefix + "/" + *name;
      // The high bit marks a subdirectory; the other 31 bits are its offset.
      if (target & 0x80000000u) {
        if (auto r = walk(target & 0x7FFFFFFFu, key, depth + 1, out); !r) return r;
        continue;
      }
      const std::uint64_t leaf = base_ + target;
      if (!bytes_.has(leaf, 16)) return std::unexpected(std::string("a resource entry lies outside the file"));
      const auto offset = file_offset(sections_, bytes_.u32(leaf));
      const std::uint32_t size = bytes_.u32(leaf + 4);
      if (!offset || !bytes_.has(*offset, size)) {
        return std::unexpected("the data of resource " + key + " lies outside the file");
      }
      out.push_back(Resource{key, bytes_.span(*offset, size)});
    }
    return {};
  }

 private:
  Result<std::string> entry_name(std::uint32_t id) const {
    // A clear high bit means a plain number; otherwise the low bits locate a 16-bit length
    // followed by that many UTF-16 units.
    if ((id & 0x80000000u) == 0) return std::to_string(id);
    const std::uint64_t at = base_ + (id & 0x7FFFFFFFu);
    if (!bytes_.has(at, 2) || !bytes_.has(at + 2, std::uint64_t{bytes_.u16(at)} * 2)) {
      return std::unexpected(std::string("a resource name lies outside the file"));
    }
    std::u16string text;
    for (std::uint16_t i = 0; i < bytes_.u16(at); ++i) text.push_back(static_cast<char16_t>(bytes_.u16(at + 2 + i * 2u)));
    return utf16_to_utf8(text);
  }

  const Bytes& bytes_;
  std::uint64_t base_;
  const std::vector<SectionHeader>& sections_;
  std::set<std::uint32_t> visited_;
};

}  // namespace

std::optional<std::uint32_t> pe_checksum(std::span<const std::uint8_t> file, std::size_t& checksum_offset) {
  const Bytes bytes(file);
  if (!bytes.has(0, 64) || file[0] != 'M' || file[1] != 'Z') return std::nullopt;
  const std::uint64_t pe = bytes.u32(0x3C);
  // 24 bytes of signature and file header, then the optional header up to the end of its checksum
  // field at 64 to 67.
  if (!bytes.has(pe, 24 + 68) || bytes.u32(pe) != 0x00004550u) return std::nullopt;
  checksum_offset = static_cast<std::size_t>(pe + 24 + 64);
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at < file.size(); at += 2) {
    if (at == checksum_offset || at == checksum_offset + 2) continue;
    // An odd last byte counts as a word with a zero high byte.
    sum += at + 1 < file.size() ? bytes.u16(at) : file[at];
    // Folding the carry back in keeps the sum within 16 bits: 0xFFFF + 0x0002 = 0x10001 becomes
    // 0x0002.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + file.size());
}

Result<PeImage> read_pe_image(std::span<const std::uint8_t> file) {
  const Bytes bytes(file);
  if (!bytes.has(0, 64) || file[0] != 'M' || file[1] != 'Z') return std::unexpected(std::string("not a Windows program"));
  const std::uint64_t pe = bytes.u32(0x3C);
  if (!bytes.has(pe, 24) || bytes.u32(pe) != 0x00004550u) return std::unexpected(std::string("not a Windows program"));
  const std::uint16_t section_count = bytes.u16(pe + 6);
  const std::uint16_t optional_size = bytes.u16(pe + 20);
  const std::uint64_t optional = pe + 24;
  // The part of a PE32+ optional header before its data directories takes 112 bytes, so this one
  // check covers the fixed-offset reads below.
  if (!bytes.has(optional, optional_size) || optional_size < 112 || bytes.u16(optional) != 0x20B) {
    return std::unexpected(std::string("not a 64-bit Windows program"));
  }
  PeImage image;
  // compare() pairs these lines by index, so they must be added unconditionally and in the same
  // order for each file.
  auto field = [&](const char* name, std::uint64_t value) {
    image.fixed_fields.push_back(std::string(name) + "=" + std::to_string(value));
  };
  field("Machine", bytes.u16(pe + 4));
  field("TimeDateStamp", bytes.u32(pe + 8));
  field("Characteristics", bytes.u16(pe + 22));
  field("LinkerVersion", bytes.u16(optional + 2));
  field("SizeOfCode", bytes.u32(optional + 4));
  field("AddressOfEntryPoint", bytes.u32(optional + 16));
  field("ImageBase", bytes.u64(optional + 24));
  field("Subsystem", bytes.u16(optional + 68));
  field("DllCharacteristics", bytes.u16(optional + 70));
  field("SizeOfStackReserve", bytes.u64(optional + 72));

  const std::uint32_t directories = bytes.u32(optional + 108);
  // The resource directory is entry 2, so at least three must exist. With 16 entries the header
  // needs 112 + 128 = 240 bytes.
  if (directories < 3 || optional_size < 112 + std::uint64_t{directories} * 8) {
    return std::unexpected(std::string("the program has no resource directory entry"));
  }
  const std::uint32_t resource_rva = bytes.u32(optional + 112 + 2 * 8);

  std::vector<SectionHeader> headers;
  const std::uint64_t table = optional + optional_size;
  if (!bytes.has(table, std::uint64_t{section_count} * 40)) return std::unexpected(std::string("the section table lies outside the file"));
  for (std::uint16_t i = 0; i < section_count; ++i) {
    const std::uint64_t at = table + i * 40u;
    SectionHeader h;
    // A name that fills all 8 bytes has no terminating zero.
    for (int c = 0; c < 8 && file[at + c] != 0; ++c) h.name.push_back(static_cast<char>(file[at + c]));
    h.virtual_size = bytes.u32(at + 8);
    h.virtual_address = bytes.u32(at + 12);
    h.raw_size = bytes.u32(at + 16);
    h.raw_offset = bytes.u32(at + 20);
    if (!bytes.has(h.raw_offset, h.raw_size)) return std::unexpected("section " + h.name + " lies outside the file");
    image.sections.push_back(Section{h.name, bytes.span(h.raw_offset, h.raw_size), h.raw_offset});
    headers.push_back(std::move(h));
  }

  // A zero address means the program has no resources; that is a success with an empty list.
  if (resource_rva != 0) {
    const auto base = file_offset(headers, resource_rva);
    if (!base) return std::unexpected(std::string("the resource directory lies outside the file"));
    // The walker keeps references to bytes and headers, so headers must be complete by now and not
    // change during the walk.
    ResourceWalker walker(bytes, *base, headers);
    if (auto r = walker.walk(0, "", 0, image.resources); !r) return std::unexpected(r.error());
  }
  return image;
}

}  // namespace qora::release
