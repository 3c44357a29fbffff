#include "shortcuts/shortcut_rules.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

using shortcut_plan::Choose;
using shortcut_plan::KeepExisting;
using shortcut_plan::RefreshExisting;

// Catches names and arguments that differ from what earlier installs and the application use.
TEST(ShortcutRules, NamesAndArguments) {
  EXPECT_EQ(primary_shortcut_name(), "QORA.lnk");
  EXPECT_EQ(alternate_shortcut_name(), "QORA - Nordvale.lnk");
  EXPECT_EQ(legacy_shortcut_names(), (std::array<std::string, 2>{"Velmora.lnk", "Velmora - Nordvale.lnk"}));
  EXPECT_EQ(shortcut_kind_name(ShortcutKind::StartMenu), "Start Menu");
  EXPECT_EQ(shortcut_arguments(ShortcutKind::Startup), "--autostart");
  EXPECT_EQ(shortcut_arguments(ShortcutKind::Desktop), "");
  EXPECT_EQ(shortcut_arguments(ShortcutKind::StartMenu), "");
}

// Catches the three-byte form misread: a first byte of 2 or more taken as a flag, or later bytes
// consulted for KeepExisting and RefreshExisting.
TEST(ShortcutRules, PlanFromBytes) {
  struct Case {
    std::array<std::uint8_t, 3> bytes;
    ShortcutPlan plan;
  };
  const Case cases[] = {
      {{1, 1, 0}, Choose{{true, true, false}}}, {{0, 0, 0}, Choose{{false, false, false}}},
      {{0, 7, 1}, Choose{{false, true, true}}}, {{2, 0, 0}, KeepExisting{}},
      {{2, 1, 1}, KeepExisting{}},              {{3, 1, 0}, RefreshExisting{}},
      {{255, 0, 0}, RefreshExisting{}},
  };
  for (const Case& c : cases) EXPECT_EQ(shortcut_plan_from_bytes(c.bytes), c.plan) << int(c.bytes[0]);
}

// Catches a stored 2 forcing back a shortcut the user deleted, a stored 1 forgotten, and the
// wrong number stored for a present or missing shortcut.
TEST(ShortcutRules, StoredChoiceNumbers) {
  EXPECT_EQ(stored_choice_value(false, true), 0u);
  EXPECT_EQ(stored_choice_value(true, false), 1u);
  EXPECT_EQ(stored_choice_value(true, true), 2u);
  struct Case {
    std::uint32_t value;
    bool has;
    bool wanted;
  };
  const Case cases[] = {{0, true, false}, {0, false, false}, {1, false, true}, {1, true, true},
                        {2, true, true},  {2, false, false}, {7, false, true}};
  for (const Case& c : cases) EXPECT_EQ(wanted_from_stored(c.value, c.has), c.wanted) << c.value << c.has;
}

// Catches Choose not removing unwanted kinds, KeepExisting removing anything or dropping a kind
// that exists, and RefreshExisting creating a kind that did not exist.
TEST(ShortcutRules, PlanSteps) {
  using S = KindStep;
  const ShortcutChoices wanted{true, false, false};
  const ShortcutChoices had{false, false, true};
  EXPECT_EQ(shortcut_plan_steps(Choose{{true, false, false}}, wanted, had),
            (std::array<S, 3>{S::Create, S::Remove, S::Remove}));
  EXPECT_EQ(shortcut_plan_steps(KeepExisting{}, wanted, had), (std::array<S, 3>{S::Create, S::Leave, S::Create}));
  EXPECT_EQ(shortcut_plan_steps(RefreshExisting{}, wanted, had), (std::array<S, 3>{S::Leave, S::Leave, S::Create}));
}

// Catches a foreign or unreadable primary being overwritten, a foreign alternate being used, and
// the alternate being probed when the primary name is free.
TEST(ShortcutRules, NameChoice) {
  using N = NameState;
  struct Case {
    N primary;
    N alternate;
    ShortcutName name;
  };
  const Case cases[] = {
      {N::Absent, N::Foreign, ShortcutName::Primary},      {N::Own, N::Foreign, ShortcutName::Primary},
      {N::Replaceable, N::Foreign, ShortcutName::Primary}, {N::Foreign, N::Absent, ShortcutName::Alternate},
      {N::Foreign, N::Own, ShortcutName::Alternate},       {N::Unreadable, N::Absent, ShortcutName::Alternate},
      {N::Foreign, N::Foreign, ShortcutName::None},        {N::Foreign, N::Unreadable, ShortcutName::None},
      {N::Foreign, N::Replaceable, ShortcutName::None},
  };
  for (const Case& c : cases) {
    int probes = 0;
    const ShortcutName name = choose_shortcut_name(c.primary, [&] {
      ++probes;
      return c.alternate;
    });
    EXPECT_EQ(name, c.name) << int(c.primary) << int(c.alternate);
    EXPECT_EQ(probes, name == ShortcutName::Primary ? 0 : 1);
  }
}

// Catches an icon path cut at a comma that belongs to the folder name, or left with its index.
TEST(ShortcutRules, IconPathWithoutIndex) {
  struct Case {
    const char* location;
    const char* path;
  };
  const Case cases[] = {
      {"C:\\A\\QORA.exe,0", "C:\\A\\QORA.exe"},
      {"C:\\A\\QORA.exe, -3 ", "C:\\A\\QORA.exe"},
      {"C:\\A\\QORA.exe,+12", "C:\\A\\QORA.exe"},
      {"C:\\A,B\\QORA.exe", "C:\\A,B\\QORA.exe"},
      {"C:\\A\\QORA.exe,-", "C:\\A\\QORA.exe,-"},
      {"C:\\A\\QORA.exe,+", "C:\\A\\QORA.exe,+"},
      {"C:\\A\\QORA.exe,+-1", "C:\\A\\QORA.exe,+-1"},
      {"C:\\A\\QORA.exe,2147483647", "C:\\A\\QORA.exe"},
      {"C:\\A\\QORA.exe,2147483648", "C:\\A\\QORA.exe,2147483648"},
      {"C:\\A\\QORA.exe,-2147483648", "C:\\A\\QORA.exe"},
      {"C:\\A\\QORA.exe,1x", "C:\\A\\QORA.exe,1x"},
      {"C:\\A\\QORA.exe,", "C:\\A\\QORA.exe,"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(icon_path_of(c.location), c.path) << c.location;
}

// Catches descriptions compared case-sensitively, or with a full Unicode fold where only ASCII
// case is meant.
TEST(ShortcutRules, AsciiCaseOnly) {
  EXPECT_TRUE(equal_ignoring_ascii_case("qora", "QORA"));
  EXPECT_FALSE(equal_ignoring_ascii_case("QORA", "QORA "));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\xA9", "\xC3\x89"));  // é and É differ outside ASCII
}

}  // namespace
}  // namespace qora
