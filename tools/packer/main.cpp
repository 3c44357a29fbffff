// qora-pack [--single-block | --block-size=<MiB>] [--uninstaller=<file>] <folder> <version> <out.xz>:
// packs a folder into a setup payload (blocks of 16 MiB unless told otherwise) and prints what it
// packed; with --uninstaller, that file ships as "uninstall.exe" instead of the folder's own.
// qora-pack --list [--uninstaller=<file>] <folder>: checks the folder by the same rules and prints
// the paths it would pack, one a line (the uninstaller is not read).
// qora-pack --update-from=<base> [--uninstaller=<file>] [--full-setup-url=<https address>] <folder> <version>
// <out.xz>: packs the
// update payload from the full payload that <base> carries (an earlier setup program or its .xz
// payload) to the folder, and prints each file's way (keep, patch, add) and the totals.
// qora-pack --update-from=<base> --check <version>: checks the base as the above does, reading no
// folder, and prints its version.
// Exit code 0 on success, 1 on any failure (the blob is then not written), 2 on misuse.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "pack.hpp"
#include "update.hpp"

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
    "       qora-pack --list [--uninstaller=<file>] <folder>\n"
    "       qora-pack --update-from=<base setup.exe or payload.xz> [--uninstaller=<file>] [--full-setup-url=<https address>]\n"
    "                 <folder> <version> <out.xz>\n"
    "       qora-pack --update-from=<base setup.exe or payload.xz> --check <version>\n";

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

const char* op_name(qora::packer::UpdateOp op) {
  switch (op) {
    case qora::packer::UpdateOp::keep: return "keep";
    case qora::packer::UpdateOp::patch: return "patch";
    case qora::packer::UpdateOp::add: break;
  }
  return "add";
}

int pack_update(const char* base, const char* folder, const char* version, const char* out,
                const qora::packer::PackOptions& options, const std::string& full_setup_url) {
  using qora::packer::UpdateOp;
  auto summary = qora::packer::pack_update(base, folder, version, out, options, full_setup_url);
  if (!summary) {
    std::fprintf(stderr, "qora-pack: %s\n", summary.error().c_str());
    return 1;
  }
  struct Count {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t stored = 0;
  } counts[3];
  for (const auto& f : summary->files) {
    std::string line = f.entry.path;
    if (f.op != UpdateOp::add && summary->sources[f.source].path != f.entry.path) {
      line += " (from " + summary->sources[f.source].path + ")";
    }
    if (f.op == UpdateOp::patch) line += ", patch of " + grouped(f.stored) + " bytes";
    std::printf("%15s  %-5s  %s\n", grouped(f.entry.size).c_str(), op_name(f.op), line.c_str());
    Count& c = counts[static_cast<int>(f.op)];
    ++c.files;
    c.bytes += f.entry.size;
    c.stored += f.stored;
  }
  const Count& keep = counts[static_cast<int>(UpdateOp::keep)];
  const Count& patch = counts[static_cast<int>(UpdateOp::patch)];
  const Count& add = counts[static_cast<int>(UpdateOp::add)];
  std::printf("keep %zu files (%s bytes), patch %zu files (%s bytes as %s bytes of patches), add %zu files (%s bytes)\n",
              keep.files, grouped(keep.bytes).c_str(), patch.files, grouped(patch.bytes).c_str(),
              grouped(patch.stored).c_str(), add.files, grouped(add.bytes).c_str());
  std::printf("packed the update from %s to %s: %zu files, %s bytes, into %s bytes (%zu sources in the base): %s\n",
              summary->base_version.c_str(), version, summary->files.size(), grouped(summary->bytes).c_str(),
              grouped(summary->compressed).c_str(), summary->sources.size(), out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qora::packer::PackOptions options;
  bool list = false;
  bool check = false;
  bool block_form = false;  // an option of the full payload's form was given
  std::optional<std::string> update_from;
  std::string full_setup_url;
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    const std::string_view arg = argv[first];
    if (arg == "--single-block") {
      options.block_size = 0;
      block_form = true;
    } else if (arg.starts_with("--update-from=") && arg.size() > 14) {
      update_from = std::string(arg.substr(14));
    } else if (arg.starts_with("--full-setup-url=")) {
      full_setup_url = std::string(arg.substr(17));
    } else if (arg == "--check") {
      check = true;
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
      block_form = true;
    } else {
      std::fprintf(stderr, "qora-pack: unknown option %s\n%s", argv[first], usage);
      return 2;
    }
  }
  if (!full_setup_url.empty() && (!update_from || check)) {
    std::fprintf(stderr, "qora-pack: --full-setup-url goes with --update-from when packing\n%s", usage);
    return 2;
  }
  if (update_from && (list || block_form)) {
    std::fprintf(stderr, "qora-pack: an update payload has one form: --update-from goes with no --list, --single-block or --block-size\n%s", usage);
    return 2;
  }
  if (check) {
    if (!update_from || argc - first != 1) {
      std::fputs(usage, stderr);
      return 2;
    }
    auto base_version = qora::packer::check_base(*update_from, argv[first]);
    if (!base_version) {
      std::fprintf(stderr, "qora-pack: %s\n", base_version.error().c_str());
      return 1;
    }
    std::printf("%s\n", base_version->c_str());
    return 0;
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
  if (update_from) return pack_update(update_from->c_str(), argv[1], argv[2], argv[3], options, full_setup_url);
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
