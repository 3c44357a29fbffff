/*
 * Starts a child process and limits what it inherits to its standard handles. `start_child`
 * gathers the distinct usable handles, wraps them in an attribute list and passes that list to
 * `CreateProcessW`. The list object must outlive that call, because the system reads the handles
 * through it.
 */
#include "common/child_process.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qora {

namespace {

// A process-creation attribute list that names the only handles a child may inherit.
class InheritedHandleList {
 public:
  explicit InheritedHandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    // The first call is expected to fail; it only reports the size that the buffer needs.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      error_ = ::GetLastError();
      return;
    }
    // Set before the update, so that the destructor also frees the list when the update fails.
    initialized_ = true;
    // The list keeps a pointer to the handles: they live as long as this object.
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = ::GetLastError();
    }
  }
  // A copy would point into the other object's handles and delete its list again.
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;
  ~InheritedHandleList() {
    if (initialized_) ::DeleteProcThreadAttributeList(list());
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }
  DWORD error() const { return error_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<std::byte> storage_;
  bool initialized_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

// Both values occur: `GetStdHandle` gives null when there is no handle and INVALID_HANDLE_VALUE on
// failure.
bool is_handle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// The attribute list accepts only inheritable handles, so one without the flag is turned into null
// here.
HANDLE inheritable_or_null(HANDLE h) {
  DWORD flags = 0;
  return is_handle(h) && ::GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0 ? h : nullptr;
}

}  // namespace

StandardHandles own_standard_handles() {
  return {inheritable_or_null(::GetStdHandle(STD_INPUT_HANDLE)), inheritable_or_null(::GetStdHandle(STD_OUTPUT_HANDLE)),
          inheritable_or_null(::GetStdHandle(STD_ERROR_HANDLE))};
}

std::expected<StartedChild, DWORD> start_child(const ChildLaunch& launch) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup.StartupInfo);
  std::vector<HANDLE> inherited;
  if (launch.standard) {
    const StandardHandles& standard = *launch.standard;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = standard.input;
    startup.StartupInfo.hStdOutput = standard.output;
    startup.StartupInfo.hStdError = standard.error;
    // Each handle once: the system refuses a list that names one twice.
    for (HANDLE h : {standard.input, standard.output, standard.error}) {
      // With output and error on the same pipe, that pipe is listed once.
      if (is_handle(h) && std::ranges::find(inherited, h) == inherited.end()) inherited.push_back(h);
    }
  }

  DWORD flags = launch.creation_flags;
  std::optional<InheritedHandleList> handle_list;
  // Stays empty when no standard handles were given or all are null; the child then starts with
  // inheritance off and the plain startup size.
  if (!inherited.empty()) {
    handle_list.emplace(std::move(inherited));
    if (handle_list->error() != ERROR_SUCCESS) return std::unexpected(handle_list->error());
    // The larger size and the flag below go together: they tell the system that an attribute list
    // follows the plain structure.
    startup.StartupInfo.cb = sizeof(startup);
    startup.lpAttributeList = handle_list->list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  // `CreateProcessW` may write into the command line, so it gets a copy of its own.
  std::wstring command = launch.command_line;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(launch.program.c_str(), command.data(), nullptr, nullptr, handle_list ? TRUE : FALSE, flags,
                        nullptr, launch.working_folder.empty() ? nullptr : launch.working_folder.c_str(),
                        &startup.StartupInfo, &info)) {
    return std::unexpected(::GetLastError());
  }
  ThreadHandle thread(info.hThread);
  return StartedChild{ProcessHandle(info.hProcess), info.dwProcessId};
}

}  // namespace qora
