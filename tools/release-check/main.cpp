// qora-release-check: the build machine's half of checking a published setup against a local
// build of the same commit and inputs.
//   qora-release-check unpack <program.exe> <folder>
//       writes the files of the payload that the program carries into the folder (which must not
//       exist yet) and prints the payload's version.
//   qora-release-check compare <published.exe> <local.exe>
//       compares two builds of a program apart from their payload resource (whose files `unpack`
//       compares) and their signatures (remove them first): the header fields that do not depend
//       on the resources' size, every section but the resources, and every other resource.
//       Prints each difference.
//   qora-release-check version <program.exe>
//       prints the version that the program's resources carry: the version resource's texts and
//       binary fields, and the manifest's identity.
//   qora-release-check finish <program.exe>
//       pads the program with zero bytes to a multiple of 8 (where a signature's table must start)
//       and writes the image checksum into its header. The build does this after each link, so
//       that a signature taken off again leaves exactly the bytes that were signed.
//   qora-release-check section-offset <program.exe> <section>
//       prints where the section's bytes start in the file (for tests that change a program).
// Exit code 0 when everything matches, 1 when something differs or cannot be read, 2 on misuse.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ranges>
#include <string>
#include <vector>

#include "payload/container.hpp"
#include "payload/path_rule.hpp"
#include "pe_image.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view payload_resource = "10/QORA_PAYLOAD/";  // RCDATA, any language

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool is_payload(const qora::release::Resource& r) { return r.key.starts_with(payload_resource); }

int unpack(const fs::path& program, const fs::path& folder) {
  const auto bytes = read_file(program);
  auto image = qora::release::read_pe_image(bytes);
  if (!image) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), image.error().c_str());
    return 1;
  }
  const auto found = std::find_if(image->resources.begin(), image->resources.end(), is_payload);
  if (found == image->resources.end()) {
    std::fprintf(stderr, "%s carries no payload\n", program.c_str());
    return 1;
  }
  auto reader = qora::open_payload(found->data, qora::DecoderOptions::for_machine());
  if (!reader) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), reader.error().text.c_str());
    return 1;
  }
  std::error_code ec;
  if (fs::exists(folder, ec) || !fs::create_directories(folder, ec)) {
    std::fprintf(stderr, "cannot make the new folder %s\n", folder.c_str());
    return 1;
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  for (const qora::Entry& e : reader->header().files) {
    auto relative = qora::safe_relative_path(e.path);
    if (!relative) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), relative.error().text.c_str());
      return 1;
    }
    fs::path target = folder;
    for (const auto& part : *relative | std::views::split('\\')) target /= std::string(part.begin(), part.end());
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary);
    for (std::uint64_t left = e.size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (auto r = reader->read_exact(std::span(buffer.data(), n)); !r) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), r.error().text.c_str());
        return 1;
      }
      out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", target.c_str());
      return 1;
    }
  }
  std::printf("%s\n", reader->header().version.c_str());
  return 0;
}

// Where two byte ranges first differ, as a sentence.
std::string first_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return std::to_string(a.size()) + " bytes, locally " + std::to_string(b.size());
  const auto at = std::mismatch(a.begin(), a.end(), b.begin());
  return "first at byte " + std::to_string(at.first - a.begin()) + " of " + std::to_string(a.size());
}

int compare(const fs::path& published_path, const fs::path& local_path) {
  const auto published_bytes = read_file(published_path);
  const auto local_bytes = read_file(local_path);
  auto published = qora::release::read_pe_image(published_bytes);
  auto local = qora::release::read_pe_image(local_bytes);
  if (!published || !local) {
    std::fprintf(stderr, "%s\n", (!published ? published_path.string() + ": " + published.error()
                                             : local_path.string() + ": " + local.error()).c_str());
    return 1;
  }
  int differences = 0;
  auto differ = [&](const std::string& what) {
    std::printf("differs: %s\n", what.c_str());
    ++differences;
  };
  if (published->fixed_fields != local->fixed_fields) {
    for (std::size_t i = 0; i < std::min(published->fixed_fields.size(), local->fixed_fields.size()); ++i) {
      if (published->fixed_fields[i] != local->fixed_fields[i]) {
        differ("header " + published->fixed_fields[i] + ", locally " + local->fixed_fields[i]);
      }
    }
  }
  std::map<std::string, std::span<const std::uint8_t>> sections;
  for (const auto& s : local->sections) sections[s.name] = s.data;
  for (const auto& s : published->sections) {
    if (s.name == ".rsrc") continue;  // compared resource by resource below
    const auto found = sections.find(s.name);
    if (found == sections.end()) {
      differ("section " + s.name + " is not in the local build");
    } else if (!std::ranges::equal(s.data, found->second)) {
      differ("section " + s.name + ": " + first_difference(s.data, found->second));
    }
    if (found != sections.end()) sections.erase(found);
  }
  for (const auto& [name, data] : sections) {
    if (name != ".rsrc") differ("section " + name + " is only in the local build");
  }
  std::map<std::string, std::span<const std::uint8_t>> resources;
  for (const auto& r : local->resources) {
    if (!is_payload(r)) resources[r.key] = r.data;
  }
  for (const auto& r : published->resources) {
    if (is_payload(r)) continue;
    const auto found = resources.find(r.key);
    if (found == resources.end()) {
      differ("resource " + r.key + " is not in the local build");
      continue;
    }
    if (!std::ranges::equal(r.data, found->second)) differ("resource " + r.key + ": " + first_difference(r.data, found->second));
    resources.erase(found);
  }
  for (const auto& [key, data] : resources) differ("resource " + key + " is only in the local build");
  if (differences == 0) {
    const auto others = std::ranges::count_if(published->resources, [](const auto& r) { return !is_payload(r); });
    std::printf("same: header, %zu sections, %zu resources besides the payload\n", published->sections.size(),
                static_cast<std::size_t>(others));
  }
  return differences == 0 ? 0 : 1;
}

