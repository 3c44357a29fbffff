#pragma once
// The user's message for an exception that nothing expected: the engines turn one into a failure
// of their run, and the process's last line of defence shows and logs it before ending with 1.
#include <exception>
#include <string>

namespace qora {

// "Setup ran out of memory." for an allocation failure; else "Setup stopped on an unexpected
// error: " + the exception's text + "." (no text for an exception that is not a std::exception).
// Never throws.
std::string unexpected_failure_text(std::exception_ptr error) noexcept;

}  // namespace qora
