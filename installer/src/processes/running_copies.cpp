/*
 * Finds processes by the path of their executable and closes them in stages: wait, ask, terminate,
 * report. Each stage starts from a fresh process snapshot filtered by folder and spared ids, so it
 * acts on what runs then, not on an older list. Window searches go through EnumWindows callbacks,
 * which share a struct with their caller through LPARAM. Clock, sleep and terminate step can be
 * replaced by the caller, but waits on process handles take real time.
 */
#include "processes/running_copies.hpp"

#include <tlhelp32.h>

#include <algorithm>

#include "common/handles.hpp"
#include "common/product.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"
#include "processes/copy_rules.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;

constexpr DWORD image_buffer_units = 1024;
constexpr auto grace_poll = 250ms;
constexpr auto common_wait = 8s;
constexpr DWORD terminate_wait_ms = 5000;
constexpr auto window_deadline = 12s;
constexpr DWORD window_poll_ms = 50;

std::wstring quit_event_name() { return L"Local\\" + to_wide(product::long_name) + L"-Quit"; }

// Rounds down to whole milliseconds and gives 0 once the deadline has passed, so that a wait only
// tests the handle. The cap keeps a very long rest from becoming INFINITE, a wait without end.
DWORD milliseconds_left(std::chrono::steady_clock::time_point deadline, const MonotonicClock& now) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<std::int64_t>(left.count(), INFINITE - 1));
}

struct CloseWindowsOf {
  const std::vector<RunningCopy>* copies;
};

// Hidden windows get the message too. TRUE keeps the enumeration going, since one process can own
// several windows.
BOOL CALLBACK post_close_to_copies(HWND window, LPARAM context) {
  const auto& copies = *reinterpret_cast<CloseWindowsOf*>(context)->copies;
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (std::any_of(copies.begin(), copies.end(), [&](const RunningCopy& c) { return c.process_id == owner; })) {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  }
  return TRUE;
}

struct VisibleWindowOf {
  DWORD process_id;
  bool found = false;
};

BOOL CALLBACK find_visible_window(HWND window, LPARAM context) {
  auto& search = *reinterpret_cast<VisibleWindowOf*>(context);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner == search.process_id && ::IsWindowVisible(window)) {
    search.found = true;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

std::vector<RunningCopy> find_running_copies(const WidePath& folder) {
  const std::string key = running_copy_folder_key(path_to_utf8(canonical_path(folder)));
  std::vector<RunningCopy> copies;
  SnapshotHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return copies;
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    const DWORD id = entry.th32ProcessID;
    if (id == 0 || id == self) continue;
    std::wstring image(image_buffer_units, L'\0');
    {
      ProcessHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
      if (!process) continue;
      // Goes in as the buffer's capacity and comes back as the length without the terminator; a
      // path that does not fit makes the call fail, and the process is left out.
      DWORD size = image_buffer_units;
      if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) continue;
      image.resize(size);
    }
    if (!image_is_inside(to_utf8(image), key)) continue;
    copies.push_back({WidePath(image), id});
  }
  return copies;
}

Result<void> close_running_copies(const WidePath& folder, std::chrono::nanoseconds grace,
                                  const CloseSeams& seams) {
  const auto copies_to_close = [&] {
    std::vector<RunningCopy> copies = find_running_copies(folder);
    std::erase_if(copies, [&](const RunningCopy& copy) {
      return std::ranges::find(seams.spared_process_ids, copy.process_id) != seams.spared_process_ids.end();
    });
    return copies;
  };
  const auto grace_deadline = seams.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace);
  while (seams.now() < grace_deadline) {
    if (copies_to_close().empty()) break;
    seams.sleep(grace_poll);
  }

  const std::vector<RunningCopy> copies = copies_to_close();
  if (copies.empty()) return {};

  // The event is opened, not created, so this step is skipped when no process holds one of that
  // name.
  if (EventHandle quit{::OpenEventW(EVENT_MODIFY_STATE, FALSE, quit_event_name().c_str())}) ::SetEvent(quit.get());
  CloseWindowsOf targets{&copies};
  ::EnumWindows(post_close_to_copies, reinterpret_cast<LPARAM>(&targets));

  // One deadline serves all copies: if the first takes 6 s to end, the second gets at most 2 s
  // more.
  const auto deadline = seams.now() + common_wait;
  for (const RunningCopy& copy : copies) {
    ProcessHandle process(::OpenProcess(SYNCHRONIZE, FALSE, copy.process_id));
    if (!process) continue;
    ::WaitForSingleObject(process.get(), milliseconds_left(deadline, seams.now));
  }

  // Searching again drops copies that have ended and adds those started during the wait.
  for (const RunningCopy& copy : copies_to_close()) {
    ProcessHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, copy.process_id));
    if (!process) continue;
    seams.terminate(process.get());
    ::WaitForSingleObject(process.get(), terminate_wait_ms);
  }

  const std::vector<RunningCopy> survivors = copies_to_close();
  if (survivors.empty()) return {};
  std::vector<std::string> names;
  for (const RunningCopy& copy : survivors) names.push_back(path_to_utf8(copy.image.filename()));
  return std::unexpected(would_not_close_message(names));
}

bool has_visible_window(std::uint32_t process_id) {
  VisibleWindowOf search{process_id};
  ::EnumWindows(find_visible_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool wait_for_window(std::uint32_t process_id, const MonotonicClock& now) {
  // While this handle is open, the system cannot give the id to another process.
  ProcessHandle process(::OpenProcess(SYNCHRONIZE, FALSE, process_id));
  if (!process) return false;
  const auto deadline = now() + window_deadline;
  for (;;) {
    if (has_visible_window(process_id)) return true;
    // Tested after the look for a window, so even a deadline already passed allows one look.
    if (now() >= deadline) return false;
    // Doubles as the pause between looks, and returns early when the process ends.
    if (::WaitForSingleObject(process.get(), window_poll_ms) == WAIT_OBJECT_0) return false;
  }
}

}  // namespace qora