// The UTF-16 text stored after `name` in a version resource's string table.
std::string version_text(std::span<const std::uint8_t> data, std::string_view name) {
  std::string pattern;
  for (char c : name) pattern += {c, '\0'};
  pattern += {'\0', '\0'};
  const std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
  std::size_t at = all.find(pattern);
  if (at == std::string_view::npos) return "";
  at = (at + pattern.size() + 3) & ~std::size_t{3};  // values start on a 4-byte boundary
  std::string text;
  for (; at + 1 < all.size() && (all[at] != 0 || all[at + 1] != 0); at += 2) text.push_back(all[at]);
  return text;
}

int version(const fs::path& program) {
  const auto bytes = read_file(program);
  auto image = qora::release::read_pe_image(bytes);
  if (!image) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), image.error().c_str());
    return 1;
  }
  for (const auto& r : image->resources) {
    if (r.key.starts_with("16/1/")) {
      const std::string_view all(reinterpret_cast<const char*>(r.data.data()), r.data.size());
      const std::size_t fixed = all.find(std::string_view("\xBD\x04\xEF\xFE", 4));
      if (fixed == std::string_view::npos || fixed + 24 > all.size()) continue;
      auto u32 = [&](std::size_t at) {
        return std::uint32_t(r.data[at]) | std::uint32_t(r.data[at + 1]) << 8 | std::uint32_t(r.data[at + 2]) << 16 |
               std::uint32_t(r.data[at + 3]) << 24;
      };
      auto quad = [&](std::size_t at) {
        return std::to_string(u32(at) >> 16) + "." + std::to_string(u32(at) & 0xFFFF) + "." +
               std::to_string(u32(at + 4) >> 16) + "." + std::to_string(u32(at + 4) & 0xFFFF);
      };
      std::printf("FileVersion: %s\nProductVersion: %s\nbinary FileVersion: %s\nbinary ProductVersion: %s\n",
                  version_text(r.data, "FileVersion").c_str(), version_text(r.data, "ProductVersion").c_str(),
                  quad(fixed + 8).c_str(), quad(fixed + 16).c_str());
    }
    if (r.key.starts_with("24/1/")) {
      const std::string manifest(reinterpret_cast<const char*>(r.data.data()), r.data.size());
      const std::size_t identity = manifest.find("<assemblyIdentity");
      const std::size_t at = manifest.find("version=\"", identity);
      if (identity != std::string::npos && at != std::string::npos) {
        std::printf("manifest identity: %s\n", manifest.substr(at + 9, manifest.find('"', at + 9) - at - 9).c_str());
      }
    }
  }
  return 0;
}

int finish(const fs::path& program) {
  auto bytes = read_file(program);
  bytes.resize((bytes.size() + 7) / 8 * 8, 0);
  std::size_t offset = 0;
  const auto sum = qora::release::pe_checksum(bytes, offset);
  if (!sum) {
    std::fprintf(stderr, "%s is not a Windows program\n", program.c_str());
    return 1;
  }
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(*sum >> (8 * i));
  std::ofstream file(program, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) {
    std::fprintf(stderr, "cannot write %s\n", program.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (argc == 4 && command == "unpack") return unpack(argv[2], argv[3]);
  if (argc == 4 && command == "compare") return compare(argv[2], argv[3]);
  if (argc == 3 && command == "version") return version(argv[2]);
  if (argc == 3 && command == "finish") return finish(argv[2]);
  if (argc == 4 && command == "section-offset") {
    const auto bytes = read_file(argv[2]);
    auto image = qora::release::read_pe_image(bytes);
    if (!image) return 1;
    for (const auto& s : image->sections) {
      if (s.name == argv[3]) {
        std::printf("%u\n", s.offset);
        return 0;
      }
    }
    return 1;
  }
  std::fputs("usage: qora-release-check unpack <program.exe> <folder>\n"
             "       qora-release-check compare <published.exe> <local.exe>\n"
             "       qora-release-check version <program.exe>\n"
             "       qora-release-check finish <program.exe>\n"
             "       qora-release-check section-offset <program.exe> <section>\n", stderr);
  return 2;
}
