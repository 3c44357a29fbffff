#include "install/install_run.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "cleanup/delete_path.hpp"
#include "common/handles.hpp"
#include "common/long_path.hpp"
#include "common/os_error.hpp"
#include "common/product.hpp"
#include "common/system.hpp"
#include "common/unexpected_failure.hpp"
#include "common/win_text.hpp"
#include "install/background_hasher.hpp"
#include "install/folder_cleanup.hpp"
#include "install/install_dir.hpp"
#include "install/journal.hpp"
#include "install/kept_backups.hpp"
#include "install/update_rules.hpp"
#include "install/whole_file.hpp"
#include "install/work_pool.hpp"
#include "payload/container.hpp"
#include "payload/patch.hpp"
#include "payload/path_rule.hpp"
#include "payload/x86_filter.hpp"
#include "processes/running_copies.hpp"
#include "shortcuts/shortcut_rules.hpp"

namespace qora {

namespace {


constexpr std::size_t chunk_size = 262144;
constexpr auto files_event_interval = std::chrono::milliseconds(60);

WidePath with_suffix(const WidePath& file, std::wstring_view suffix) {
  WidePath out = file;
  out += suffix;
  return out;
}

bool has_metadata(const WidePath& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Writes the whole buffer, continuing after partial writes.
Result<void> write_all(HANDLE file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD request = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file, bytes.data(), request, &written, nullptr)) return std::unexpected(last_os_error_text());
    if (written == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes = bytes.subspan(written);
  }
  return {};
}

// Sends files events at most once per 60 ms; the first chunk of the run is always reported. Bytes
// are counted as they are written, on any thread; the events go out on the run's thread only.
class FilesReporter {
 public:
  FilesReporter(const ProgressSink& progress, const MonotonicClock& now, std::uint64_t total)
      : progress_(progress), now_(now), total_(total) {}

  // Any thread: `length` more bytes stand written in temporary files.
  void written(std::uint64_t length) { done_.fetch_add(length, std::memory_order_relaxed); }

  // The run's thread: an event naming `file` when bytes were written since the last one and its
  // time has come.
  void report(const std::string& file) {
    const std::uint64_t done = done_.load(std::memory_order_relaxed);
    if (done == reported_done_) return;
    const auto time = now_();
    if (!reported_ || time - last_ >= files_event_interval) {
      progress_(FilesEvent{done, total_, file});
      reported_ = true;
      reported_done_ = done;
      last_ = time;
    }
  }
  void finished() { progress_(FilesEvent{total_, total_, ""}); }

 private:
  const ProgressSink& progress_;
  const MonotonicClock& now_;
  std::uint64_t total_;
  std::atomic<std::uint64_t> done_ = 0;
  std::uint64_t reported_done_ = 0;
  bool reported_ = false;  // the first chunk of the run is always reported
  std::chrono::steady_clock::time_point last_{};
};

// Creates (or truncates) a ".qora-new" file for writing; others may read, write and delete it
// meanwhile. Opened for deletion too, so that it can be renamed through this handle.
FileHandle create_temporary(const WidePath& temporary) {
  return FileHandle(::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Renames the open file to `to` (an extended path), replacing what stands there, through its
// handle: no second open of the file by name. The system's error code, or ERROR_SUCCESS.
DWORD rename_open_file(HANDLE file, const WidePath& to) {
  using SetInformation = LONG(NTAPI*)(HANDLE, void*, void*, ULONG, int);
  using StatusToError = ULONG(NTAPI*)(LONG);
  static const auto functions = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return std::pair{reinterpret_cast<SetInformation>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtSetInformationFile"))),
                     reinterpret_cast<StatusToError>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlNtStatusToDosError")))};
  }();
  const auto [set_information, status_to_error] = functions;
  if (!set_information || !status_to_error) return ERROR_CALL_NOT_IMPLEMENTED;
  // The system's own form of the path: "\\?\" becomes "\??\".
  std::wstring name = to.native();
  if (!name.starts_with(LR"(\\?\)")) return ERROR_BAD_PATHNAME;
  name[1] = L'?';
  name[2] = L'?';
  constexpr int file_rename_information = 10;
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  std::vector<std::uint8_t> info(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t), 0);
  auto* header = reinterpret_cast<FILE_RENAME_INFO*>(info.data());
  header->ReplaceIfExists = TRUE;
  header->RootDirectory = nullptr;
  header->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(header->FileName, name.data(), name_bytes);
  struct {
    LONG status;
    ULONG_PTR information;
  } io{};
  const LONG status = set_information(file, &io, info.data(), static_cast<ULONG>(info.size()), file_rename_information);
  return status >= 0 ? ERROR_SUCCESS : status_to_error(status);
}

// rename_open_file with the pacing of rename_with_retry: up to 25 attempts 250 ms apart, none more
// after an error that cannot pass.
IoResult<void> rename_open_file_with_retry(HANDLE file, const WidePath& to, const Sleep& sleep) {
  DWORD error = ERROR_SUCCESS;
  (void)retry(RetrySchedule::fixed(25), sleep, [&] {
    error = rename_open_file(file, to);
    return error == ERROR_SUCCESS || !may_pass(error);
  });
  if (error == ERROR_SUCCESS) return {};
  return std::unexpected(os_io_error(error));
}

// True when the attributes are those of a real folder, no link to one.
bool is_real_folder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Moves what stands at `path` aside to `backup` in the same folder: a file by `rename_with_retry`, a
// link as the link itself, so that what it leads to is never moved, a folder whole. A backup left
// there by an earlier run goes first if it is in the way, whatever it is (a link as a link). The
// error text on failure.
Result<void> set_aside(const WidePath& path, const WidePath& backup, const Sleep& sleep) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (is_real_folder(attributes)) {
    // Windows refuses a replacing rename where a folder is involved: nothing may stand at the
    // backup's name.
    delete_path(backup);
    DWORD error = ERROR_SUCCESS;
    const bool moved = retry(RetrySchedule::fixed(25), sleep, [&] {
      if (::MoveFileExW(path.c_str(), backup.c_str(), 0)) return true;
      error = ::GetLastError();
      return false;
    });
    if (!moved) return std::unexpected(os_error_text(error));
    return {};
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    const DWORD error = rename_link(path, backup.filename().wstring());
    if (error == ERROR_SUCCESS) return {};
    if (error == ERROR_NOT_A_REPARSE_POINT) {
      return std::unexpected(std::string("a link stands there that cannot be moved aside without moving what it leads to"));
    }
    return std::unexpected(os_error_text(error));
  }
  // The first attempt replaces a backup left there; only when it fails is that backup deleted
  // (a read-only one cannot be replaced, a folder never) before the patient attempts.
  if (::MoveFileExW(path.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  delete_path(backup);
  if (auto moved = rename_with_retry(path, backup, sleep); !moved) return std::unexpected(moved.error().text);
  return {};
}

// One hash per listed file for the install record, when the payload gives every file one: the
// manifest's paths in order, then the legacy name, a copy of the main executable. None otherwise.
std::vector<Sha256Digest> record_hashes(const Header& header, std::span<const std::string> listed) {
  std::vector<Sha256Digest> out;
  out.reserve(listed.size());
  std::optional<Sha256Digest> main_executable;
  for (const Entry& entry : header.files) {
    if (!entry.sha256) return {};
    out.push_back(*entry.sha256);
    if (entry.path == product::main_executable) main_executable = entry.sha256;
  }
  for (std::size_t i = header.files.size(); i < listed.size(); ++i) {
    if (listed[i] != product::legacy_executable || !main_executable) return {};
    out.push_back(*main_executable);
  }
  return out;
}

// The size of each listed file for the install record, alongside its hashes (so only when
// `record_hashes` gives them): a check of the installation then tells a file of another length
// without reading it.
std::vector<std::uint64_t> record_sizes(const Header& header, std::span<const std::string> listed) {
  if (record_hashes(header, listed).empty()) return {};
  std::vector<std::uint64_t> out;
  out.reserve(listed.size());
  std::uint64_t main_executable = 0;
  for (const Entry& entry : header.files) {
    out.push_back(entry.size);
    if (entry.path == product::main_executable) main_executable = entry.size;
  }
  for (std::size_t i = header.files.size(); i < listed.size(); ++i) out.push_back(main_executable);
  return out;
}

std::string damaged_file_text(const std::string& name) {
  return "The setup file is damaged: the bytes of " + name + " do not match their SHA-256 in the payload.";
}

// The user's message when an update does not apply: why, that nothing changed, and what to run.
std::string update_refused_text(const Header& header, const UpdateRefusal& refusal) {
  std::string text = "This update does not apply: " + refusal.text + ". Nothing was changed. Run the full setup of " +
                     std::string(product::short_name) + " " + header.version + " instead";
  if (header.full_setup_url) text += ", from " + *header.full_setup_url;
  return text + ".";
}

// A folder that could not be made, and the system's error text.
struct FolderFailure {
  WidePath folder;
  std::string error;
};

std::string folder_failure_text(const FolderFailure& failure) {
  return "The folder " + path_to_utf8(display_path(failure.folder)) + " could not be created: " + failure.error;
}

// Opens `target` for reading, never through a link, when it is a plain file of its own: no link,
// no second name (a hard link elsewhere would otherwise keep sharing the content), no read-only,
// hidden or system attribute (a placed file has none), and `size` bytes long. Only such a file may
// be left in place as the payload's copy.
FileHandle open_plain_file(const WidePath& target, std::uint64_t size) {
  FileHandle file(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                                nullptr));
  if (!file) return file;
  // The two small queries, not GetFileInformationByHandle: that one also asks for the file's
  // name, which costs several times the whole comparison under Wine.
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard)) {
    return {};
  }
  constexpr DWORD unusual = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY |
                            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if ((basic.FileAttributes & unusual) || standard.Directory || standard.NumberOfLinks != 1) return {};
  if (static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) != size) return {};
  return file;
}

