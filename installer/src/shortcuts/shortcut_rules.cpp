/*
 * Makes the shortcut decisions from plain values alone: names and arguments, which kinds to
 * create, remove or leave, and which file name to take. Arrays of three are indexed by kind, so
 * one index means the same kind in choices, existing shortcuts and steps. No state is kept here;
 * callers supply what exists on disk, through flags, name states or a callback.
 */
#include "shortcuts/shortcut_rules.hpp"

#include <charconv>
#include <limits>

#include "common/product.hpp"

namespace qora {

std::string_view shortcut_kind_name(ShortcutKind kind) {
  switch (kind) {
    case ShortcutKind::Desktop:
      return "Desktop";
    case ShortcutKind::StartMenu:
      return "Start Menu";
    case ShortcutKind::Startup:
      return "Startup";
  }
  // Reached only by a value cast from outside the three kinds.
  return "";
}

std::string_view shortcut_arguments(ShortcutKind kind) { return kind == ShortcutKind::Startup ? "--autostart" : ""; }

std::string primary_shortcut_name() { return std::string(product::short_name) + ".lnk"; }

std::string alternate_shortcut_name() {
  return std::string(product::short_name) + " - " + std::string(product::publisher) + ".lnk";
}

std::array<std::string, 2> legacy_shortcut_names() {
  const std::string name(product::long_name);
  return {name + ".lnk", name + " - " + std::string(product::publisher) + ".lnk"};
}

ShortcutPlan shortcut_plan_from_bytes(std::array<std::uint8_t, 3> bytes) {
  // The first byte is both the selector and the desktop flag: {0, 7, 1} chooses false, true, true,
  // while {2, 1, 1} keeps what exists and its later bytes are ignored.
  if (bytes[0] <= 1) return shortcut_plan::Choose{{bytes[0] != 0, bytes[1] != 0, bytes[2] != 0}};
  if (bytes[0] == 2) return shortcut_plan::KeepExisting{};
  return shortcut_plan::RefreshExisting{};
}

std::uint32_t stored_choice_value(bool wanted, bool has_shortcut_now) {
  if (!wanted) return 0;
  return has_shortcut_now ? 2 : 1;
}

// Pairs with `stored_choice_value`: a shortcut stored as 2 and since deleted reads back as
// unwanted, while one stored as 1 stays wanted though missing.
bool wanted_from_stored(std::uint32_t value, bool has_shortcut_now) {
  if (value == 0) return false;
  if (value == 2) return has_shortcut_now;
  return true;
}

std::array<KindStep, 3> shortcut_plan_steps(const ShortcutPlan& plan, const ShortcutChoices& wanted,
                                            const ShortcutChoices& had) {
  std::array<KindStep, 3> steps{};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (std::holds_alternative<shortcut_plan::Choose>(plan)) {
      steps[i] = std::get<shortcut_plan::Choose>(plan).wanted[i] ? KindStep::Create : KindStep::Remove;
    } else if (std::holds_alternative<shortcut_plan::KeepExisting>(plan)) {
      // An existing shortcut is rewritten even when not wanted. With wanted {true, false, false}
      // and had {false, false, true} the steps are Create, Leave, Create.
      steps[i] = (wanted[i] || had[i]) ? KindStep::Create : KindStep::Leave;
    } else {
      steps[i] = had[i] ? KindStep::Create : KindStep::Leave;
    }
  }
  return steps;
}

ShortcutName choose_shortcut_name(NameState primary, const std::function<NameState()>& alternate) {
  if (primary == NameState::Absent || primary == NameState::Own || primary == NameState::Replaceable) {
    return ShortcutName::Primary;
  }
  const NameState other = alternate();
  // Stricter than for the primary name: a replaceable shortcut under the alternate name is not
  // taken over, and the answer is None.
  if (other == NameState::Absent || other == NameState::Own) return ShortcutName::Alternate;
  return ShortcutName::None;
}

namespace {
// Compares plain characters, so neither the locale nor a negative `char` from UTF-8 text affects
// the result.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string icon_path_of(std::string_view location) {
  // In "C:\A,B\QORA.exe" the text after the last comma is no number, so the whole path survives.
  const std::size_t comma = location.rfind(',');
  if (comma == std::string_view::npos) return std::string(location);
  std::string_view number = location.substr(comma + 1);
  while (!number.empty() && is_space(number.front())) number.remove_prefix(1);
  while (!number.empty() && is_space(number.back())) number.remove_suffix(1);
  // from_chars takes no "+", so it is dropped here (and "+-" refused); a lone sign leaves no
  // digits and fails below.
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    // Without this check "+-1" would lose its plus and pass as -1.
    if (!number.empty() && number.front() == '-') return std::string(location);
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Parsing must consume the whole text: "1x" stops early and 2147483648 is out of range, so both
  // locations come back uncut.
  if (number.empty() || error != std::errc() || end != number.data() + number.size()) return std::string(location);
  return std::string(location.substr(0, comma));
}

// Works byte by byte; folding A to Z never changes the length, so differing sizes settle it at
// once.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace qora
