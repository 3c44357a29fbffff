// The install run against plain liblzma decoding of the same blob written to plain files: a fresh
// install into a new folder against plain writes into a new folder, and an install over an
// existing installation against plain writes over the same existing files; and the fresh install
// of <blob> (the multi-block form) against the same install of <single> (the single-block form of
// the same files). Against the fresh install also: the install over an existing installation
// ("reinstall"), the install over one in which one large file was damaged before the round
// ("repair"; once a file of at most a quarter of the payload, once the largest file), and the
// check of an intact installation against its record ("verify"). Plain decoding uses liblzma's
// threaded decoder with the thread count and memory limits that the reader takes from the
// machine, so that it decodes as fast as the install can.
// Every way writes the same names in 262,144-byte chunks into folders of the same kind (siblings
// below one scratch folder in the temporary folder). The registry is redirected to a scratch key
// and no shortcuts are asked for, so the real product keys and shortcuts are never touched.
//
//   install_bench <blob> --single=<single> throughput [rounds]   interleaved rounds; the ratios
//   install_bench <blob> phases                      where one fresh install spends its time
//   install_bench <blob> [--single=<single>] memory install|install-single|plain|none
//                                                    one fresh run, then this process's peak memory
#include <windows.h>

#include <lzma.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/handles.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"
#include "install/folder_cleanup.hpp"
#include "install/install_run.hpp"
#include "payload/container.hpp"
#include "payload/embedded.hpp"
#include "payload/path_rule.hpp"
#include "registry/registry.hpp"
#include "verify/verify_run.hpp"
#include "peak_memory.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t chunk_size = 262144;

// This process's user and kernel time in seconds: steadier than the wall clock on a busy machine,
// though it leaves out what the system does on the process's behalf elsewhere.
double cpu_seconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

double now_seconds() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// A scratch folder below the temporary folder and a scratch key below HKCU that stands in for the
// user root while this object lives; both removed with their content at the end.
class Scratch {
 public:
  Scratch() {
    const std::wstring id = qora::to_wide(qora::new_random_id());
    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, temp);
    folder_ = fs::path(temp) / (L"qora-bench-" + id);
    fs::create_directories(folder_);
    key_path_ = L"Software\\QORA-bench\\root-" + id;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, key_path_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                          nullptr, key_.put(), nullptr) == ERROR_SUCCESS) {
      override_.emplace(key_.get());
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    override_.reset();
    key_.reset();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, key_path_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QORA-bench");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  bool ok() const { return static_cast<bool>(override_); }
  // A folder path below the scratch folder that does not exist yet.
  fs::path fresh_folder(const wchar_t* kind) { return folder_ / (kind + std::to_wstring(++count_)); }

 private:
  fs::path folder_;
  std::wstring key_path_;
  qora::RegKey key_;
  std::optional<qora::ScopedUserRootOverride> override_;
  int count_ = 0;
};

// One install run; false after printing its message.
bool run_install_into(std::span<const std::uint8_t> blob, const fs::path& dir) {
  const auto request = qora::make_install_request(dir, false, {0, 0, 0});
  auto result = qora::run_install(blob, request, qora::discard_progress());
  if (!result) {
    std::printf("run_install failed: %s\n", result.error().c_str());
    return false;
  }
  return true;
}

// Writes the decoded stream's file data to plain files below `dir`: the container's prefix (magic,
// manifest length, manifest) is skipped, then each manifest entry's bytes go to its own file,
// created or truncated, in writes of at most one chunk.
class PlainWriter {
 public:
  PlainWriter(const fs::path& dir, const std::vector<qora::Entry>& files) : dir_(dir), files_(files) {}