// True when `target` already holds exactly `bytes` as a plain file of its own (see
// open_plain_file). Such a file is left as it is: placing it again would only move the same bytes
// through a temporary file and a backup.
bool holds_same_bytes(const WidePath& target, std::span<const std::uint8_t> bytes) {
  const FileHandle file = open_plain_file(target, bytes.size());
  if (!file) return false;
  // One byte more than expected is asked for: a file that grew meanwhile does not compare equal.
  thread_local std::vector<std::uint8_t> existing;
  existing.resize(bytes.size() + 1);
  std::size_t have = 0;
  while (have < existing.size()) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), existing.data() + have, static_cast<DWORD>(existing.size() - have), &read, nullptr)) {
      return false;
    }
    if (read == 0) break;
    have += read;
  }
  return have == bytes.size() && std::equal(bytes.begin(), bytes.end(), existing.begin());
}

// The SHA-256 of `target` when it is a plain file of its own (see open_plain_file) of `size`
// bytes: the disk is read, the record is not trusted.
std::optional<Sha256Digest> plain_file_hash(const WidePath& target, std::uint64_t size) {
  const FileHandle file = open_plain_file(target, size);
  if (!file) return std::nullopt;
  thread_local std::vector<std::uint8_t> buffer;
  buffer.resize(chunk_size);
  Sha256 hash;
  std::uint64_t have = 0;
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) return std::nullopt;
    if (read == 0) break;
    have += read;
    if (have > size) return std::nullopt;  // grew meanwhile
    hash.update(std::span(buffer.data(), read));
  }
  if (have != size) return std::nullopt;
  return hash.finish();
}

bool holds_bytes_with_hash(const WidePath& target, std::uint64_t size, const Sha256Digest& sha256) {
  const auto found = plain_file_hash(target, size);
  return found && *found == sha256;
}

// Runs `work(k)` for every k below `count` on up to `threads` threads, this one among them. The
// first exception is thrown again here once every thread has stopped.
template <class Work>
void on_threads(std::size_t count, std::size_t threads, const Work& work) {
  std::atomic<std::size_t> next = 0;
  std::mutex thrown_lock;
  std::exception_ptr thrown;
  const auto serve = [&]() noexcept {
    try {
      for (std::size_t k; (k = next.fetch_add(1)) < count;) work(k);
    } catch (...) {
      std::lock_guard lock(thrown_lock);
      if (!thrown) thrown = std::current_exception();
      next = count;
    }
  };
  std::vector<std::thread> helpers;
  threads = std::min(std::max<std::size_t>(threads, 1), count);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(serve);
    } catch (...) {
      break;  // fewer threads do the same work
    }
  }
  serve();
  for (std::thread& helper : helpers) helper.join();
  if (thrown) std::rethrow_exception(thrown);
}

// A view of the first `size` bytes of an open file, unmapped when dropped: the update reads a
// source file and writes a patched one through such views, so neither takes process memory of
// its size. A file of no bytes has an empty view.
class FileView {
 public:
  FileView() = default;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  ~FileView() {
    if (data_) ::UnmapViewOfFile(data_);
  }
  // False, with the system's error set, when the view cannot be made.
  bool map(HANDLE file, std::uint64_t size, bool writable) {
    if (size == 0) return true;
    mapping_ = MappingHandle(::CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                                  static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr));
    if (!mapping_) return false;
    data_ = static_cast<std::uint8_t*>(
        ::MapViewOfFile(mapping_.get(), writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size)));
    if (!data_) return false;
    size_ = static_cast<std::size_t>(size);
    return true;
  }
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappingHandle mapping_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The install folder in extended form without trailing separators: the root of every file
// operation of a run.
WidePath files_root(const WidePath& dir) {
  std::wstring text = extended_path(dir).native();
  while (text.size() > path_root_length(text) && text.ends_with(L'\\')) text.pop_back();
  return WidePath(std::move(text));
}

