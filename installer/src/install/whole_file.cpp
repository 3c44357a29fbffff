#include "install/whole_file.hpp"

#include <windows.h>

#include <algorithm>

#include "common/handles.hpp"
#include "common/os_error.hpp"
#include "install/install_record.hpp"

namespace qora {

IoResult<void> write_file_whole(const std::filesystem::path& file, std::string_view bytes, const Sleep& sleep,
                                const std::function<void()>& before_rename) {
  std::filesystem::path temporary = file;
  temporary += std::wstring(new_file_suffix.begin(), new_file_suffix.end());
  const auto fail = [&](DWORD error) {
    ::DeleteFileW(temporary.c_str());
    return std::unexpected(os_io_error(error));
  };
  {
    FileHandle out(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
    if (!out) return fail(::GetLastError());
    while (!bytes.empty()) {
      DWORD written = 0;
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
      if (!::WriteFile(out.get(), bytes.data(), wanted, &written, nullptr)) return fail(::GetLastError());
      if (written == 0) return fail(ERROR_WRITE_FAULT);
      bytes.remove_prefix(written);
    }
    // Flushed before the rename: after a power cut the name never stands for unwritten bytes.
    if (!::FlushFileBuffers(out.get())) return fail(::GetLastError());
  }
  if (before_rename) before_rename();
  DWORD error = ERROR_SUCCESS;
  const bool renamed = retry(RetrySchedule::fixed(25), sleep, [&] {
    if (::MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    error = ::GetLastError();
    return false;
  });
  if (!renamed) return fail(error);
  return {};
}

}  // namespace qora