  bool consume(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      if (prefix_left_ > 0 || prefix_.size() < 12) {
        if (!skip_prefix(data, size)) return false;
        continue;
      }
      if (!open_next_if_needed()) return false;
      if (index_ >= files_.size()) {
        std::printf("plain: data after the last file\n");
        return false;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, file_left_));
      DWORD written = 0;
      if (!::WriteFile(file_.get(), data, static_cast<DWORD>(n), &written, nullptr) || written != n) {
        std::printf("plain: write failed (os error %lu)\n", ::GetLastError());
        return false;
      }
      data += n;
      size -= n;
      file_left_ -= n;
    }
    return true;
  }

  // Creates the files that are still due (empty ones at the end) and closes the last one.
  bool finish() {
    if (!open_next_if_needed()) return false;
    file_.reset();
    return index_ >= files_.size() || (index_ + 1 == files_.size() && file_left_ == 0);
  }

 private:
  // Takes the first 12 bytes (magic and manifest length), then skips the manifest.
  bool skip_prefix(const std::uint8_t*& data, std::size_t& size) {
    if (prefix_.size() < 12) {
      const std::size_t n = std::min<std::size_t>(12 - prefix_.size(), size);
      prefix_.insert(prefix_.end(), data, data + n);
      data += n;
      size -= n;
      if (prefix_.size() == 12) {
        if (std::memcmp(prefix_.data(), qora::payload_magic, 8) != 0) {
          std::printf("plain: not a payload\n");
          return false;
        }
        prefix_left_ = prefix_[8] | (prefix_[9] << 8) | (prefix_[10] << 16) | (static_cast<std::uint32_t>(prefix_[11]) << 24);
      }
      return true;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(prefix_left_, size));
    data += n;
    size -= n;
    prefix_left_ -= n;
    return true;
  }

  // Moves to the next file while the current one is complete (or none is open yet).
  bool open_next_if_needed() {
    while (!file_ || file_left_ == 0) {
      if (file_) ++index_;
      file_.reset();
      if (index_ >= files_.size()) return true;
      auto relative = qora::safe_relative_path(files_[index_].path);
      if (!relative) return false;
      const fs::path target = dir_ / qora::path_from_utf8(*relative);
      const fs::path parent = target.parent_path();
      if (parent != last_parent_) {
        std::error_code ignored;
        fs::create_directories(parent, ignored);
        last_parent_ = parent;
      }
      file_.reset(::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!file_) {
        std::printf("plain: cannot create %s (os error %lu)\n", files_[index_].path.c_str(), ::GetLastError());
        return false;
      }
      file_left_ = files_[index_].size;
      if (file_left_ > 0) return true;
    }
    return true;
  }

  fs::path dir_;
  const std::vector<qora::Entry>& files_;
  std::vector<std::uint8_t> prefix_;
  std::uint64_t prefix_left_ = 0;
  std::size_t index_ = 0;
  std::uint64_t file_left_ = 0;
  qora::FileHandle file_;
  fs::path last_parent_;
};

// The whole stream through liblzma alone, into plain files below `dir`; false after printing why.
bool run_plain_into(std::span<const std::uint8_t> blob, const std::vector<qora::Entry>& files, const fs::path& dir) {
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  const qora::DecoderOptions machine = qora::DecoderOptions::for_machine();
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_mt mt{};
  mt.threads = machine.threads;
  mt.memlimit_threading = machine.memlimit_threading;
  mt.memlimit_stop = qora::max_decoder_memory;
  if (lzma_stream_decoder_mt(&stream, &mt) != LZMA_OK) return false;
  std::vector<std::uint8_t> chunk(chunk_size);
  PlainWriter writer(dir, files);
  stream.next_in = blob.data();
  stream.avail_in = blob.size();
  lzma_ret ret = LZMA_OK;
  bool ok = true;
  while (ret == LZMA_OK && ok) {
    stream.next_out = chunk.data();
    stream.avail_out = chunk_size;
    ret = lzma_code(&stream, LZMA_FINISH);
    ok = writer.consume(chunk.data(), chunk_size - stream.avail_out);
  }
  lzma_end(&stream);
  if (ok && ret != LZMA_STREAM_END) {
    std::printf("plain decoding failed with code %d\n", static_cast<int>(ret));
    return false;
  }
  return ok && writer.finish();
}

// Both folders hold every manifest file with the same bytes, so that the two ways wrote the same
// thing; false after printing the first difference.
bool same_files(const fs::path& a, const fs::path& b, const std::vector<qora::Entry>& files) {
  const auto read = [](const fs::path& path) {
    std::string bytes;
    qora::FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return std::optional<std::string>();
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    return std::optional<std::string>(std::move(bytes));
  };
  for (const qora::Entry& e : files) {
    const fs::path relative = qora::path_from_utf8(*qora::safe_relative_path(e.path));
    const auto left = read(a / relative);
    const auto right = read(b / relative);
    if (!left || !right || *left != *right || left->size() != e.size) {
      std::printf("the two ways wrote different bytes for %s\n", e.path.c_str());
      return false;
    }
  }
  return true;
}

// True when the installation's record holds the hashes and sizes that the check and the repair
// need, as every install run writes them for a payload with hashes; false after printing why.
bool record_has_hashes(const fs::path& dir) {
  const auto record = qora::read_install_record(dir);
  if (record && !record->sha256.empty() && !record->sizes.empty()) return true;
  std::printf("install: the install run wrote no hashes or sizes into the record in %s\n", qora::path_to_utf8(dir).c_str());
  return false;
}