// The text by which two spellings of one path under the install folder compare alike.
std::wstring folded(std::wstring text) {
  if (!text.empty()) ::CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// Files up to this size are read whole by the run's thread and written by a worker; larger ones
// are written by the run's thread in chunks and only closed and renamed by a worker.
constexpr std::uint64_t small_file_limit = chunk_size;

// One file for a worker to put in place.
struct Placement {
  std::size_t index = 0;           // manifest position: the earliest failure is the one reported
  const std::string* name = nullptr;  // the manifest path, for messages
  const std::optional<Sha256Digest>* sha256 = nullptr;  // the manifest's hash of the file, if any
  WidePath target;
  WidePath temporary;
  bool in_new_folder = false;        // its folder was made by this run: nothing stands in the way
  std::vector<std::uint8_t> bytes;   // a small file's content, still to be written
  FileHandle file;                   // a large file's complete ".qora-new" file, still open
};

struct PlacementFailure {
  std::size_t index;
  std::string message;
};

class InstallRun {
 public:
  InstallRun(const InstallRequest& request, const ProgressSink& progress, const InstallSeams& seams,
             UpdateRefusal* refusal)
      : dir_(request.dir), files_(files_root(request.dir)), request_(request), progress_(progress), seams_(seams),
        refusal_(refusal) {}

  Result<InstallSuccess> run(std::span<const std::uint8_t> payload);

  // Undoes what the run placed and returns `message` with a note on files that could not be put
  // back (their backups stay, listed for the next run). For every failure before the commit.
  // Stops the workers first: nothing is placed once the rollback has begun.
  std::string roll_back(std::string message);

 private:
  void stage(SetupStage s) { progress_(StageEvent{s}); }
  // Test points may come from any thread; the hook sees them one at a time.
  void point(PlacementPoint p, const WidePath& target) {
    if (!seams_.on_point) return;
    std::lock_guard lock(point_lock_);
    seams_.on_point(p, display_path(target));
  }
  Result<void> copy_files(PayloadReader& reader, const Header& header, FilesReporter& files);
  Result<void> place(PayloadReader& reader, std::size_t index, const Entry& entry, FilesReporter& files);
  Result<void> put_in_place(Placement& placement);
  std::optional<PlacementFailure> work(Placement& placement) noexcept;
  Result<bool> replace_legacy_executable();
  std::expected<void, FolderFailure> make_folders(const WidePath& folder, bool inside);
  // `steps`: an update's, whose files to build are the only ones to make room for.
  Result<void> check_space(const Header& header, const std::vector<UpdateStep>* steps = nullptr) const;
  // The steps after the files, shared by both roads: the legacy name, the commit, the stale files,
  // the record, the uninstall entry and the shortcuts.
  Result<InstallSuccess> finish(const Header& header, const std::optional<InstalledFiles>& previous,
                                std::uint64_t total);
  // The update road: the payload's files are made from the installed version's.
  Result<InstallSuccess> run_update(PayloadReader& reader);
  std::vector<std::optional<Sha256Digest>> probe(std::span<const FileProbe> probes);
  WidePath variant_path(const std::string& manifest_path, FileVariant variant);
  Result<void> build_file(PayloadReader& reader, const Header& header, std::size_t index, const UpdatePlan& plan,
                          FilesReporter& files);
  Result<void> place_built_files(const Header& header, const UpdatePlan& plan);
  void prepare_record(const Header& header);
  void find_intact_files(const Header& header);
  // Tells the reader which files the run will decode: all but the intact ones.
  void select_wanted(PayloadReader& reader) const {
    const std::unique_ptr<bool[]> wanted(new bool[intact_.size()]);
    for (std::size_t i = 0; i < intact_.size(); ++i) wanted[i] = intact_[i] == 0;
    reader.select(std::span<const bool>(wanted.get(), intact_.size()));
  }
  bool real_folders_up_to(const std::string& relative);

  using Pool = WorkPool<Placement, PlacementFailure>;

  WidePath dir_;
  // The install folder in extended form: every file operation of the run goes through it, so names
  // are taken exactly as the payload gives them, at any length.
  WidePath files_;
  const InstallRequest& request_;
  const ProgressSink& progress_;
  const InstallSeams& seams_;
  ReplacementJournal journal_;
  std::mutex point_lock_;
  FilesReporter* files_reporter_ = nullptr;  // while copying
  std::unordered_set<std::wstring> ready_folders_;  // stand as real folders (checked or made)
  std::unordered_set<std::wstring> made_folders_;   // made by this run: new, and empty of old files
  WidePath temporary_;  // the ".qora-new" file the run's thread is writing, if any
  // The new install record, complete under its temporary name from the start of the copying until
  // the commit gives it its name, and the file list it holds.
  std::optional<PreparedWholeFile> record_;
  std::vector<std::string> record_files_;
  // Per manifest entry: its file already stands in place with exactly the payload's bytes, so the
  // run neither decodes nor touches it.
  std::vector<std::uint8_t> intact_;
  std::mutex folder_check_lock_;
  std::unordered_map<std::wstring, bool> real_folders_;  // a folder step, and whether it is a real folder
  // Hashes what the run's thread decodes for a large file while the thread goes on decoding.
  std::optional<BackgroundHasher> hasher_;
  std::vector<std::uint8_t> buffer_;
  std::unique_ptr<Pool> pool_;  // while copying
  // The update road: why it does not apply (for the caller), the temporary files it made or took
  // over (a rollback deletes them), and the paths (by path identity) that the folder's list of
  // kept backups names, which its settling changes after the check.
  UpdateRefusal* refusal_ = nullptr;
  std::vector<WidePath> update_temporaries_;
  std::unordered_set<std::string> kept_backups_;
  std::unordered_set<std::string> kept_placed_;
};

// Makes `folder` (extended form) with its missing parents; the journal records each one made, so
// that a rollback removes it again once it is empty. Inside the install folder every step must be a
// real folder: a link or a file standing in the place of one is set aside like a file in the way
// (the rollback puts it back), so that nothing is ever written through a link to somewhere else.
// Above the install folder, what stands there is followed as the user made it. A step already
// checked or made by this run is not looked at again.
std::expected<void, FolderFailure> InstallRun::make_folders(const WidePath& folder, bool inside) {
  const std::wstring& text = folder.native();
  if (ready_folders_.contains(text)) return {};  // the common case: a folder of an earlier file
  std::size_t start = inside ? files_.native().size() + 1 : path_root_length(text);
  while (start < text.size()) {
    std::size_t end = text.find(L'\\', start);
    if (end == std::wstring::npos) end = text.size();
    if (end > start) {
      std::wstring step_text = text.substr(0, end);
      if (!ready_folders_.contains(step_text)) {
        const WidePath step(step_text);
        const DWORD attributes = ::GetFileAttributesW(step.c_str());
        const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
        const bool usable = exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                            !(inside && (attributes & FILE_ATTRIBUTE_REPARSE_POINT));
        if (!usable) {
          std::optional<WidePath> backup;
          if (exists && inside) {
            backup = with_suffix(step, L".qora-old");
            delete_path(*backup);
            if (auto moved = set_aside(step, *backup, seams_.sleep); !moved) {
              return std::unexpected(FolderFailure{step, moved.error()});
            }
          }
          if (!::CreateDirectoryW(step.c_str(), nullptr)) {
            const DWORD error = ::GetLastError();
            if (backup) ::MoveFileExW(backup->c_str(), step.c_str(), 0);
            return std::unexpected(FolderFailure{step, os_error_text(error)});
          }
          journal_.add({step, backup, true});
          made_folders_.insert(step_text);
        }
        ready_folders_.insert(std::move(step_text));
      }
    }
    start = end + 1;
  }
  return {};
}

std::string InstallRun::roll_back(std::string message) {
  if (pool_) {
    pool_->cancel();
    (void)pool_->finish();
    pool_.reset();
  }
  if (!temporary_.empty()) ::DeleteFileW(temporary_.c_str());
  temporary_.clear();
  for (const WidePath& temporary : update_temporaries_) ::DeleteFileW(temporary.c_str());
  update_temporaries_.clear();
  record_.reset();  // before the journal, which removes the folders this run made when empty
  const ReplacementJournal::Left left = journal_.roll_back(seams_.sleep);
  if (left.kept.empty() && left.placed.empty()) return message;
  // The targets are the extended install folder joined with a relative path: that part, by text
  // (the library's path decomposition does not read extended roots alike).
  const auto names = [&](const std::vector<ReplacementJournal::Record>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(path_to_utf8(record.target.native().substr(files_.native().size() + 1)));
    return out;
  };
  const std::vector<std::string> kept = names(left.kept);
  const std::vector<std::string> placed = names(left.placed);
  std::optional<std::string> list_error;
  if (auto written = write_kept_backups(files_, kept, placed); !written) list_error = written.error().text;
  if (!message.empty() && message.back() != '.') message += '.';
  return message + " " + kept_backups_note(kept, placed, list_error);
}

// The run needs room for every new file (the ones it replaces are only moved aside), the legacy
// copy and the record; refused before the folder is made.
Result<void> InstallRun::check_space(const Header& header, const std::vector<UpdateStep>* steps) const {
  if (!seams_.volume_space) return {};
  const std::optional<VolumeSpace> space = seams_.volume_space(dir_);
  if (!space) return {};
  std::vector<std::uint64_t> sizes;
  std::vector<std::string> listed;
  std::optional<std::uint64_t> legacy_copy;
  const bool legacy = has_metadata(dir_ / path_from_utf8(product::legacy_executable));
  for (std::size_t i = 0; i < header.files.size(); ++i) {
    const Entry& entry = header.files[i];
    if (!steps || (*steps)[i] == UpdateStep::Build) sizes.push_back(entry.size);
    listed.push_back(entry.path);
    if (legacy && entry.path == product::main_executable) legacy_copy = entry.size;
  }
  if (legacy_copy) listed.emplace_back(product::legacy_executable);
  const std::uint64_t record_bytes =
      format_install_record(header.version, listed, record_hashes(header, listed), record_sizes(header, listed)).size();
  const std::uint64_t needed = install_space_needed(sizes, legacy_copy, record_bytes, space->cluster_bytes);
  if (needed <= space->free_bytes) return {};
  return std::unexpected(not_enough_space_text(path_to_utf8(dir_), needed, space->free_bytes));
}

// Writes and flushes the new install record under its temporary name before any payload file is
// written: a flush after them waits, on some file systems, for all their bytes to reach the disk
// (some 40 to 200 ms for the sample payload under Wine). The commit then only renames it. The list is
// the one the run ends with when it succeeds: the manifest's paths, and the legacy name when that
// file is there now (the run replaces it or fails). Not prepared when a payload file would be
// placed through the record's names; written whole at the end then, as when preparing failed.
void InstallRun::prepare_record(const Header& header) {
  const auto record_identity = path_identity(install_record_name);
  std::string temporary_name(install_record_name);
  temporary_name += new_file_suffix;
  const auto temporary_identity = path_identity(temporary_name);
  for (const Entry& entry : header.files) {
    const auto identity = path_identity(entry.path);
    if (identity == record_identity || identity == temporary_identity) return;
  }
  record_files_.reserve(header.files.size() + 1);
  for (const Entry& entry : header.files) record_files_.push_back(entry.path);
  if (has_metadata(files_ / path_from_utf8(product::legacy_executable))) {
    record_files_.emplace_back(product::legacy_executable);
  }
  record_.emplace(files_ / path_from_utf8(install_record_name),
                  format_install_record(header.version, record_files_, record_hashes(header, record_files_),
                                        record_sizes(header, record_files_)));
}

// True when every folder on the way from the install folder to the file at `relative` (a safe
// relative path) is a real folder: a file reached through a link to somewhere else is never the
// installed copy. Any thread; each folder is looked at once per run.
bool InstallRun::real_folders_up_to(const std::string& relative) {
  std::wstring step = files_.native();
  const std::wstring wide = path_from_utf8(relative).native();
  for (std::size_t start = 0, end; (end = wide.find(L'\\', start)) != std::wstring::npos; start = end + 1) {
    step += L'\\';
    step.append(wide, start, end - start);
    {
      std::lock_guard lock(folder_check_lock_);
      if (const auto known = real_folders_.find(step); known != real_folders_.end()) {
        if (!known->second) return false;
        continue;
      }
    }
    const bool real = is_real_folder(::GetFileAttributesW(step.c_str()));
    std::lock_guard lock(folder_check_lock_);
    real_folders_.emplace(step, real);
    if (!real) return false;
  }
  return true;
}

// Finds the entries whose file already stands in the folder holding exactly the bytes of the
// payload's hash, hashing the files on several threads. Only entries with a hash can be found so;
// in a folder this run has just made nothing stands yet.
void InstallRun::find_intact_files(const Header& header) {
  if (made_folders_.contains(files_.native())) return;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < header.files.size(); ++i) {
    if (header.files[i].sha256) candidates.push_back(i);
  }
  on_threads(candidates.size(), seams_.placement_threads, [&](std::size_t k) {
    const Entry& entry = header.files[candidates[k]];
    const auto relative = safe_relative_path(entry.path);
    if (!relative || !real_folders_up_to(*relative)) return;
    intact_[candidates[k]] = holds_bytes_with_hash(files_ / path_from_utf8(*relative), entry.size, *entry.sha256);
  });
}

