#include "ui/folder_rules.hpp"

namespace qora {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::optional<std::string> registered_folder_text(std::string_view stored) {
  while (!stored.empty() && is_space(stored.front())) stored.remove_prefix(1);
  while (!stored.empty() && is_space(stored.back())) stored.remove_suffix(1);
  while (!stored.empty() && stored.front() == '"') stored.remove_prefix(1);
  while (!stored.empty() && stored.back() == '"') stored.remove_suffix(1);
  if (stored.empty()) return std::nullopt;
  return std::string(stored);
}

std::optional<std::string> usable_version_text(std::string_view stored) {
  for (char c : stored) {
    if (!is_space(c)) return std::string(stored);
  }
  return std::nullopt;
}

}  // namespace qora
