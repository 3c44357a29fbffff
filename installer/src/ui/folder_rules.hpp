#pragma once
// Platform-free parts of the folder rules that the state report, the install command and the
// silent run share.
#include <optional>
#include <string>
#include <string_view>

namespace qora {

// A registered folder text as the registry held it: blanks trimmed at both ends, then every
// double quote removed at either end; empty means no folder.
std::optional<std::string> registered_folder_text(std::string_view stored);

// An installed version text: nothing when empty or only white space, else the text unchanged.
std::optional<std::string> usable_version_text(std::string_view stored);

}  // namespace qora