// Places every entry in manifest order: the run's thread reads the payload and writes large files,
// the workers write small files and put every file in place. On a failure, the earliest entry's
// message (by manifest order) among the failures is the run's.
Result<void> InstallRun::copy_files(PayloadReader& reader, const Header& header, FilesReporter& files) {
  files_reporter_ = &files;
  // The workers use the reporter and the manifest's names, both owned by the caller's frame: on
  // every way out of here, an exception too, they are stopped and joined first.
  struct StopWorkers {
    InstallRun& run;
    ~StopWorkers() {
      run.hasher_.reset();
      if (!run.pool_) return;
      run.pool_->cancel();
      (void)run.pool_->finish();
      run.pool_.reset();
      run.files_reporter_ = nullptr;
    }
  } stop_workers{*this};
  Pool::Limits limits;
  limits.threads = seams_.placement_threads;
  limits.max_tasks = 256;
  limits.max_weight = 4u << 20;
  pool_ = std::make_unique<Pool>(
      limits, [this](Placement& p) { return work(p); },
      [](Placement& p) {
        p.file.reset();
        ::DeleteFileW(p.temporary.c_str());
      });
  // The large files the run writes and checks against a hash share one hashing thread.
  const bool hashed_large_file = std::ranges::any_of(std::views::iota(std::size_t{0}, header.files.size()), [&](std::size_t i) {
    return !intact_[i] && header.files[i].sha256 && header.files[i].size > small_file_limit;
  });
  if (hashed_large_file) hasher_.emplace(chunk_size);
  std::optional<PlacementFailure> failure;
  for (std::size_t index = 0; index < header.files.size() && !pool_->stopped(); ++index) {
    if (auto placed = place(reader, index, header.files[index], files); !placed) {
      failure = PlacementFailure{index, std::move(placed.error())};
      pool_->cancel();
    }
  }
  std::vector<PlacementFailure> failures = pool_->finish();
  // An exception on a worker fails the run as it would on this thread: the caller rolls back.
  if (const std::exception_ptr thrown = pool_->exception()) std::rethrow_exception(thrown);
  pool_.reset();
  if (failure) failures.push_back(std::move(*failure));
  if (failures.empty()) return {};
  auto first = std::ranges::min_element(failures, {}, &PlacementFailure::index);
  return std::unexpected(std::move(first->message));
}

