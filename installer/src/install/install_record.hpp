#pragma once
// The install record "install.json" and the path rules of the folder clean-up, on text only.
// Every path text taken from a record is outside input: only what `safe_relative_path` accepts is
// ever turned into a path below the install folder.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qora {

inline constexpr std::string_view install_record_name = "install.json";
inline constexpr std::string_view backup_suffix = ".qora-old";
inline constexpr std::string_view new_file_suffix = ".qora-new";

// What an installation put into its folder: the payload's version and every installed file,
// relative to the folder, spelt as the manifest spelt it.
struct InstalledFiles {
  std::string version;
  std::vector<std::string> files;

  friend bool operator==(const InstalledFiles&, const InstalledFiles&) = default;
};

// The record's text: two-space pretty JSON, members "version" then "files", an empty list as []
// on the member's line, no line break after the final "}".
std::string format_install_record(std::string_view version, std::span<const std::string> files);

// The record from the file's bytes, or none when they are not UTF-8, not JSON, or not the record
// (a member missing, repeated or of the wrong type). Unknown members are ignored.
std::optional<InstalledFiles> parse_install_record(std::string_view bytes);

// The safe relative paths (backslash-joined) of the previous files that the new list lacks, in the
// previous order. A previous path counts as present when its text equals a new one with ASCII
// case ignored, or when both name the same relative path once separators, "." components, case
// (full Unicode) and the trailing dots and spaces that Windows ignores are set aside; so a respelt
// path of the new list is never stale. Unsafe previous paths are left out.
std::vector<std::string> stale_relative_paths(std::span<const std::string> previous,
                                              std::span<const std::string> current);

// The ancestor folders of the listed files (safe paths only), relative and backslash-joined,
// deepest first (equal depth in collection order), with neighbouring repeats dropped.
std::vector<std::string> folders_to_prune(std::span<const std::string> files);

// The file name that a backup name stands for ("QORA.exe" for "QORA.exe.qora-old"), or none when
// the name is not a backup (the suffix is case-sensitive and must follow at least one character).
std::optional<std::string_view> backed_up_name(std::string_view name);

}  // namespace qora
