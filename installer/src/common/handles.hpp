#pragma once
// One small owning type per Windows handle kind. Each knows the "invalid" value its kind really
// uses and how to release it; none can be copied, all can be moved. `put()` serves out-parameters.
#include <objbase.h>
#include <windows.h>

#include <utility>

namespace qora {

template <class Traits>
class UniqueHandle {
 public:
  using value_type = typename Traits::type;

  UniqueHandle() = default;
  explicit UniqueHandle(value_type value) : value_(value) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  value_type get() const { return value_; }
  explicit operator bool() const { return value_ != Traits::invalid(); }

  // Gives up ownership without releasing.
  value_type release() { return std::exchange(value_, Traits::invalid()); }
  void reset(value_type value = Traits::invalid()) {
    if (value_ != Traits::invalid()) Traits::close(value_);
    value_ = value;
  }
  // Releases the current value and returns the slot for a function that writes a new one.
  value_type* put() {
    reset();
    return &value_;
  }

 private:
  value_type value_ = Traits::invalid();
};

struct NullHandleTraits {
  using type = HANDLE;
  static HANDLE invalid() { return nullptr; }
  static void close(HANDLE h) { ::CloseHandle(h); }
};

struct InvalidValueHandleTraits {
  using type = HANDLE;
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { ::CloseHandle(h); }
};

struct RegKeyTraits {
  using type = HKEY;
  static HKEY invalid() { return nullptr; }
  static void close(HKEY key) { ::RegCloseKey(key); }
};

struct CoTaskMemTraits {
  using type = wchar_t*;
  static wchar_t* invalid() { return nullptr; }
  static void close(wchar_t* p) { ::CoTaskMemFree(p); }
};

struct FindHandleTraits {
  using type = HANDLE;
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { ::FindClose(h); }
};

// Processes, threads, events, mutexes and other kernel objects whose "no handle" is NULL.
using ProcessHandle = UniqueHandle<NullHandleTraits>;
using ThreadHandle = UniqueHandle<NullHandleTraits>;
using EventHandle = UniqueHandle<NullHandleTraits>;
using MutexHandle = UniqueHandle<NullHandleTraits>;
using JobHandle = UniqueHandle<NullHandleTraits>;
using MappingHandle = UniqueHandle<NullHandleTraits>;
// Files and toolhelp snapshots, whose "no handle" is INVALID_HANDLE_VALUE.
using FileHandle = UniqueHandle<InvalidValueHandleTraits>;
using SnapshotHandle = UniqueHandle<InvalidValueHandleTraits>;
using FindHandle = UniqueHandle<FindHandleTraits>;
using RegKey = UniqueHandle<RegKeyTraits>;
using CoTaskMemString = UniqueHandle<CoTaskMemTraits>;

// A COM interface pointer that releases its reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

  // Another interface of the same object, or an empty pointer.
  template <class U>
  ComPtr<U> query() const {
    ComPtr<U> out;
    if (p_ != nullptr) p_->QueryInterface(__uuidof(U), out.put_void());
    return out;
  }

 private:
  T* p_ = nullptr;
};

// COM initialised apartment-threaded for the lifetime of the object. Uninitialises only when
// the initialisation succeeded (S_OK or S_FALSE), as COM requires.
class ComApartment {
 public:
  // A single-threaded apartment unless `concurrency` says otherwise. A thread already in the other
  // kind keeps it (the result is then a failure and nothing is undone).
  explicit ComApartment(DWORD concurrency = COINIT_APARTMENTTHREADED)
      : hr_(::CoInitializeEx(nullptr, concurrency | COINIT_DISABLE_OLE1DDE)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  HRESULT result() const { return hr_; }
  bool ok() const { return SUCCEEDED(hr_); }

 private:
  HRESULT hr_;
};

}  // namespace qora