Result<void> InstallRun::place(PayloadReader& reader, std::size_t index, const Entry& entry, FilesReporter& files) {
  const std::string& name = entry.path;
  if (intact_[index]) {
    if (auto skipped = reader.skip(entry.size); !skipped) {
      return std::unexpected("The setup file is damaged: " + skipped.error().text);
    }
    files.written(entry.size);
    files.report(name);
    return {};
  }
  auto relative = safe_relative_path(name);
  if (!relative) return std::unexpected(relative.error().text);
  Placement placement;
  placement.index = index;
  placement.name = &name;
  placement.sha256 = &entry.sha256;
  placement.target = files_ / path_from_utf8(*relative);
  const WidePath folder = placement.target.parent_path();
  if (auto made = make_folders(folder, true); !made) return std::unexpected(folder_failure_text(made.error()));
  placement.in_new_folder = made_folders_.contains(folder.native());
  placement.temporary = with_suffix(placement.target, L".qora-new");

  if (entry.size <= small_file_limit) {
    placement.bytes.resize(static_cast<std::size_t>(entry.size));
    if (auto read = reader.read_exact(placement.bytes); !read) {
      return std::unexpected("The setup file is damaged: " + read.error().text);
    }
    const std::size_t weight = placement.bytes.size();
    pool_->submit(std::move(placement), weight);
    files.report(name);
    return {};
  }

  // After a worker failed, the rest of this file is neither decoded nor written: the run ends on
  // that failure.
  const auto abandon_file = [&] {
    placement.file.reset();
    ::DeleteFileW(placement.temporary.c_str());
    temporary_.clear();
  };
  if (pool_->stopped()) return {};
  temporary_ = placement.temporary;
  placement.file = create_temporary(placement.temporary);
  if (!placement.file) return std::unexpected(name + " could not be written: " + last_os_error_text());
  // With a hash, each chunk is decoded into a buffer of the hasher's, which hashes it while this
  // thread goes on.
  BackgroundHasher* const hasher = entry.sha256 ? &*hasher_ : nullptr;
  std::uint64_t remaining = entry.size;
  while (remaining > 0) {
    if (pool_->stopped()) {
      abandon_file();
      return {};
    }
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk_size));
    const std::span<std::uint8_t> buffer = hasher ? hasher->acquire() : std::span<std::uint8_t>(buffer_);
    const std::span<std::uint8_t> chunk = buffer.first(length);
    if (auto read = reader.read_exact(chunk); !read) {
      return std::unexpected("The setup file is damaged: " + read.error().text);
    }
    if (auto written = write_all(placement.file.get(), chunk); !written) {
      return std::unexpected(name + " could not be written: " + written.error());
    }
    if (hasher) hasher->submit(buffer, length);
    remaining -= length;
    files.written(length);
    files.report(name);
    point(PlacementPoint::ChunkWritten, placement.target);
  }
  // Checked before the file can go under its name.
  if (hasher && hasher->finish() != *entry.sha256) {
    abandon_file();
    return std::unexpected(damaged_file_text(name));
  }
  // From here the worker owns the temporary file: it deletes it if it cannot place it. Until the
  // queue has taken it, a rollback deletes it.
  pool_->submit(std::move(placement), 0);
  temporary_.clear();
  return {};
}

// On a worker: writes a small file (unless the target holds its bytes already), then puts the
// complete temporary file in place: what stands under the target's name is moved aside to its
// ".qora-old" backup (journalled first, so that a rollback puts it back whatever ends the run),
// then the temporary file is renamed to the target through its handle and closed.
Result<void> InstallRun::put_in_place(Placement& placement) {
  const std::string& name = *placement.name;
  if (!placement.file) {
    if (*placement.sha256) {
      // Whether the file on disk holds these bytes was decided before the copying began.
      if (sha256_of(placement.bytes) != **placement.sha256) return std::unexpected(damaged_file_text(name));
    } else if (!placement.in_new_folder && holds_same_bytes(placement.target, placement.bytes)) {
      files_reporter_->written(placement.bytes.size());
      return {};
    }
    placement.file = create_temporary(placement.temporary);
    if (!placement.file) return std::unexpected(name + " could not be written: " + last_os_error_text());
    if (!placement.bytes.empty()) {
      if (auto written = write_all(placement.file.get(), placement.bytes); !written) {
        return std::unexpected(name + " could not be written: " + written.error());
      }
      files_reporter_->written(placement.bytes.size());
      point(PlacementPoint::ChunkWritten, placement.target);
    }
    placement.bytes = {};
  }
  point(PlacementPoint::TemporaryWritten, placement.target);

  const WidePath& target = placement.target;
  std::optional<WidePath> backup;
  const DWORD standing = placement.in_new_folder ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(target.c_str());
  if (standing != INVALID_FILE_ATTRIBUTES) {
    // A folder where the file goes is set aside whole and deleted whole at the commit, unless it
    // is the user's data.
    const bool folder = is_real_folder(standing);
    if (folder && in_data_folder(files_, path_to_utf8(target.native().substr(files_.native().size() + 1)))) {
      return std::unexpected(name + " cannot take the place of the folder of that name: it holds the user's data.");
    }
    backup = with_suffix(target, L".qora-old");
    if (auto moved = set_aside(target, *backup, seams_.sleep); !moved) {
      return std::unexpected(name + " is in use: " + moved.error());
    }
    journal_.add({target, backup, false, folder});
    point(PlacementPoint::MovedAside, target);
  }
  if (auto moved = rename_open_file_with_retry(placement.file.get(), target, seams_.sleep); !moved) {
    return std::unexpected(name + " could not be put in place: " + moved.error().text);
  }
  placement.file.reset();
  if (!backup) journal_.add({target, backup});
  point(PlacementPoint::Placed, target);
  return {};
}

std::optional<PlacementFailure> InstallRun::work(Placement& placement) noexcept {
  std::string message;
  try {
    auto placed = put_in_place(placement);
    if (placed) return std::nullopt;
    message = std::move(placed.error());
  } catch (...) {
    message = unexpected_failure_text(std::current_exception());
  }
  // The temporary file goes; a file already renamed to its target is the journal's to undo.
  placement.file.reset();
  ::DeleteFileW(placement.temporary.c_str());
  return PlacementFailure{placement.index, std::move(message)};
}

