// qora-pack [--single-block | --block-size=<MiB>] [--uninstaller=<file>] <folder> <version> <out.xz>:
// packs a folder into a setup payload (blocks of 16 MiB unless told otherwise) and prints what it
// packed; with --uninstaller, that file ships as "uninstall.exe" instead of the folder's own.
// qora-pack --list [--uninstaller=<file>] <folder>: checks the folder by the same rules and prints
// the paths it would pack, one a line (the uninstaller is not read).
// Exit code 0 on success, 1 on any failure (the blob is then not written), 2 on misuse.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "pack.hpp"

namespace {

std::string grouped(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

constexpr char usage[] =
    "usage: qora-pack [--single-block | --block-size=<MiB>] [--uninstaller=<file>] <folder> <version> <out.xz>\n"
    "       qora-pack --list [--uninstaller=<file>] <folder>\n";

// The block size that an option names, in bytes; nullopt when the text is not a whole number of
// MiB from 1 to 1024.
std::optional<std::uint32_t> block_size_option(std::string_view text) {
  std::uint32_t mib = 0;
  if (text.empty() || text.size() > 4) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    mib = mib * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (mib < 1 || mib > 1024) return std::nullopt;
  return mib << 20;
}

}  // namespace

int main(int argc, char** argv) {
  qora::packer::PackOptions options;
  bool list = false;
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    const std::string_view arg = argv[first];
    if (arg == "--single-block") {
      options.block_size = 0;
    } else if (arg == "--list") {
      list = true;
    } else if (arg.starts_with("--uninstaller=") && arg.size() > 14) {
      options.uninstaller = std::string(arg.substr(14));
    } else if (arg.starts_with("--block-size=")) {
      const auto size = block_size_option(arg.substr(13));
      if (!size) {
        std::fprintf(stderr, "qora-pack: the block size must be a whole number of MiB from 1 to 1024: %s\n", argv[first]);
        return 2;
      }
      options.block_size = *size;
    } else {
      std::fprintf(stderr, "qora-pack: unknown option %s\n%s", argv[first], usage);
      return 2;
    }
  }
  if (list) {
    if (argc - first != 1) {
      std::fputs(usage, stderr);
      return 2;
    }
    auto files = qora::packer::packed_entries(argv[first], options, false);
    if (!files) {
      std::fprintf(stderr, "qora-pack: %s\n", files.error().c_str());
      return 1;
    }
    for (const auto& e : *files) std::printf("%s\n", e.path.c_str());
    return 0;
  }
  if (argc - first != 3) {
    std::fputs(usage, stderr);
    return 2;
  }
  argv += first - 1;
  auto summary = qora::packer::pack_folder(argv[1], argv[2], argv[3], options);
  if (!summary) {
    std::fprintf(stderr, "qora-pack: %s\n", summary.error().c_str());
    return 1;
  }
  for (const auto& e : summary->files) std::printf("%15s  %s\n", grouped(e.size).c_str(), e.path.c_str());
  const double ratio = summary->compressed ? double(summary->bytes) / double(summary->compressed) : 0.0;
  const std::string form =
      options.block_size == 0 ? "one block" : "blocks of " + std::to_string(options.block_size >> 20) + " MiB";
  std::printf("packed %zu files, %s bytes, into %s bytes (%.2f to 1, %s): %s\n", summary->files.size(),
              grouped(summary->bytes).c_str(), grouped(summary->compressed).c_str(), ratio, form.c_str(), argv[3]);
  return 0;
}
