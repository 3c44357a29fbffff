#pragma once
// Platform-free parts of the setup commands: their arguments, the folder text's trimming, the
// running-names reply and the install reply.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "ui/run_records.hpp"

namespace qora {

// The arguments of the install command: "request" as `Shortcuts` and "onEvent" a channel. Any
// fault is an argument error, found before the command does anything else.
Result<Shortcuts> install_arguments(const JsonValue& args);
// The arguments of the uninstall command: "request" as `UninstallRequest` and "onEvent" a channel.
Result<UninstallRequest> uninstall_arguments(const JsonValue& args);
// The "dir" argument of the folder commands, a string; an argument error otherwise.
Result<std::string> dir_argument(const JsonValue& args);

// The text without Unicode white space (the White_Space property) at either end. Bytes that are
// not valid UTF-8 count as text and stay.
std::string_view trim_unicode_white_space(std::string_view text);

// The JSON array of the names, sorted by their UTF-8 bytes (case-sensitive, a prefix first) and
// each given once.
std::string encode_running_names(std::vector<std::string> names);

// {"dir":…,"warnings":[…]}: the folder of the placed executable and the run's warnings in order.
std::string encode_install_result(std::string_view dir, const std::vector<std::string>& warnings);

}  // namespace qora
