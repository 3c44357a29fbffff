#include "install/kept_backups.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

// Catches a list that does not read back as written (escapes, non-ASCII names, the empty list,
// new files beside backups), a list without "placed" not read as having none, a list written with
// "placed" that an older setup (which requires "backups") could not read, and a damaged or foreign
// list read as a list instead of none.
TEST(KeptBackups, ReadsBackWhatItWritesAndRefusesAnythingElse) {
  using Names = std::vector<std::string>;
  for (const KeptFiles& files :
       {KeptFiles{}, KeptFiles{{"sub/b.bin"}, {}},
        KeptFiles{{"QORA.exe", "a \"quoted\\\" name.txt", "\xC3\xA9t\xC3\xA9/x.txt", "Velmora.exe"}, {}},
        KeptFiles{{}, {"new\\fresh.txt"}}, KeptFiles{{"a"}, {"b\\c", "\xC3\xA9.txt"}}}) {
    EXPECT_EQ(parse_kept_backups(format_kept_backups(files.backups, files.placed)), files);
  }
  EXPECT_EQ(format_kept_backups(Names{"a", "b/c"}), "{\n  \"backups\": [\n    \"a\",\n    \"b/c\"\n  ]\n}");
  EXPECT_EQ(format_kept_backups(Names{}, Names{"n"}), "{\n  \"backups\": [],\n  \"placed\": [\n    \"n\"\n  ]\n}");
  EXPECT_EQ(parse_kept_backups(R"({"backups": ["a"], "placed": ["b"], "more": 1})"), (KeptFiles{{"a"}, {"b"}}));
  for (std::string_view bad :
       {"", "{", "[]", "{\"backups\": \"a\"}", "{\"backups\": [1]}", "{\"files\": []}", "{\"placed\": [\"a\"]}",
        "{\"backups\": [], \"backups\": []}", "{\"backups\": [\"\xFF\"]}", "{\"backups\": [], \"placed\": \"a\"}",
        "{\"backups\": [], \"placed\": [null]}", "{\"backups\": [], \"placed\": [], \"placed\": []}"}) {
    EXPECT_FALSE(parse_kept_backups(bad).has_value()) << bad;
  }
  const std::string huge = "{\"backups\": [\"" + std::string(max_kept_backups_bytes, 'a') + "\"]}";
  EXPECT_FALSE(parse_kept_backups(huge).has_value());
}

// Catches a failure text that does not say which files were left, where the earlier versions are,
// that new files stayed, and who sets them right (or, without the list, that the user must).
TEST(KeptBackups, NoteSaysWhichFilesWereLeftAndHow) {
  const std::vector<std::string> backups = {"sub/b.bin", "QORA.exe"};
  const std::vector<std::string> placed = {"new\\fresh.txt"};
  const std::vector<std::string> none;
  const std::optional<std::string> unwritten = std::string("Access is denied. (os error 5)");
  const struct {
    const std::vector<std::string>& backups;
    const std::vector<std::string>& placed;
    std::optional<std::string> list_error;
    std::string note;
  } cases[] = {
      {backups, none, std::nullopt,
       "These files could not be put back: sub/b.bin, QORA.exe. Their earlier versions stay beside them, with "
       "\".qora-old\" added to the name, and the next run of setup puts them back."},
      {backups, none, unwritten,
       "These files could not be put back: sub/b.bin, QORA.exe. Their earlier versions stay beside them, with "
       "\".qora-old\" added to the name; rename each back by hand (the list for the next run could not be "
       "written: Access is denied. (os error 5))."},
      {none, placed, std::nullopt,
       "These new files could not be removed: new\\fresh.txt. The next run of setup deletes them."},
      {backups, placed, std::nullopt,
       "These files could not be put back: sub/b.bin, QORA.exe. Their earlier versions stay beside them, with "
       "\".qora-old\" added to the name, and the next run of setup puts them back. These new files could not be "
       "removed: new\\fresh.txt. The next run of setup deletes them."},
      {backups, placed, unwritten,
       "These files could not be put back: sub/b.bin, QORA.exe. Their earlier versions stay beside them, with "
       "\".qora-old\" added to the name; rename each back by hand. These new files could not be removed: "
       "new\\fresh.txt; delete them by hand (the list for the next run could not be written: Access is denied. "
       "(os error 5))."},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_backups_note(c.backups, c.placed, c.list_error), c.note);
}

// Catches a next run's failure that does not name the files it left, why (held, or behind a
// link, naming the link), or what the user can do.
TEST(KeptBackups, UnsettledFilesAreNamedWithTheirCause) {
  UnsettledKeptFiles held;
  held.held_backups = {"a.txt"};
  held.backups_error = "Access is denied. (os error 5)";
  held.held_placed = {"n.txt", "m\\o.txt"};
  held.placed_error = "The process cannot access the file because it is being used by another process. (os error 32)";
  EXPECT_EQ(unsettled_kept_files_text(held),
            "Setup could not put back the earlier versions of a.txt that an unfinished run kept with \".qora-old\" "
            "added to the name: Access is denied. (os error 5). Close the program that uses them and try again. "
            "Setup could not delete n.txt, m\\o.txt, new files that an unfinished run could not remove: The process "
            "cannot access the file because it is being used by another process. (os error 32). Close the program "
            "that uses them and try again.");
  UnsettledKeptFiles linked;
  linked.behind_links = {"sub\\b.bin", "x\\y\\z.txt"};
  linked.links = {"sub", "x"};
  EXPECT_EQ(unsettled_kept_files_text(linked),
            "Setup did not set right sub\\b.bin, x\\y\\z.txt, left by an unfinished run: the folders sub, x on their "
            "way are now links to another place, and setup does not follow links inside its folder. Put the folders "
            "back in their places and try again.");
  EXPECT_FALSE(linked.empty());
  EXPECT_TRUE(UnsettledKeptFiles{}.empty());
}

}  // namespace
}  // namespace qora