// Keeps the older executable name working as a copy of the new main executable. True when the
// legacy file was there and has been replaced.
Result<bool> InstallRun::replace_legacy_executable() {
  const WidePath legacy = files_ / path_from_utf8(product::legacy_executable);
  if (!has_metadata(legacy)) return false;
  const WidePath fresh = with_suffix(legacy, L".qora-new");
  const WidePath backup = with_suffix(legacy, L".qora-old");
  const WidePath source = files_ / path_from_utf8(product::main_executable);

  if (!::CopyFileExW(source.c_str(), fresh.c_str(), nullptr, nullptr, nullptr, 0)) {
    return std::unexpected("Could not prepare the previous executable name: " + last_os_error_text());
  }
  ::DeleteFileW(backup.c_str());
  if (auto moved = rename_with_retry(legacy, backup, seams_.sleep); !moved) {
    ::DeleteFileW(fresh.c_str());
    return std::unexpected("Could not replace the previous executable: " + moved.error().text);
  }
  if (auto moved = rename_with_retry(fresh, legacy, seams_.sleep); !moved) {
    ::DeleteFileW(fresh.c_str());
    // The rollback that follows puts the old file back, patiently, or keeps its backup.
    journal_.add({legacy, backup});
    return std::unexpected("Could not finish the executable rename: " + moved.error().text);
  }
  return true;
}

