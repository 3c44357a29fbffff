#include "uninstall/uninstall_run.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "cleanup/delete_path.hpp"
#include "common/os_error.hpp"
#include "common/handles.hpp"
#include "common/long_path.hpp"
#include "common/product.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"
#include "install/folder_cleanup.hpp"
#include "install/install_record.hpp"
#include "install/kept_backups.hpp"
#include "payload/path_rule.hpp"
#include "processes/running_copies.hpp"
#include "common/unexpected_failure.hpp"
#include "registry/registry.hpp"
#include "registry/registry_names.hpp"
#include "shortcuts/shortcuts.hpp"
#include "uninstall/uninstall_rules.hpp"

namespace qora {

namespace {


bool has_metadata(const WidePath& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool is_publisher(const WidePath& folder) { return is_publisher_folder(path_to_utf8(folder)); }

// The checks that the removal makes for the folders of the listed files, each made once per
// folder: every file of a folder gets the same answer, and a list of thousands of files in a few
// hundred folders then costs a few hundred looks at the disk, not thousands. The folder is not
// expected to change under the run.
class FolderChecks {
 public:
  explicit FolderChecks(const WidePath& install_folder) : folder_(install_folder) {}

  // Whether the safe relative path lies in the user's data folder, decided by its first component.
  bool in_data_folder(std::string_view relative) {
    const std::string_view first = first_component(relative);
    const auto [known, added] = data_.try_emplace(std::string(first), false);
    if (added) known->second = qora::in_data_folder(folder_, first);
    return known->second;
  }

  // Whether every folder on the way to the safe relative path is a plain folder, no link.
  bool reaches_without_links(std::string_view relative) {
    const std::size_t last = relative.rfind('\\');
    if (last == std::string_view::npos) return true;
    const std::string_view parent = relative.substr(0, last);
    const auto [known, added] = plain_.try_emplace(std::string(parent), false);
    if (added) known->second = qora::reaches_without_links(folder_, relative, false);
    return known->second;
  }

 private:
  const WidePath& folder_;
  std::unordered_map<std::string, bool> data_;
  std::unordered_map<std::string, bool> plain_;
};

}  // namespace

DataFolderBases system_data_folder_bases() {
  return {known_folder_path(FOLDERID_RoamingAppData), known_folder_path(FOLDERID_LocalAppData), temporary_folder()};
}

std::vector<WidePath> data_folders(const DataFolderBases& bases) {
  const WidePath publisher = path_from_utf8(product::publisher);
  const WidePath long_name = path_from_utf8(product::long_name);
  const WidePath short_name = path_from_utf8(product::short_name);
  const WidePath app_id = path_from_utf8(product::app_id);
  std::vector<WidePath> folders;
  if (bases.roaming) {
    for (const WidePath& relative : {publisher / long_name, long_name, short_name, app_id}) {
      folders.push_back(*bases.roaming / relative);
    }
  }
  if (bases.local) {
    for (const WidePath& relative : {publisher / long_name / L"data", long_name, short_name, app_id}) {
      folders.push_back(*bases.local / relative);
    }
  }
  folders.push_back(bases.temporary / long_name);
  folders.push_back(bases.temporary / short_name);
  return folders;
}

namespace {

Result<UninstallOutcome> uninstall(const WidePath& install_folder, bool remove_data, const ProgressSink& progress,
                                   const UninstallSeams& seams) {
  const auto stage = [&](SetupStage s) { progress(StageEvent{s}); };
  stage(SetupStage::ClosingApp);
  CloseSeams close_seams;
  close_seams.sleep = seams.sleep;
  if (seams.spared_process_id) close_seams.spared_process_ids = {*seams.spared_process_id};
  if (auto closed = seams.close_copies(install_folder, close_seams); !closed) {
    return std::unexpected(closed.error());
  }
  stage(SetupStage::Preparing);
  // Executables that stay running past this run: this program and the spared process. Retrying
  // them would only wait; the after-exit clean-up removes them once they have ended.
  std::vector<WidePath> in_use;
  for (RunningCopy& copy : find_running_copies(install_folder)) {
    if (copy.process_id != seams.spared_process_id) return std::unexpected(still_running_message());
    in_use.push_back(std::move(copy.image));
  }
  if (WidePath self = seams.running_executable(); !self.empty()) in_use.push_back(std::move(self));

  // The scheduled task is deleted by a program of the system that takes a while to start: it
  // works while the shortcuts and files go, and the run waits for it before the registry.
  const std::string task_arguments[] = {"/Delete", "/TN", "Velmora Game Saves Backup", "/F"};
  HiddenRun task_deletion(system_tool_path(L"schtasks.exe"), task_arguments);

  stage(SetupStage::Shortcuts);
  const WidePath executable = install_folder / path_from_utf8(product::main_executable);
  for (ShortcutKind kind : {ShortcutKind::Desktop, ShortcutKind::StartMenu, ShortcutKind::Startup}) {
    remove_shortcuts(kind, executable);
  }
  if (auto stored = read_shortcut_choice_values()) {
    for (auto& value : *stored) {
      if (value == 2) value = 1;
    }
    write_shortcut_choice_values(*stored);
  }

  stage(SetupStage::RemovingFiles);
  UninstallOutcome outcome;
  outcome.install_folder = install_folder;
  const std::vector<std::string> files = uninstall_file_list(read_install_record(install_folder));
  const std::uint64_t n = files.size();
  FolderChecks checks(install_folder);
  // Each file by its extended path: the system takes it as it is, without making it whole again.
  const WidePath files_folder = extended_path(install_folder);
  // The running executables by their system spelling, found once: each file is compared by text
  // with them, spelled the same way from the install folder's system spelling. A running file that
  // a list names in another spelling still stays: its deletion fails, and the full comparison
  // after that failure finds it before any retry.
  const WidePath system_folder = canonical_path(install_folder);
  std::vector<std::string> in_use_texts;
  for (const WidePath& running : in_use) in_use_texts.push_back(normalized_path_text(canonical_path(running)));
  const auto is_in_use = [&](const WidePath& path) {
    return std::ranges::any_of(in_use, [&](const WidePath& running) { return paths_equal(path, running); });
  };
  // What an ended install run left: its temporary files go here, and when it left backups too,
  // each listed file's backup goes with the file below. The backups are looked for only then:
  // most installations hold none, and the look would cost one more query per listed file.
  const bool backups_left = remove_unfinished_files(install_folder);
  // The backup of a listed file, a file or a folder set aside whole, as the install run names it:
  // the install's own. Deleted whole, never through a link (one inside it is removed as a link);
  // what stays (in use) goes to the after-exit clean-up.
  const auto remove_backup = [&](const WidePath& path, const WidePath& relative) {
    WidePath backup = path;
    backup += path_from_utf8(backup_suffix);
    if (!has_metadata(backup)) return;
    WidePath system_backup = system_folder / relative;
    system_backup += path_from_utf8(backup_suffix);
    if (std::ranges::find(in_use_texts, normalized_path_text(system_backup)) != in_use_texts.end() ||
        delete_path(backup)) {
      outcome.leftover_paths.push_back(display_path(backup));
    }
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    auto relative = safe_relative_path(files[i]);
    if (!relative) continue;
    const WidePath path = files_folder / path_from_utf8(*relative);
    progress(FilesEvent{i, n, files[i]});
    const std::string system_text = normalized_path_text(system_folder / path_from_utf8(*relative));
    if (std::ranges::find(in_use_texts, system_text) != in_use_texts.end()) {
      outcome.leftover_paths.push_back(display_path(path));
      continue;
    }
    // Never through a link or junction inside the folder, and never a folder itself: a record
    // that lists a folder (say "data") must not make what is inside it go. Nor the user's data,
    // whatever the record lists, unless its removal was asked for.
    if (!remove_data && checks.in_data_folder(*relative)) continue;
    if (!checks.reaches_without_links(*relative)) continue;
    if (backups_left) remove_backup(path, path_from_utf8(*relative));
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (attributes == INVALID_FILE_ATTRIBUTES && means_gone(::GetLastError())) continue;
    // Most files go at the first attempt; only one that resists is retried and looked at again.
    if (delete_file(path)) continue;
    if (is_in_use(display_path(path))) {
      outcome.leftover_paths.push_back(display_path(path));
      continue;
    }
    remove_with_retry(path, seams.sleep);
    // Still there after every try (held open, say): the after-exit clean-up tries again.
    if (has_metadata(path)) outcome.leftover_paths.push_back(display_path(path));
  }
  progress(FilesEvent{n, n, ""});
  // New files that a failed install run could not delete are the install's too: they go by the
  // same rules as the listed files (never through a link, the data folder only when asked).
  if (const std::optional<KeptFiles> kept = read_kept_backups(files_folder)) {
    for (const std::string& name : kept->placed) {
      auto relative = safe_relative_path(name);
      if (!relative) continue;
      if (!remove_data && checks.in_data_folder(*relative)) continue;
      if (!checks.reaches_without_links(*relative)) continue;
      const WidePath path = files_folder / path_from_utf8(*relative);
      const DWORD attributes = ::GetFileAttributesW(path.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      if (!delete_file(path) && has_metadata(path)) outcome.leftover_paths.push_back(display_path(path));
    }
  }
  // The list of backups that a failed install run could not put back: with the files gone it
  // names nothing. A folder of that name is not the install's.
  const WidePath kept_list = files_folder / path_from_utf8(kept_backups_name);
  if (const DWORD attributes = ::GetFileAttributesW(kept_list.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) && !delete_file(kept_list)) {
    outcome.leftover_paths.push_back(display_path(kept_list));
  }
  prune_empty_folders(install_folder, files, remove_data ? DataFolder::Remove : DataFolder::Keep);
  outcome.folders_to_prune.push_back(install_folder);
  if (install_folder.has_parent_path() && is_publisher(install_folder.parent_path())) {
    outcome.folders_to_prune.push_back(install_folder.parent_path());
  }
  ::RemoveDirectoryW(install_folder.c_str());

  (void)task_deletion.wait();

  stage(SetupStage::Registering);
  (void)delete_user_tree(registry_names::uninstall_key());
  remove_legacy_run_value();
  for (const auto& key : registry_names::messaging_host_keys()) (void)delete_user_tree(key);

  if (remove_data) {
    (void)delete_user_tree(registry_names::product_key());
    delete_user_key_if_empty(registry_names::publisher_key());
    stage(SetupStage::RemovingData);
    for (const WidePath& folder : data_folders(seams.data_folder_bases())) {
      if (has_metadata(folder) && delete_path(folder)) outcome.leftover_paths.push_back(folder);
      if (folder.has_parent_path() && is_publisher(folder.parent_path())) {
        outcome.folders_to_prune.push_back(folder.parent_path());
      }
    }
  }
  stage(SetupStage::Finishing);
  return outcome;
}

}  // namespace

Result<UninstallOutcome> run_uninstall(const WidePath& install_folder, bool remove_data, const ProgressSink& progress,
                                       const UninstallSeams& seams) {
  try {
    return uninstall(install_folder, remove_data, progress, seams);
  } catch (...) {
    return std::unexpected(unexpected_failure_text(std::current_exception()));
  }
}

}  // namespace qora
