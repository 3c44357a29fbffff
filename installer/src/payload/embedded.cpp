/*
 * Exposes read-only bytes from two sources: RCDATA resources in the running executable, and whole
 * files mapped into memory. A resource span borrows from the process image and has no owner,
 * whereas a MappedBlob owns its view and unmaps it on destruction. Failed resource lookups yield
 * nullopt; failed file calls return the Windows error.
 */
#include "payload/embedded.hpp"

#include <windows.h>

#include <utility>

#include "common/handles.hpp"
#include "common/os_error.hpp"

namespace qora {

std::optional<std::span<const std::uint8_t>> embedded_resource(const wchar_t* name) {
  // Null selects the executable that started the process, even when the caller sits in a DLL.
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC info = FindResourceW(module, name, MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (info == nullptr) return std::nullopt;
  // A loaded resource of the process image needs no release: it lives as long as the image.
  HGLOBAL loaded = LoadResource(module, info);
  if (loaded == nullptr) return std::nullopt;
  const void* data = LockResource(loaded);
  const DWORD size = SizeofResource(module, info);
  if (data == nullptr) return std::nullopt;
  return std::span(static_cast<const std::uint8_t*>(data), size);
}

std::optional<std::span<const std::uint8_t>> embedded_payload() {
  return embedded_resource(embedded_payload_name);
}

IoResult<MappedBlob> MappedBlob::open(const WidePath& path) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(os_io_error(GetLastError()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return std::unexpected(os_io_error(GetLastError()));
  // Success with a null pointer, so null data_ means there is nothing to unmap.
  if (size.QuadPart == 0) return MappedBlob(nullptr, 0);  // an empty file cannot be mapped
  // The view keeps the mapping alive; neither handle is needed once it exists.
  UniqueHandle<NullHandleTraits> mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return std::unexpected(os_io_error(GetLastError()));
  // Zero length maps through to the end of the file.
  const void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) return std::unexpected(os_io_error(GetLastError()));
  // Views span whole pages, so the length comes from the file: 5000 bytes occupy two 4096-byte
  // pages, yet size_ stays 5000.
  return MappedBlob(static_cast<const std::uint8_t*>(view), static_cast<std::size_t>(size.QuadPart));
}

// Emptying the source keeps its destructor from unmapping the transferred view.
MappedBlob::MappedBlob(MappedBlob&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBlob& MappedBlob::operator=(MappedBlob&& other) noexcept {
  // Without this check, self-assignment would unmap the view and then keep its dangling address.
  if (this != &other) {
    if (data_ != nullptr) UnmapViewOfFile(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedBlob::~MappedBlob() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
}

}  // namespace qora