Result<InstallSuccess> InstallRun::run(std::span<const std::uint8_t> payload) {
  const std::string folder_text = path_to_utf8(dir_);
  if (auto valid = validate_install_dir(dir_); !valid) return std::unexpected(valid.error());
  stage(SetupStage::Preparing);

  if (!request_.live_update && !find_running_copies(dir_).empty()) {
    return std::unexpected(std::string(product::short_name) + " is still running. Close it and try again.");
  }
  auto reader = open_payload(payload);
  if (!reader) return std::unexpected("The setup file is damaged: " + reader.error().text);
  if (reader->header().is_update()) {
    // Opened again to be decoded on this thread alone: an update's memory stays small whatever
    // its files' sizes, and its few changed files leave decoding threads little to do.
    reader = open_payload(payload, DecoderOptions{1, std::uint64_t{32} << 20});
    if (!reader) return std::unexpected("The setup file is damaged: " + reader.error().text);
    return run_update(*reader);
  }
  const Header& header = reader->header();
  intact_.assign(header.files.size(), 0);
  // A folder that does not exist yet holds no installed copy: every file is wanted, and the
  // decoding may start while the run prepares.
  const bool fresh_folder = !has_metadata(dir_);
  if (fresh_folder) select_wanted(*reader);
  if (auto room = check_space(header); !room) return std::unexpected(room.error());
  // From here until the commit, a failure rolls back: folders this run made go again when empty.
  if (auto made = make_folders(files_, false); !made) {
    return std::unexpected(roll_back("The folder " + folder_text + " could not be created: " + made.error().error));
  }
  {
    const WidePath probe = files_ / (L".qora-probe-" + std::to_wstring(::GetCurrentProcessId()));
    FileHandle file(::CreateFileW(probe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(roll_back("Setup cannot write to " + folder_text + ". Choose a folder in your user profile."));
    file.reset();
    ::DeleteFileW(probe.c_str());
  }
  // What an earlier run could not undo comes first: its new files go, and the backups it could not
  // put back, the only copies of those files, go back under their names before the sweep, which
  // deletes a backup whose file exists.
  if (auto restored = restore_kept_backups(files_, seams_.sleep); !restored) {
    return std::unexpected(roll_back(restored.error()));
  }
  sweep_leftovers(files_);

  const std::optional<InstalledFiles> previous = read_install_record(files_);
  stage(SetupStage::Copying);
  if (!fresh_folder) {
    find_intact_files(header);
    select_wanted(*reader);
  }
  prepare_record(header);

  std::uint64_t total = 0;
  for (const Entry& entry : header.files) {
    total = entry.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                           : total + entry.size;
  }
  FilesReporter files(progress_, seams_.now, total);
  buffer_.resize(chunk_size);
  if (auto copied = copy_files(*reader, header, files); !copied) return std::unexpected(roll_back(std::move(copied.error())));
  buffer_ = {};
  files.finished();

  return finish(header, previous, total);
}

Result<InstallSuccess> InstallRun::finish(const Header& header, const std::optional<InstalledFiles>& previous,
                                          std::uint64_t total) {
  auto legacy = replace_legacy_executable();
  if (!legacy) return std::unexpected(roll_back(std::move(legacy.error())));
  journal_.commit(request_.live_update, seams_.sleep, seams_.placement_threads);
  const WidePath legacy_path = files_ / path_from_utf8(product::legacy_executable);
  if (*legacy && !request_.live_update) remove_with_retry(with_suffix(legacy_path, L".qora-old"), seams_.sleep);

  std::vector<std::string> installed;
  installed.reserve(header.files.size() + 1);
  for (const Entry& entry : header.files) installed.push_back(entry.path);
  if (*legacy) installed.emplace_back(product::legacy_executable);
  if (previous) {
    remove_stale_files(files_, previous->files, installed);
    prune_empty_folders(files_, previous->files, DataFolder::Keep);
  }
  // The record prepared at the start takes its name, unless the list came out otherwise.
  const bool prepared = record_ && record_->ready() && installed == record_files_;
  if (!prepared) record_.reset();  // its temporary name is the one written now
  auto written = prepared ? record_->publish(seams_.sleep)
                          : write_install_record(files_, header.version, installed, record_hashes(header, installed),
                                                 record_sizes(header, installed), seams_.sleep);
  record_.reset();
  if (!written) {
    return std::unexpected(path_to_utf8(dir_ / path_from_utf8(install_record_name)) +
                           " could not be written: " + written.error().text);
  }

  stage(SetupStage::Registering);
  if (auto registered = register_uninstall_entry(dir_, header.version, estimated_size_kib(total), seams_.clock);
      !registered) {
    return std::unexpected(registered.error());
  }
  stage(SetupStage::Shortcuts);
  const WidePath executable = dir_ / path_from_utf8(product::main_executable);
  std::vector<std::string> warnings =
      apply_shortcut_plan(executable, shortcut_plan_from_bytes(request_.shortcut_plan), seams_.shortcuts);
  stage(SetupStage::Finishing);
  return InstallSuccess{executable, std::move(warnings)};
}

// The update road. First, before anything changes, the plan: the record and the disk must be the
// version the payload updates. Then every file to build is made as its ".qora-new" file and
// checked against its hash (an end here leaves the installed version whole), before what earlier
// runs left is settled: the check may have found a source only in a backup, which the sweep would
// delete. Then the files go in place through the journal as the full install places them.
Result<InstallSuccess> InstallRun::run_update(PayloadReader& reader) {
  const Header& header = reader.header();
  std::optional<InstalledFiles> previous;
  if (has_metadata(dir_)) {
    previous = read_install_record(files_);
    if (const std::optional<KeptFiles> kept = read_kept_backups(files_)) {
      for (const std::string& path : kept->backups) {
        if (auto identity = path_identity(path)) kept_backups_.insert(std::move(*identity));
      }
      for (const std::string& path : kept->placed) {
        if (auto identity = path_identity(path)) kept_placed_.insert(std::move(*identity));
      }
    }
  }
  auto plan = plan_update(header, previous, [this](std::span<const FileProbe> probes) { return probe(probes); });
  if (!plan) {
    std::string text = update_refused_text(header, plan.error());
    if (refusal_) *refusal_ = std::move(plan.error());
    return std::unexpected(std::move(text));
  }
  if (auto room = check_space(header, &plan->steps); !room) return std::unexpected(room.error());

  stage(SetupStage::Copying);
  std::uint64_t to_build = 0;
  std::uint64_t total = 0;
  const std::unique_ptr<bool[]> wanted(new bool[header.files.size()]);
  for (std::size_t i = 0; i < header.files.size(); ++i) {
    const Entry& entry = header.files[i];
    const bool build = plan->steps[i] == UpdateStep::Build;
    wanted[i] = build && entry.stored_size() > 0;
    if (build) to_build += entry.size;
    total += entry.size;
  }
  reader.select(std::span<const bool>(wanted.get(), header.files.size()));
  FilesReporter files(progress_, seams_.now, to_build);
  buffer_.resize(chunk_size);
  for (std::size_t i = 0; i < header.files.size(); ++i) {
    const Entry& entry = header.files[i];
    if (plan->steps[i] == UpdateStep::Build) {
      if (auto built = build_file(reader, header, i, *plan, files); !built) {
        return std::unexpected(roll_back(std::move(built.error())));
      }
      continue;
    }
    if (plan->steps[i] == UpdateStep::Ready) {
      const WidePath folder = (files_ / path_from_utf8(*safe_relative_path(entry.path))).parent_path();
      if (auto made = make_folders(folder, true); !made) {
        return std::unexpected(roll_back(folder_failure_text(made.error())));
      }
      update_temporaries_.push_back(variant_path(entry.path, FileVariant::Temporary));
    }
    if (auto skipped = reader.skip(entry.stored_size()); !skipped) {
      return std::unexpected(roll_back("The setup file is damaged: " + skipped.error().text));
    }
  }
  buffer_ = {};
  files.finished();

  // What an earlier run could not undo, and its leftovers, are settled as the full install settles
  // them; the files this run is about to place stay.
  if (auto restored = restore_kept_backups(files_, seams_.sleep); !restored) {
    return std::unexpected(roll_back(restored.error()));
  }
  std::unordered_set<std::wstring> spared;
  for (const WidePath& temporary : update_temporaries_) spared.insert(folded(temporary.native()));
  sweep_leftovers(files_, [&](const WidePath& path) { return spared.contains(folded(path.native())); });

  if (auto placed = place_built_files(header, *plan); !placed) return std::unexpected(roll_back(std::move(placed.error())));
  update_temporaries_.clear();
  return finish(header, previous, total);
}

// Where a file of the installed version, or its backup or temporary file, stands. A path whose
// backup the folder's kept list names is that backup until the list is settled (which puts it back
// under its name), and a path that the list names as placed by an undone run is none (the
// settling deletes it): the check sees the folder as it will be. Empty for none.
WidePath InstallRun::variant_path(const std::string& manifest_path, FileVariant variant) {
  const auto relative = safe_relative_path(manifest_path);
  const auto identity = path_identity(manifest_path);
  if (!relative || !identity) return {};
  const WidePath path = files_ / path_from_utf8(*relative);
  const bool kept_backup = kept_backups_.contains(*identity);
  switch (variant) {
    case FileVariant::Itself:
      if (kept_backup) return with_suffix(path, L".qora-old");
      if (kept_placed_.contains(*identity)) return {};
      return path;
    case FileVariant::Backup:
      return kept_backup ? WidePath() : with_suffix(path, L".qora-old");
    case FileVariant::Temporary:
      return with_suffix(path, L".qora-new");
  }
  return {};
}

// Hashes each probed file on the placement threads. A file reached through a link is none.
std::vector<std::optional<Sha256Digest>> InstallRun::probe(std::span<const FileProbe> probes) {
  std::vector<std::optional<Sha256Digest>> found(probes.size());
  on_threads(probes.size(), seams_.placement_threads, [&](std::size_t k) {
    const FileProbe& p = probes[k];
    const auto relative = safe_relative_path(*p.path);
    if (!relative || !real_folders_up_to(*relative)) return;
    const WidePath path = variant_path(*p.path, p.variant);
    if (!path.empty()) found[k] = plain_file_hash(path, p.size);
  });
  return found;
}

// Makes one file of the new version as its ".qora-new" file: the payload's bytes, a copy of its
// source, or its source patched; then checks the result against the file's hash.
Result<void> InstallRun::build_file(PayloadReader& reader, const Header& header, std::size_t index,
                                    const UpdatePlan& plan, FilesReporter& files) {
  const Entry& entry = header.files[index];
  const auto damaged_payload = [](const IoError& error) { return "The setup file is damaged: " + error.text; };
  const auto unreadable_source = [&](const SourceFile& from) {
    return std::unexpected(entry.path + " could not be made: its source " + from.path +
                           " cannot be read: " + last_os_error_text());
  };
  // The source is opened first, as the check found it: making the new file's folders may set aside
  // a file in their way, which the open handle still reads.
  FileHandle source;
  if (entry.op != EntryOp::Add) {
    const SourceFile* from = entry.from ? header.source(*entry.from) : nullptr;
    const std::size_t at = from ? static_cast<std::size_t>(from - header.sources.data()) : 0;
    const auto variant = from ? plan.sources[at] : std::nullopt;
    if (!variant) return std::unexpected(damaged_file_text(entry.path));
    source = open_plain_file(variant_path(from->path, *variant), from->size);
    if (!source) {
      return unreadable_source(*from);
    }
  }
  const WidePath target = files_ / path_from_utf8(*safe_relative_path(entry.path));
  const WidePath folder = target.parent_path();
  if (auto made = make_folders(folder, true); !made) return std::unexpected(folder_failure_text(made.error()));
  const WidePath temporary = with_suffix(target, L".qora-new");
  update_temporaries_.push_back(temporary);
  FileHandle file(::CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(entry.path + " could not be written: " + last_os_error_text());

  Sha256 hash;
  if (entry.op == EntryOp::Patch && entry.size <= small_file_limit &&
      header.source(*entry.from)->size <= small_file_limit) {
    // A small file is patched in memory: mapping two files would cost more than the bytes.
    const SourceFile& from = *header.source(*entry.from);
    std::vector<std::uint8_t> reference(static_cast<std::size_t>(from.size));
    DWORD read = 0;
    if (!reference.empty() &&
        (!::ReadFile(source.get(), reference.data(), static_cast<DWORD>(reference.size()), &read, nullptr) ||
         read != reference.size())) {
      return unreadable_source(from);
    }
    if (entry.x86_filter) x86_convert(reference);
    const std::span<std::uint8_t> output(buffer_.data(), static_cast<std::size_t>(entry.size));
    auto applied = apply_patch(reference, output, entry.patch_size,
                               [&](std::span<std::uint8_t> buffer) { return reader.read_exact(buffer); });
    if (!applied) return std::unexpected(damaged_payload(applied.error()));
    if (entry.x86_filter) x86_unconvert(output);
    if (auto written = write_all(file.get(), output); !written) {
      return std::unexpected(entry.path + " could not be written: " + written.error());
    }
    hash.update(output);
    files.written(entry.size);
    files.report(entry.path);
  } else if (entry.op == EntryOp::Patch) {
    const SourceFile& from = *header.source(*entry.from);
    // A filtered patch reads the filtered source: a copy in a file of its own that goes when it is
    // closed (mapped, so that it takes no process memory whatever its size), never the installed
    // file itself. Declared before the view, which is unmapped first.
    FileHandle filtered;
    FileView reference;
    if (entry.x86_filter) {
      const WidePath copy = with_suffix(target, L".x86.qora-new");
      filtered = FileHandle(::CreateFileW(copy.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
      FILE_END_OF_FILE_INFO size{};
      size.EndOfFile.QuadPart = static_cast<LONGLONG>(from.size);
      if (!filtered || !::SetFileInformationByHandle(filtered.get(), FileEndOfFileInfo, &size, sizeof size) ||
          !reference.map(filtered.get(), from.size, true)) {
        return std::unexpected(entry.path + " could not be written: " + last_os_error_text());
      }
      const std::span<std::uint8_t> bytes = reference.bytes();
      for (std::size_t at = 0; at < bytes.size();) {
        const DWORD length = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, chunk_size));
        DWORD read = 0;
        if (!::ReadFile(source.get(), bytes.data() + at, length, &read, nullptr) || read != length) {
          return unreadable_source(from);
        }
        at += read;
      }
      x86_convert(bytes);
    } else if (!reference.map(source.get(), from.size, false)) {
      return unreadable_source(from);
    }
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(entry.size);
    FileView output;
    if (!::SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end) ||
        !output.map(file.get(), entry.size, true)) {
      return std::unexpected(entry.path + " could not be written: " + last_os_error_text());
    }
    auto applied = apply_patch(reference.bytes(), output.bytes(), entry.patch_size,
                               [&](std::span<std::uint8_t> buffer) { return reader.read_exact(buffer); });
    if (!applied) return std::unexpected(damaged_payload(applied.error()));
    if (entry.x86_filter) x86_unconvert(output.bytes());
    hash.update(output.bytes());
    files.written(entry.size);
    files.report(entry.path);
  } else {
    std::uint64_t remaining = entry.size;
    while (remaining > 0) {
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk_size));
      const std::span<std::uint8_t> chunk(buffer_.data(), length);
      if (entry.op == EntryOp::Add) {
        if (auto read = reader.read_exact(chunk); !read) return std::unexpected(damaged_payload(read.error()));
      } else {
        DWORD read = 0;
        if (!::ReadFile(source.get(), chunk.data(), static_cast<DWORD>(length), &read, nullptr) || read != length) {
          return std::unexpected(entry.path + " could not be made: its source cannot be read: " + last_os_error_text());
        }
      }
      if (auto written = write_all(file.get(), chunk); !written) {
        return std::unexpected(entry.path + " could not be written: " + written.error());
      }
      hash.update(chunk);
      remaining -= length;
      files.written(length);
      files.report(entry.path);
    }
  }
  point(PlacementPoint::ChunkWritten, target);
  // Checked before the file can go under its name: a source that changed since the check, or a
  // damaged patch, ends the run here.
  if (hash.finish() != *entry.sha256) return std::unexpected(damaged_file_text(entry.path));
  return {};
}

