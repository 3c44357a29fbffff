#include "install/install_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qora {
namespace {

constexpr std::string_view full_path_message = "Choose a full folder path, not a drive root.";

EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

const EnvironmentLookup typical = environment({{"SystemRoot", "C:\\Windows"},
                                               {"ProgramFiles", "C:\\Program Files"},
                                               {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                                               {"USERPROFILE", "C:\\Users\\Ana"},
                                               {"ProgramData", "C:\\ProgramData"}});

std::string refusal(std::string_view folder, const EnvironmentLookup& env = typical) {
  auto result = validate_install_dir(folder, env);
  return result ? std::string() : result.error();
}

// Catches relative, drive-relative, root-relative or root folders passing, including roots
// reached through "." and ".." (which would let a silent run close every program on the drive).
TEST(ValidateInstallDir, RefusesNonFullPathsAndRoots) {
  for (std::string_view folder : {"", "QORA", "C:", "C:folder", "\\folder", "/folder", "C:\\", "C:/", "c:\\\\",
                                  "\\\\server\\share", "\\\\server\\share\\", "\\\\server", "C:\\x\\..",
                                  "C:\\x\\..\\", "C:\\.", "C:\\a\\b\\..\\..", "C:\\..\\..", "\\\\server\\share\\x\\..",
                                  "\\\\server\\share\\.", "1:\\x"}) {
    EXPECT_EQ(refusal(folder), full_path_message) << folder;
  }
}

// Catches full folders wrongly refused: below a root, inside a share, below a forbidden folder.
TEST(ValidateInstallDir, AcceptsFoldersBelowAParent) {
  for (std::string_view folder : {"C:\\a", "d:/apps/qora", "\\\\server\\share\\QORA", "//server/share/x",
                                  "C:\\Program Files\\QORA", "C:\\Users\\Ana\\AppData\\Local\\QORA",
                                  "C:\\x\\..\\y", "C:\\Windows\\..\\Apps"}) {
    EXPECT_EQ(refusal(folder), "") << folder;
  }
}

// Catches a comparison that minds case, slash direction or trailing separators, a message that
// does not quote the folder as typed, and a refusal of subfolders.
TEST(ValidateInstallDir, RefusesForbiddenFoldersInAnySpelling) {
  for (std::string_view folder : {"C:\\Program Files", "c:/program files", "C:\\PROGRAM FILES\\",
                                  "C:\\Program Files\\\\", "C:\\Users\\Ana", "C:\\Windows",
                                  "C:\\ProgramData", "C:\\Program Files (x86)", "C:\\Program Files\\QORA\\..",
                                  "C:\\Windows\\.", "C:\\Apps\\..\\Users\\Ana"}) {
    EXPECT_EQ(refusal(folder), "QORA cannot be installed directly into " + std::string(folder) + ".") << folder;
  }
}

// Catches an ASCII-only lower-casing: the profile folder typed with other letter cases outside
// ASCII must still be refused.
TEST(ValidateInstallDir, ComparesWithFullUnicodeCase) {
  const auto env = environment({{"USERPROFILE", "C:\\Users\\\xC3\x89LODIE"}});  // "ÉLODIE"
  EXPECT_EQ(refusal("C:\\users\\\xC3\xA9lodie", env),                            // "élodie"
            "QORA cannot be installed directly into C:\\users\\\xC3\xA9lodie.");
  EXPECT_EQ(refusal("C:\\users\\\xC3\xA9lodie\\QORA", env), "");
}

// Catches an unset variable being compared as an empty text or stopping the check, and a
// forbidden value spelt with dots not being recognised.
TEST(ValidateInstallDir, SkipsUnsetVariablesAndResolvesTheirDots) {
  const auto env = environment({{"ProgramData", "C:\\ProgramData\\..\\Shared"}, {"SystemRoot", ""}});
  EXPECT_EQ(refusal("C:\\Shared", env), "QORA cannot be installed directly into C:\\Shared.");
  EXPECT_EQ(refusal("C:\\Program Files", env), "");
}

// Catches spellings that Windows opens as a forbidden folder or a root passing as another folder:
// a "\\?\" or "\\.\" device prefix (with "UNC\" for shares), trailing dots or blanks of a
// component. A silent run into "\\?\C:\Windows" once closed every program running there.
TEST(ValidateInstallDir, RefusesDevicePrefixAndTrailingDotSpellings) {
  for (std::string_view folder : {"\\\\?\\C:\\Windows", "\\\\.\\C:\\Windows", "//?/c:/windows/",
                                  "C:\\Users\\Ana.", "C:\\Users\\Ana ", "C:\\Users\\Ana. .",
                                  "C:\\Users.\\Ana", "\\\\?\\C:\\Program Files.", "C:\\Windows\\...",
                                  "\\\\?\\UNC\\srv\\share\\Profiles\\Ana"}) {
    const auto env = environment({{"SystemRoot", "C:\\Windows"},
                                  {"ProgramFiles", "C:\\Program Files"},
                                  {"USERPROFILE", std::string_view(folder).find("UNC") != std::string_view::npos
                                                      ? "\\\\srv\\share\\Profiles\\Ana"
                                                      : "C:\\Users\\Ana"}});
    EXPECT_EQ(refusal(folder, env), "QORA cannot be installed directly into " + std::string(folder) + ".") << folder;
  }
  for (std::string_view folder : {"\\\\?\\C:\\", "\\\\.\\C:\\", "\\\\?\\UNC\\srv\\share", "C:\\ ",
                                  "C:\\. .", "\\\\?\\C:\\x\\.."}) {
    EXPECT_EQ(refusal(folder), full_path_message) << folder;
  }
  // What the rule accepts stays accepted in these spellings too.
  for (std::string_view folder : {"\\\\?\\C:\\Apps\\QORA", "C:\\Windows.old",
                                  "\\\\?\\UNC\\srv\\share\\QORA"}) {
    EXPECT_EQ(refusal(folder), "") << folder;
  }
}

// Catches folder names that Windows trims or refuses passing the check: "C:\Apps \QORA" failed later
// with "Path not found" and left an empty "C:\Apps", and "/D=E:\QORA /LOG=C:\qora.log" (a switch
// typed after "/D=") made "E:\QORA" first. The prefix, the drive and a share's server and share
// names are no names here, and "." and ".." steps stay allowed.
TEST(ValidateInstallDir, RefusesNamesThatWindowsTrimsOrForbids) {
  constexpr std::string_view message =
      "Folder names cannot end with a dot or a space, or contain < > : \" | ? or *.";
  for (std::string_view folder :
       {"C:\\Apps \\QORA", "C:\\Users\\Ana.\\QORA", "C:\\Apps\\QORA.", "C:\\Apps\\QORA ", "C:/Apps/QORA ./x",
        "E:\\QORA /LOG=C:\\qora.log", "C:\\Apps\\a<b", "C:\\Apps\\a>b", "C:\\Apps\\a:b", "C:\\Apps\\a\"b",
        "C:\\Apps\\a|b", "C:\\Apps\\a?b", "C:\\Apps\\a*b", "C:\\Apps\\a\tb", "C:\\Apps\\a\x01" "b",
        "C:\\Apps\\...\\QORA", "\\\\?\\C:\\Apps \\QORA", "\\\\server\\share\\QORA.", "\\\\?\\UNC\\srv\\share\\a?b"}) {
    EXPECT_EQ(refusal(folder), message) << folder;
  }
  // The forbidden-folder rule comes first and keeps its message for a trimmed spelling.
  EXPECT_EQ(refusal("C:\\Users\\Ana."), "QORA cannot be installed directly into C:\\Users\\Ana..");
  for (std::string_view folder : {"\\\\?\\C:\\Apps\\QORA", "\\\\?\\UNC\\srv\\share\\QORA", "\\\\srv.\\share \\QORA",
                                  "C:\\x\\..\\y", "C:\\.\\Apps\\QORA", "C:\\Apps\\.hidden", "C:\\Apps\\Q O.R A",
                                  "D:\\\xC3\x89t\xC3\xA9\\QORA"}) {
    EXPECT_EQ(refusal(folder), "") << folder;
  }
}

// Catches a folder that resolves (through a link) to a forbidden folder, or a forbidden value
// that is itself reached through a link, passing because only the texts were compared.
TEST(ValidateInstallDir, ComparesRealPathsWhenTheyResolve) {
  const RealPathLookup real = [](std::string_view folder) -> std::optional<std::string> {
    if (folder == "D:\\Link\\to-windows") return "C:\\Windows";
    if (folder == "C:\\Users\\Ana") return "E:\\Profiles\\Ana";
    return std::nullopt;
  };
  EXPECT_EQ(validate_install_dir("D:\\Link\\to-windows", typical, real).error(),
            "QORA cannot be installed directly into D:\\Link\\to-windows.");
  EXPECT_FALSE(validate_install_dir("E:\\Profiles\\Ana", typical, real).has_value());
  EXPECT_TRUE(validate_install_dir("D:\\Link\\elsewhere", typical, real).has_value());
  // A relative text is refused before any resolution, which would use the current folder.
  const RealPathLookup never = [](std::string_view folder) -> std::optional<std::string> {
    ADD_FAILURE() << "resolved " << folder;
    return std::nullopt;
  };
  EXPECT_EQ(validate_install_dir("Windows", typical, never).error(), full_path_message);
}

}  // namespace
}  // namespace qora
