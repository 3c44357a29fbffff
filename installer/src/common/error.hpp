#pragma once
// Errors are values. Two shapes exist:
//  - `Result<T>`: success or exactly one English sentence meant for the user; callers pass it on
//    unchanged.
//  - `IoResult<T>`: lower layers' I/O failures with a kind, so that a caller can tell "not found"
//    from "damaged" before it decides which message the user sees.
#include <expected>
#include <string>

namespace qora {

template <class T>
using Result = std::expected<T, std::string>;

enum class IoErrorKind { NotFound, InvalidData, UnexpectedEof, Interrupted, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;

  friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_error(IoErrorKind kind, std::string text) {
  return std::unexpected(IoError{kind, std::move(text)});
}

}  // namespace qora