// Puts every built or prepared file in place on the placement threads, as the full install's
// workers place a file: what stands there becomes its backup, journalled first. The first failure
// stops the others; the earliest file's (in manifest order) among the failures is the run's.
Result<void> InstallRun::place_built_files(const Header& header, const UpdatePlan& plan) {
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < header.files.size(); ++i) {
    if (plan.steps[i] != UpdateStep::Done) pending.push_back(i);
  }
  std::vector<std::optional<std::string>> failures(pending.size());
  std::atomic<bool> failed = false;
  on_threads(pending.size(), seams_.placement_threads, [&](std::size_t k) {
    if (failed) return;
    const Entry& entry = header.files[pending[k]];
    Placement placement;
    placement.index = pending[k];
    placement.name = &entry.path;
    placement.sha256 = &entry.sha256;
    placement.target = files_ / path_from_utf8(*safe_relative_path(entry.path));
    placement.temporary = with_suffix(placement.target, L".qora-new");
    placement.in_new_folder = made_folders_.contains(placement.target.parent_path().native());
    placement.file = FileHandle(::CreateFileW(placement.temporary.c_str(), GENERIC_READ | DELETE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    auto placed = placement.file ? put_in_place(placement)
                                 : Result<void>(std::unexpected(entry.path + " could not be put in place: " +
                                                                last_os_error_text()));
    if (!placed) {
      failures[k] = std::move(placed.error());
      failed = true;
    }
  });
  for (auto& failure : failures) {
    if (failure) return std::unexpected(std::move(*failure));
  }
  return {};
}

}  // namespace

IoResult<void> rename_with_retry(const WidePath& from, const WidePath& to, const Sleep& sleep) {
  DWORD error = ERROR_SUCCESS;
  (void)retry(RetrySchedule::fixed(25), sleep, [&] {
    error = ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? ERROR_SUCCESS : ::GetLastError();
    return error == ERROR_SUCCESS || !may_pass(error);
  });
  if (error == ERROR_SUCCESS) return {};
  return std::unexpected(os_io_error(error));
}

std::size_t default_placement_threads() {
  // Most of a small file's time is spent in the system, not on a processor: more workers than
  // processors still help, up to a few.
  const DWORD processors = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return std::clamp<std::size_t>(processors == 0 ? 1 : processors, 2, 4);
}

std::uint32_t estimated_size_kib(std::uint64_t total_bytes) {
  const std::uint64_t kib = total_bytes / 1024 + (total_bytes % 1024 != 0 ? 1 : 0);
  return kib > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(kib);
}

Result<InstallSuccess> run_install(std::span<const std::uint8_t> payload, const InstallRequest& request,
                                   const ProgressSink& progress, const InstallSeams& seams, UpdateRefusal* refusal) {
  InstallRun run(request, progress, seams, refusal);
  try {
    return run.run(payload);
  } catch (...) {
    std::string text = unexpected_failure_text(std::current_exception());
    try {
      return std::unexpected(run.roll_back(text));
    } catch (...) {
      return std::unexpected(std::move(text));
    }
  }
}

std::optional<VolumeSpace> volume_space_of(const WidePath& folder) {
  // The folder may not exist yet: the volume is that of its nearest existing ancestor.
  WidePath existing = folder;
  for (;;) {
    const DWORD attributes = ::GetFileAttributesW(existing.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) break;
    const WidePath parent = existing.parent_path();
    if (parent.empty() || parent == existing) return std::nullopt;
    existing = parent;
  }
  std::wstring directory = existing.wstring();
  if (!directory.ends_with(L'\\') && !directory.ends_with(L'/')) directory += L'\\';
  ULARGE_INTEGER free_to_user{};
  if (!::GetDiskFreeSpaceExW(directory.c_str(), &free_to_user, nullptr, nullptr)) return std::nullopt;
  VolumeSpace space{free_to_user.QuadPart, 0};
  std::wstring volume(directory.size() + 2, L'\0');
  if (::GetVolumePathNameW(directory.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
    DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, clusters = 0;
    if (::GetDiskFreeSpaceW(volume.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters, &clusters)) {
      space.cluster_bytes = static_cast<std::uint64_t>(sectors_per_cluster) * bytes_per_sector;
    }
  }
  return space;
}

}  // namespace qora
