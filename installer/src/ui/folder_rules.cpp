/*
 * Cleans registry texts: a folder is trimmed, whereas a version is merely tested for blankness, so
 * " 9.0 " comes back with its padding.
 */
#include "ui/folder_rules.hpp"

#include "cli/run_options.hpp"

namespace qora {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::optional<std::string> registered_folder_text(std::string_view stored) { return trimmed_folder_text(stored); }

std::optional<std::string> usable_version_text(std::string_view stored) {
  for (char c : stored) {
    if (!is_space(c)) return std::string(stored);
  }
  return std::nullopt;
}

}  // namespace qora
