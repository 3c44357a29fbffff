#pragma once
// The install folder rules: a full path below some parent, and not one of the well-known system or
// profile folders themselves. A pure check of the text and the environment; no file is touched.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qora {

// The value of an environment variable, or none when it is unset (or cannot be read).
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Success, or the refusal message to show unchanged. The rules hold for the folder as written and
// for the folder with its "." and ".." components resolved, so that "C:\x\.." is refused like
// "C:\". `folder` is UTF-8 (a lone surrogate already replaced by U+FFFD).
Result<void> validate_install_dir(std::string_view folder, const EnvironmentLookup& environment);

}  // namespace qora

#ifdef _WIN32
#include <filesystem>

namespace qora {

// The check against the process environment, read afresh on every call.
Result<void> validate_install_dir(const std::filesystem::path& folder);

}  // namespace qora
#endif
