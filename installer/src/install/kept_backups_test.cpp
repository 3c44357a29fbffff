#include "install/kept_backups.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

// Catches a list that does not read back as written (escapes, non-ASCII names, the empty list),
// and a damaged or foreign list read as a list instead of none.
TEST(KeptBackups, ReadsBackWhatItWritesAndRefusesAnythingElse) {
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{}, std::vector<std::string>{"sub/b.bin"},
        std::vector<std::string>{"QORA.exe", "a \"quoted\\\" name.txt", "\xC3\xA9t\xC3\xA9/x.txt", "Velmora.exe"}}) {
    EXPECT_EQ(parse_kept_backups(format_kept_backups(files)), files);
  }
  EXPECT_EQ(format_kept_backups(std::vector<std::string>{"a", "b/c"}), "{\n  \"backups\": [\n    \"a\",\n    \"b/c\"\n  ]\n}");
  for (std::string_view bad : {"", "{", "[]", "{\"backups\": \"a\"}", "{\"backups\": [1]}", "{\"files\": []}",
                               "{\"backups\": [], \"backups\": []}", "{\"backups\": [\"\xFF\"]}"}) {
    EXPECT_FALSE(parse_kept_backups(bad).has_value()) << bad;
  }
  const std::string huge = "{\"backups\": [\"" + std::string(max_kept_backups_bytes, 'a') + "\"]}";
  EXPECT_FALSE(parse_kept_backups(huge).has_value());
}

// Catches a failure text that does not say which files were left, where their earlier versions
// are, and who puts them back (or, without the list, that the user must).
TEST(KeptBackups, NoteSaysWhichFilesWereLeftAndHow) {
  const std::vector<std::string> files = {"sub/b.bin", "QORA.exe"};
  EXPECT_EQ(kept_backups_note(files, std::nullopt),
            "These files could not be put back: sub/b.bin, QORA.exe. Their earlier versions stay beside them, with "
            "\".qora-old\" added to the name, and the next run of setup puts them back.");
  EXPECT_EQ(kept_backups_note(files, std::string("Access is denied. (os error 5)")),
            "These files could not be put back: sub/b.bin, QORA.exe. Their earlier versions stay beside them, with "
            "\".qora-old\" added to the name; rename each back by hand (the list for the next run could not be "
            "written: Access is denied. (os error 5)).");
}

}  // namespace
}  // namespace qora
