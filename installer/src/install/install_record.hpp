#pragma once
// The install record "install.json" and the path rules of the folder clean-up, on text only.
// Every path text taken from a record is outside input: only what `safe_relative_path` accepts is
// ever turned into a path below the install folder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.hpp"

namespace qora {

inline constexpr std::string_view install_record_name = "install.json";
inline constexpr std::string_view backup_suffix = ".qora-old";
inline constexpr std::string_view new_file_suffix = ".qora-new";
// The most bytes a record may have, as for the payload's manifest: a longer one is not read. A
// record with a hash per file takes some 120 bytes a file.
inline constexpr std::size_t max_install_record_length = 4u << 20;

// What an installation put into its folder: the payload's version and every installed file,
// relative to the folder, spelt as the manifest spelt it.
struct InstalledFiles {
  std::string version;
  std::vector<std::string> files;
  // The SHA-256 of each file, in the order of `files`; empty when the record holds none (written
  // by an older setup, or from a payload without hashes).
  std::vector<Sha256Digest> sha256 = {};
  // The size in bytes of each file, in the order of `files`; empty when the record holds none.
  // With it a check of the installation tells a file of another length without reading it.
  std::vector<std::uint64_t> sizes = {};

  friend bool operator==(const InstalledFiles&, const InstalledFiles&) = default;
};

// The record's text: two-space pretty JSON, members "version", "files" and, when `sha256` holds one
// hash per file and there is at least one, "sha256" (lowercase hex, laid out as "files"), then
// likewise "sizes" (decimal numbers) when `sizes` holds one size per file; an empty list as [] on
// the member's line, no line break after the final "}".
std::string format_install_record(std::string_view version, std::span<const std::string> files,
                                  std::span<const Sha256Digest> sha256 = {},
                                  std::span<const std::uint64_t> sizes = {});

// The record from the file's bytes, or none when they are longer than max_install_record_length,
// not UTF-8, not JSON, or not the record (a member missing, repeated or of the wrong type).
// Unknown members are ignored. A "sha256" member that is not one 64-digit lowercase hex text per
// file leaves every hash unknown while the version and the files still read: the files are what
// the uninstall needs. A "sizes" member that is not one unsigned number per file likewise leaves
// every size unknown.
std::optional<InstalledFiles> parse_install_record(std::string_view bytes);

// The safe relative paths (backslash-joined) of the previous files that the new list lacks, in the
// previous order. A previous path counts as present when its text equals a new one with ASCII
// case ignored, or when both name the same relative path once separators, "." components, case
// (full Unicode) and the trailing dots and spaces that Windows ignores are set aside; so a respelt
// path of the new list is never stale. Unsafe previous paths are left out.
std::vector<std::string> stale_relative_paths(std::span<const std::string> previous,
                                              std::span<const std::string> current);

// The ancestor folders of the listed files (safe paths only) as a tree: one folder per exact
// spelling of its path, children in the order they are first met. Its size, and the time to build
// and walk it, are linear in the files' total length however deep the paths go: a folder is
// stored as one component below its parent, never as a whole path.
class FolderTree {
 public:
  explicit FolderTree(std::span<const std::string> files);
  FolderTree(const FolderTree&) = delete;  // the names point into this tree's own paths
  FolderTree& operator=(const FolderTree&) = delete;

  // The number of folders.
  std::size_t size() const { return folders_.size(); }

  // Walks the folders depth first, siblings in order: `enter(name, depth)` on going down into a
  // folder (depth 1 for a top-level one); when it returns false nothing below that folder is
  // visited and it gets no `leave`. Otherwise `leave()` follows once everything below the folder
  // has been visited, so that every folder is left after all of its subfolders.
  template <typename Enter, typename Leave>
  void walk(Enter&& enter, Leave&& leave) const {
    std::vector<std::size_t> open;  // the folders entered and not yet left, outermost first
    std::size_t next = first_top_;
    for (;;) {
      if (next != none) {
        if (enter(std::string_view(folders_[next].name), open.size() + 1)) {
          open.push_back(next);
          next = folders_[next].first_child;
        } else {
          next = folders_[next].next_sibling;
        }
        continue;
      }
      if (open.empty()) return;
      leave();
      next = folders_[open.back()].next_sibling;
      open.pop_back();
    }
  }

 private:
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  struct Folder {
    std::string_view name;  // into `paths_`
    std::size_t first_child = none;
    std::size_t last_child = none;
    std::size_t next_sibling = none;
  };
  std::vector<std::string> paths_;  // the safe relative paths; never reallocated once filled
  std::vector<Folder> folders_;
  std::size_t first_top_ = none;
};

// True when the component names the install folder's top-level "data" folder once Windows has
// resolved it: "data", "DATA.", "Data " and other spellings that differ in case or in trailing dots
// and blanks.
bool names_data_folder(std::string_view component);

// The first component of a safe relative path (backslash-separated).
std::string_view first_component(std::string_view relative);

// The file name that a backup name stands for ("QORA.exe" for "QORA.exe.qora-old"), or none when
// the name is not a backup (the suffix is case-sensitive and must follow at least one character).
std::optional<std::string_view> backed_up_name(std::string_view name);

}  // namespace qora
