// qora-install-driver install <payload.xz> <folder> <registry subkey> [<kill at point N> [<points file>]]
// qora-install-driver uninstall <folder> <registry subkey> <remove data: 0 or 1>
// qora-install-driver hold <file>
//
// Runs an engine in a process of its own, with the user registry root redirected to
// HKCU\<registry subkey>.
// install: installs the payload into the folder with no shortcuts wanted. With a kill point, the
// process terminates itself at the Nth placement point (counting from 1): no rollback, no
// clean-up, as if the power went out. With a points file, a run that completes writes there the
// number of placement points it passed (on all of its threads).
// hold: keeps the file open without delete sharing until the process is ended (another program
// that has the file in use).
// uninstall: removes the installation (data folders only below %QORA_TEST_DATA_BASE%, when set)
// and prints each leftover path on a line of its own.
// Exit codes: 0 done, 1 the run failed (its message on standard error), 2 bad arguments,
// 77 terminated at the kill point.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/handles.hpp"
#include "common/win_text.hpp"
#include "install/install_run.hpp"
#include "uninstall/uninstall_run.hpp"
#include "registry/registry.hpp"

using namespace qora;

namespace {

int uninstall(const std::filesystem::path& folder, bool remove_data) {
  UninstallSeams seams;
  wchar_t base[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"QORA_TEST_DATA_BASE", base, MAX_PATH) > 0) {
    const std::filesystem::path root(base);
    seams.data_folder_bases = [root] { return DataFolderBases{root / L"Roaming", root / L"Local", root / L"Temp"}; };
  }
  auto outcome = run_uninstall(folder, remove_data, discard_progress(), seams);
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().c_str());
    return 1;
  }
  for (const auto& path : outcome->leftover_paths) std::printf("%s\n", path_to_utf8(path).c_str());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"hold") {
    FileHandle held(::CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
    if (!held) return 1;
    ::Sleep(INFINITE);
    return 0;
  }
  if (argc == 5 && std::wstring(argv[1]) == L"uninstall") {
    RegKey root;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, argv[3], 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, root.put(), nullptr) !=
        ERROR_SUCCESS) {
      return 2;
    }
    ScopedUserRootOverride redirected(root.get());
    return uninstall(argv[2], std::wstring(argv[4]) == L"1");
  }
  if (argc < 5 || std::wstring(argv[1]) != L"install") {
    std::fputs("usage: qora-install-driver install <payload.xz> <folder> <registry subkey> [<kill at> [<points file>]]\n", stderr);
    return 2;
  }
  std::ifstream in(std::filesystem::path(argv[2]), std::ios::binary);
  const std::vector<std::uint8_t> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RegKey root;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, argv[4], 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, root.put(), nullptr) !=
      ERROR_SUCCESS) {
    return 2;
  }
  ScopedUserRootOverride redirected(root.get());
  const long kill_at = argc > 5 ? std::wcstol(argv[5], nullptr, 10) : 0;

  long points = 0;  // the run calls the hook one point at a time
  InstallSeams seams;
  seams.on_point = [&](PlacementPoint, const std::filesystem::path&) {
    if (++points == kill_at) ::TerminateProcess(::GetCurrentProcess(), 77);
  };
  const InstallRequest request = make_install_request(argv[3], false, {0, 0, 0});
  auto result = run_install(blob, request, discard_progress(), seams);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  if (argc > 6) std::ofstream(std::filesystem::path(argv[6])) << points;
  return 0;
}