// Checks the installation; false after printing why, or when a file is not intact.
bool run_verify(const fs::path& dir) {
  auto verified = qora::verify_installation(dir);
  if (!verified) {
    std::printf("verify failed: %s\n", verified.error().c_str());
    return false;
  }
  const qora::VerifySummary summary = qora::summarize(*verified);
  if (summary.damaged != 0) std::printf("verify: %zu of %zu files are not intact\n", summary.damaged, summary.files);
  return summary.damaged == 0;
}

// Flips one byte in the middle of the file; false after printing why.
bool damage(const fs::path& file) {
  qora::FileHandle handle(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  LARGE_INTEGER size{};
  if (!handle || !::GetFileSizeEx(handle.get(), &size) || size.QuadPart == 0) {
    std::printf("cannot damage %s\n", qora::path_to_utf8(file).c_str());
    return false;
  }
  LARGE_INTEGER middle{};
  middle.QuadPart = size.QuadPart / 2;
  std::uint8_t byte = 0;
  DWORD done = 0;
  bool ok = ::SetFilePointerEx(handle.get(), middle, nullptr, FILE_BEGIN) && ::ReadFile(handle.get(), &byte, 1, &done, nullptr);
  byte ^= 0xFF;
  ok = ok && ::SetFilePointerEx(handle.get(), middle, nullptr, FILE_BEGIN) &&
       ::WriteFile(handle.get(), &byte, 1, &done, nullptr) && done == 1;
  if (!ok) std::printf("cannot damage %s\n", qora::path_to_utf8(file).c_str());
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void remove_folder(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

int throughput(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> single,
               const std::vector<qora::Entry>& files, int rounds) {
  Scratch scratch;
  if (!scratch.ok()) {
    std::printf("cannot create the scratch registry key\n");
    return 1;
  }
  // The existing installation and the existing plain files that the "over" rounds replace.
  const fs::path installed = scratch.fresh_folder(L"installed-");
  const fs::path plain_existing = scratch.fresh_folder(L"plain-existing-");
  if (!run_install_into(blob, installed) || !run_plain_into(blob, files, plain_existing)) return 1;
  if (!same_files(installed, plain_existing, files)) return 1;
  // The installations that "repair" rounds damage and install over, and the one "verify" checks.
  // One repair damages the largest file; the other a large file (over 256 KiB, so written in
  // chunks, with blocks of its own when over 1 MiB) that is at most a quarter of the payload's
  // bytes: the largest file of the sample is most of it, so repairing that one must decode and
  // write nearly as much as a fresh install.
  std::uint64_t total_bytes = 0;
  for (const qora::Entry& e : files) total_bytes += e.size;
  const auto by_size = [](const qora::Entry& a, const qora::Entry& b) { return a.size < b.size; };
  const auto largest = std::max_element(files.begin(), files.end(), by_size);
  const qora::Entry* large = nullptr;
  for (const qora::Entry& e : files) {
    if (e.size > 262144 && e.size <= total_bytes / 4 && (!large || e.size > large->size)) large = &e;
  }
  if (!large) {
    std::printf("install: the payload has no file over 256 KiB and at most a quarter of its bytes\n");
    return 1;
  }
  const fs::path repaired = scratch.fresh_folder(L"repaired-");
  const fs::path repaired_large = scratch.fresh_folder(L"repaired-large-");
  const fs::path checked = scratch.fresh_folder(L"checked-");
  for (const fs::path& dir : {repaired, repaired_large, checked}) {
    if (!run_install_into(blob, dir) || !record_has_hashes(dir)) return 1;
  }
  if (!run_verify(checked)) return 1;
  const fs::path damaged_largest = repaired / qora::path_from_utf8(*qora::safe_relative_path(largest->path));
  const fs::path damaged_large = repaired_large / qora::path_from_utf8(*qora::safe_relative_path(large->path));

  enum Way { FreshInstall, FreshPlain, OverInstall, OverPlain, FreshSingle, Repair, RepairLargest, Verify, Ways };
  std::vector<double> times[Ways], cpu[Ways];
  for (int round = 0; round < rounds; ++round) {
    // Alternate the order, so that no way always meets a warmer or cooler machine.
    for (int turn = 0; turn < Ways; ++turn) {
      const Way way = static_cast<Way>(round % 2 == 0 ? turn : Ways - 1 - turn);
      fs::path dir;
      if (way == FreshInstall || way == FreshSingle) dir = scratch.fresh_folder(L"install-");
      if (way == FreshPlain) dir = scratch.fresh_folder(L"plain-");
      if (way == Repair && !damage(damaged_large)) return 1;
      if (way == RepairLargest && !damage(damaged_largest)) return 1;
      const double start = now_seconds();
      const double cpu_start = cpu_seconds();
      bool ok = false;
      switch (way) {
        case FreshInstall: ok = run_install_into(blob, dir); break;
        case FreshPlain: ok = run_plain_into(blob, files, dir); break;
        case OverInstall: ok = run_install_into(blob, installed); break;
        case OverPlain: ok = run_plain_into(blob, files, plain_existing); break;
        case FreshSingle: ok = run_install_into(single, dir); break;
        case Repair: ok = run_install_into(blob, repaired_large); break;
        case RepairLargest: ok = run_install_into(blob, repaired); break;
        case Verify: ok = run_verify(checked); break;
        case Ways: break;
      }
      const double elapsed = now_seconds() - start;
      const double cpu_elapsed = cpu_seconds() - cpu_start;
      if (!ok) return 1;
      times[way].push_back(elapsed);
      cpu[way].push_back(cpu_elapsed);
      if (!dir.empty()) remove_folder(dir);
    }
  }
  std::uint64_t bytes = 0;
  for (const qora::Entry& e : files) bytes += e.size;
  const qora::DecoderOptions machine = qora::DecoderOptions::for_machine();
  std::printf("install: %zu files, %llu bytes, %d rounds of each way; the install and plain decoding on %u threads\n",
              files.size(), static_cast<unsigned long long>(bytes), rounds, machine.threads);
  std::printf("install: fresh install, multi-block / single-block payload: best %.3f, median %.3f (goal: at most 0.60)\n",
              best(times[FreshInstall]) / best(times[FreshSingle]), median(times[FreshInstall]) / median(times[FreshSingle]));
  std::printf("install: fresh install / plain decode and write: best %.3f, median %.3f (goal: at most 1.10)\n",
              best(times[FreshInstall]) / best(times[FreshPlain]), median(times[FreshInstall]) / median(times[FreshPlain]));
  std::printf("install: install over existing / plain writes over the same files: best %.3f, median %.3f "
              "(goal: at most 1.25)\n",
              best(times[OverInstall]) / best(times[OverPlain]), median(times[OverInstall]) / median(times[OverPlain]));
  std::printf("install: the same in process time (user and kernel): fresh best %.3f, median %.3f; over best %.3f, "
              "median %.3f\n",
              best(cpu[FreshInstall]) / best(cpu[FreshPlain]), median(cpu[FreshInstall]) / median(cpu[FreshPlain]),
              best(cpu[OverInstall]) / best(cpu[OverPlain]), median(cpu[OverInstall]) / median(cpu[OverPlain]));
  std::printf("install: plain over existing / plain fresh: median %.3f (how much replacing files costs by itself)\n",
              median(times[OverPlain]) / median(times[FreshPlain]));
  const auto per_fresh = [&](Way way, const char* what, const char* goal) {
    std::printf("install: %s / fresh install: best %.3f, median %.3f (goal: at most %s)\n", what,
                best(times[way]) / best(times[FreshInstall]), median(times[way]) / median(times[FreshInstall]), goal);
  };
  per_fresh(OverInstall, "reinstall (install over an intact installation)", "0.3");
  const std::string large_way = "repair (install over one whose " + large->path + ", " + std::to_string(large->size) +
                                " bytes, has a flipped byte)";
  per_fresh(Repair, large_way.c_str(), "0.5");
  std::printf("install: repair of the largest file (%s, %.0f%% of the payload's bytes) / fresh install: best %.3f, "
              "median %.3f (it decodes and writes that share of a fresh install's bytes)\n",
              largest->path.c_str(), 100.0 * static_cast<double>(largest->size) / static_cast<double>(total_bytes),
              best(times[RepairLargest]) / best(times[FreshInstall]),
              median(times[RepairLargest]) / median(times[FreshInstall]));
  per_fresh(Verify, "verify (check of an intact installation)", "0.3");
  // The repair rounds must have put the damaged files back.
  for (const fs::path& dir : {repaired, repaired_large}) {
    if (!run_verify(dir)) {
      std::printf("install: a repair left %s damaged\n", qora::path_to_utf8(dir).c_str());
      return 1;
    }
  }
  return 0;
}

// Where one fresh install and one install over it spend their time: the stage events mark the
// phases, each printed with the seconds spent in it; "copying" ends when the last file stands in
// place, and "commit-and-record" covers the legacy executable, the backups, stale files and the record.
int phases(std::span<const std::uint8_t> blob) {
  Scratch scratch;
  if (!scratch.ok()) return 1;
  const fs::path dir = scratch.fresh_folder(L"install-");
  for (const char* label : {"fresh", "over"}) {
    std::vector<std::pair<std::string, double>> marks;
    const double start = now_seconds();
    const qora::ProgressSink sink = [&](qora::ProgressEvent event) {
      if (const auto* stage = std::get_if<qora::StageEvent>(&event)) {
        marks.emplace_back(std::string(qora::setup_stage_name(stage->stage)), now_seconds());
      } else if (std::get<qora::FilesEvent>(event).file.empty()) {
        marks.emplace_back("commit-and-record", now_seconds());
      }
    };
    qora::InstallSeams seams;
    auto result = qora::run_install(blob, qora::make_install_request(dir, false, {0, 0, 0}), sink, seams);
    const double end = now_seconds();
    if (!result) {
      std::printf("run_install failed: %s\n", result.error().c_str());
      return 1;
    }
    marks.emplace_back("end", end);
    std::printf("phases (%s install, %.3f s in all):", label, end - start);
    double last = start;
    std::string name = "start";
    for (const auto& [next, time] : marks) {
      std::printf(" %s %.3f;", name.c_str(), time - last);
      name = next;
      last = time;
    }
    std::printf("\n");
  }
  return 0;
}

int memory(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> single,
           const std::vector<qora::Entry>& files, const std::wstring& mode) {
  Scratch scratch;
  if (!scratch.ok()) return 1;
  bool ok = true;
  if (mode == L"install") ok = run_install_into(blob, scratch.fresh_folder(L"install-"));
  else if (mode == L"install-single") ok = run_install_into(single, scratch.fresh_folder(L"install-"));
  else if (mode == L"plain") ok = run_plain_into(blob, files, scratch.fresh_folder(L"plain-"));
  else if (mode != L"none") return 2;
  if (!ok) return 1;
  return qora::bench::print_peak_memory();
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::wstring single_option = L"--single=";
  const bool has_single = argv != nullptr && argc > 2 && std::wstring_view(argv[2]).starts_with(single_option);
  const int verb = has_single ? 3 : 2;
  if (argv == nullptr || argc <= verb) {
    std::fprintf(stderr, "usage: install_bench <blob> [--single=<single-block blob>] throughput [rounds] | phases | "
                         "memory install|install-single|plain|none\n");
    return 2;
  }
  const fs::path path(argv[1]);
  const fs::path single_path = has_single ? fs::path(argv[2] + single_option.size()) : fs::path();
  const std::wstring what = argv[verb];
  const std::wstring arg = argc > verb + 1 ? argv[verb + 1] : L"";
  LocalFree(argv);
  if (!has_single && (what == L"throughput" || arg == L"install-single")) {
    std::fprintf(stderr, "install_bench: this needs the single-block form too (--single=<blob>)\n");
    return 2;
  }

  auto blob = qora::MappedBlob::open(path);
  if (!blob) {
    std::printf("cannot map the payload: %s\n", blob.error().text.c_str());
    return 1;
  }
  std::optional<qora::MappedBlob> single;
  if (has_single) {
    auto mapped = qora::MappedBlob::open(single_path);
    if (!mapped) {
      std::printf("cannot map the single-block payload: %s\n", mapped.error().text.c_str());
      return 1;
    }
    single.emplace(std::move(*mapped));
  }
  const std::span<const std::uint8_t> single_bytes = single ? single->bytes() : std::span<const std::uint8_t>();
  // The manifest, read once here so that the plain way knows the names and sizes; both forms
  // must list the same files.
  std::vector<qora::Entry> files;
  {
    auto reader = qora::open_payload(blob->bytes());
    if (!reader) {
      std::printf("cannot open the payload: %s\n", reader.error().text.c_str());
      return 1;
    }
    files = reader->header().files;
    if (single) {
      auto single_reader = qora::open_payload(single_bytes);
      if (!single_reader) {
        std::printf("cannot open the single-block payload: %s\n", single_reader.error().text.c_str());
        return 1;
      }
      if (single_reader->header() != reader->header()) {
        std::printf("the two payloads list different files\n");
        return 1;
      }
    }
  }
  if (what == L"throughput") return throughput(blob->bytes(), single_bytes, files, arg.empty() ? 5 : std::stoi(arg));
  if (what == L"phases") return phases(blob->bytes());
  if (what == L"memory") return memory(blob->bytes(), single_bytes, files, arg);
  return 2;
}
