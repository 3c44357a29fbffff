/*
 * Connects the report's rules to this machine: each read becomes a callback, and the rules call
 * the ones they need. The wrappers hand folders over as UTF-8 text and turn such text back into
 * paths before touching the system. The callbacks are built anew for each request, so nothing is
 * cached here between two reports.
 */
#include "ui/setup_state.hpp"

#include <type_traits>
#include <variant>

#include "common/win_text.hpp"
#include "shortcuts/shortcuts.hpp"
#include "ui/install_folders.hpp"

namespace qora {

StateReads machine_state_reads() {
  StateReads reads;
  // The return type is spelled out because the two returns, `nullopt` and a string, would not
  // deduce to one type.
  reads.registered_install_dir = []() -> std::optional<std::string> {
    auto folder = registered_install_dir();
    if (!folder) return std::nullopt;
    return path_to_utf8(*folder);
  };
  reads.holds_app_executable = [](const std::string& folder) { return holds_app_executable(path_from_utf8(folder)); };
  reads.installed_version = [] { return installed_version(); };
  reads.default_install_dir = [] { return path_to_utf8(default_install_dir()); };
  reads.start_minimized_setting = [] { return start_minimized_setting(); };
  reads.stored_shortcut_choices = [](const std::string& exe) { return stored_shortcut_choices(path_from_utf8(exe)); };
  reads.detect_shortcut_choices = [](const std::string& exe) { return detect_shortcut_choices(path_from_utf8(exe)); };
  return reads;
}

WidePath proposed_install_dir(const Context& context) { return proposed_install_folder(context).path; }

ProposedFolder proposed_install_folder(const Context& context) {
  const StateReads reads = machine_state_reads();
  // One detection feeds both the path and the reason, so they agree even if the registry changes
  // meanwhile.
  const auto installed = detect_installation(reads);
  return {path_from_utf8(propose_install_dir(context.options, installed, reads)),
          install_dir_reason(context.options, installed)};
}

SetupState setup_state(const Context& context) {
  const StateReads reads = machine_state_reads();
  return std::visit(
      [&](const auto& target) {
        // The branch not taken is discarded at compile time, so each may use members of its own
        // target type.
        if constexpr (std::is_same_v<std::decay_t<decltype(target)>, InstallTarget>) {
          // Opening reads only the container's start and its manifest; no file is decompressed, and
          // one thread keeps the decoder from starting on blocks that nobody will read.
          auto payload = open_payload(target.payload, DecoderOptions{});
          // The header is borrowed from `payload`, which lives until the report is built; a
          // payload that did not open is passed as null.
          return install_state(context.options, payload ? &payload->header() : nullptr, reads);
        } else {
          return uninstall_state(context.options, path_to_utf8(target.folder), folder_size(target.folder), reads);
        }
      },
      context.target);
}

std::string setup_state_json(const Context& context) { return encode_setup_state(setup_state(context)); }

}  // namespace qora
