#pragma once
// Test support: an environment variable of this process set (or removed, with a null value) for a
// scope and restored afterwards. Child processes started meanwhile inherit the value.
#include <windows.h>

#include <optional>
#include <string>

#include "common/system.hpp"

namespace qora::testing {

class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name), old_(environment_variable(name)) {
    ::SetEnvironmentVariableW(name, value);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

}  // namespace qora::testing
