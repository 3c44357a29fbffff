#pragma once
// The install folder rules: a full path below some parent, not one of the well-known system or
// profile folders themselves, and names that Windows keeps as written. A pure check of the text and the environment; no file is touched.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qora {

// The value of an environment variable, or none when it is unset (or cannot be read).
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The real path of an existing folder (links resolved, as the system reports it), or none when it
// cannot be resolved.
using RealPathLookup = std::function<std::optional<std::string>(std::string_view folder)>;

// Success, or the refusal message to show unchanged. The rules hold for every spelling that
// Windows resolves to the same folder: as written, without a "\\?\" or "\\.\" prefix, with "."
// and ".." resolved (so "C:\x\.." is refused like "C:\"), and with the trailing dots and blanks of
// each component dropped; and, when `real_path` resolves them, for the real paths of the folder
// and of the forbidden folders. After those rules, a folder name below the root (not the drive,
// a share's server or share name, or a device prefix) that ends with a dot or a blank, or holds a
// character that Windows forbids in names, is refused: Windows would trim or refuse it.
// `folder` is UTF-8 (a lone surrogate already replaced by U+FFFD).
Result<void> validate_install_dir(std::string_view folder, const EnvironmentLookup& environment,
                                  const RealPathLookup& real_path = {});

}  // namespace qora

#ifdef _WIN32
#include "common/wide_path.hpp"

namespace qora {

// The check against the process environment, read afresh on every call.
Result<void> validate_install_dir(const WidePath& folder);

}  // namespace qora
#endif
