/*
 * Turns an exception into one sentence for the user by rethrowing it inside a nested try, so that
 * the inner handlers choose the text and the outer one catches a failure to build it.
 */
#include "common/unexpected_failure.hpp"

#include <new>

namespace qora {

std::string unexpected_failure_text(std::exception_ptr error) noexcept {
  try {
    try {
      // Rethrowing a null pointer is undefined, so null falls through to the general sentence.
      if (error) std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      return "Setup ran out of memory.";
    } catch (const std::exception& e) {
      return "Setup stopped on an unexpected error: " + std::string(e.what()) + ".";
    } catch (...) {
    }
    return "Setup stopped on an unexpected error.";
  } catch (...) {
    // Building the text itself failed: memory is short.
    return {};
  }
}

}  // namespace qora
