#pragma once
// Starting a child process that inherits only the handles meant for it.
#include <windows.h>

#include <expected>
#include <optional>
#include <string>

#include "common/handles.hpp"
#include "common/wide_path.hpp"

namespace qora {

// A child's standard input, output and error: inheritable handles, or null for none.
struct StandardHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

// This process's own standard handles, each only when a child can inherit it (null otherwise).
StandardHandles own_standard_handles();

struct ChildLaunch {
  WidePath program;
  std::wstring command_line;              // the whole line, program name first
  WidePath working_folder;   // empty: this process's own
  DWORD creation_flags = 0;
  std::optional<StandardHandles> standard;  // none: the child gets no standard handles
};

struct StartedChild {
  ProcessHandle process;
  DWORD id = 0;
};

// Starts the child. It inherits its standard handles and nothing else, however many handles of
// this process are inheritable (another thread's pipe, say): they are named to the system one by
// one. Fails with the Windows error code.
std::expected<StartedChild, DWORD> start_child(const ChildLaunch& launch);

}  // namespace qora
