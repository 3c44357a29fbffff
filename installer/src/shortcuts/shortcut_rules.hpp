#pragma once
// Platform-free rules of the shortcuts: kinds, names, the plan and its three-byte form, the
// stored choice numbers, and the decisions that do not need the file system.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qora {

// Always processed in this order.
enum class ShortcutKind { Desktop = 0, StartMenu = 1, Startup = 2 };
inline constexpr std::array<ShortcutKind, 3> all_shortcut_kinds = {ShortcutKind::Desktop, ShortcutKind::StartMenu,
                                                                  ShortcutKind::Startup};

// "Desktop", "Start Menu" or "Startup", as messages name the kind.
std::string_view shortcut_kind_name(ShortcutKind kind);
// "--autostart" for Startup, empty for the others.
std::string_view shortcut_arguments(ShortcutKind kind);

// "QORA.lnk".
std::string primary_shortcut_name();
// "QORA - Nordvale.lnk".
std::string alternate_shortcut_name();
// "Velmora.lnk" and "Velmora - Nordvale.lnk", names of an earlier naming of the product.
std::array<std::string, 2> legacy_shortcut_names();

// One flag per kind, indexed by the kind.
using ShortcutChoices = std::array<bool, 3>;

namespace shortcut_plan {
// The user's explicit choices; unwanted kinds are removed.
struct Choose {
  ShortcutChoices wanted{};
  friend bool operator==(const Choose&, const Choose&) = default;
};
// Keep what the user had (stored choices, else a guess); nothing is removed.
struct KeepExisting {
  friend bool operator==(const KeepExisting&, const KeepExisting&) = default;
};
// Rewrite only the shortcuts that exist; nothing else, nothing stored.
struct RefreshExisting {
  friend bool operator==(const RefreshExisting&, const RefreshExisting&) = default;
};
}  // namespace shortcut_plan

using ShortcutPlan = std::variant<shortcut_plan::Choose, shortcut_plan::KeepExisting, shortcut_plan::RefreshExisting>;

// The plan from its three-byte form (desktop, startMenu, startup): a first byte of 0 or 1 is
// Choose with the bytes as flags (nonzero true), 2 is KeepExisting, 3 or more RefreshExisting.
ShortcutPlan shortcut_plan_from_bytes(std::array<std::uint8_t, 3> bytes);

// The stored number of a kind: 0 not wanted, 1 wanted but missing, 2 wanted and present.
std::uint32_t stored_choice_value(bool wanted, bool has_shortcut_now);
// Whether a stored number means wanted: 0 never, 2 only while the shortcut still exists (one the
// user deleted stays deleted), anything else always.
bool wanted_from_stored(std::uint32_t value, bool has_shortcut_now);

enum class KindStep { Create, Remove, Leave };

// What a plan does with each kind, given the kinds wanted (Choose's own flags, or the stored or
// detected ones for KeepExisting) and which kinds had a shortcut of the application beforehand.
std::array<KindStep, 3> shortcut_plan_steps(const ShortcutPlan& plan, const ShortcutChoices& wanted,
                                            const ShortcutChoices& had);

// What stands at a shortcut name, as far as the choice of name is concerned.
enum class NameState {
  Absent,       // nothing exists there
  Own,          // a shortcut of the application
  Replaceable,  // a shortcut of an earlier install or with a missing target
  Foreign,      // a shortcut of something else
  Unreadable,   // something exists that does not read as a shortcut
};
enum class ShortcutName { Primary, Alternate, None };

// The name to write: the primary one when it is free, own or replaceable; else the alternate one
// when it is free or own; else none. `alternate` is asked only when the primary name is taken.
ShortcutName choose_shortcut_name(NameState primary, const std::function<NameState()>& alternate);

// The icon path of an icon location text: cut at the last comma when what follows, trimmed of
// white space, is a whole number in 32-bit signed range with an optional sign.
std::string icon_path_of(std::string_view location);

// Equality that ignores ASCII case only.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace qora
