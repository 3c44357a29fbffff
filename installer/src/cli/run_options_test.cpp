/*
 * Feeds two tables of command lines to the parser, one as already split arguments and one as raw
 * text with the program name first, and compares the whole resulting record. An expected record
 * starts from the defaults and a lambda changes what the case is about, so a switch that also
 * touches another field fails the comparison. The two tables share some inputs, such as the folder
 * split by the shell, which ties both ways of reading to the same result.
 */
#include "cli/run_options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qora {
namespace {

// Builds an expected record from a default one, so a case names just the fields that differ:
// setting `silent` leaves the other seven flags false and all four optional values empty.
RunOptions with(auto&& change) {
  RunOptions o;
  change(o);
  return o;
}

// One split-argument case; `args` holds no program name, because `parse_run_options` expects the
// arguments after it.
struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  RunOptions expected;
};

// Catches switch matching that is too loose or too strict, "/D=" not ending the parse, a folder
// split by the shell not being re-joined, bad "--PARENT=" numbers leaking through, and "/LOG="
// read after "/D=" or swallowing the arguments after it.
TEST(ParseRunOptions, SplitArguments) {
  // The number cases sit on both sides of the 32-bit limit: 4294967295 is kept, 4294967296 leaves
  // `parent_pid` empty. After "--parent=7" and then "--parent=x" the result is empty too, so a bad
  // later value must clear the earlier one. "/ſ" holds the long s, whose Unicode upper case is S;
  // it must not count as "/S".
  const std::vector<ArgsCase> cases = {
      {"folder with a space, split by the shell", {"/D=C:\\Program", "Files\\Velmora"},
       with([](auto& o) { o.dir_override = "C:\\Program Files\\Velmora"; })},
      {"/D= stops parsing", {"/D=C:\\Apps", "/S"}, with([](auto& o) { o.dir_override = "C:\\Apps /S"; })},
      {"switch before /D=", {"/S", "/D=C:\\Apps"},
       with([](auto& o) { o.silent = true, o.dir_override = "C:\\Apps"; })},
      {"lower case accepted", {"/d=c:\\apps"}, with([](auto& o) { o.dir_override = "c:\\apps"; })},
      {"lower-case switch", {"/s"}, with([](auto& o) { o.silent = true; })},
      {"unknown forms ignored", {"-s", "/SILENT", "/S ", " /S", "/S\t"}, RunOptions{}},
      {"empty /D=", {"/D="}, RunOptions{}},
      {"/D= with blanks and quotes only", {"/D=", " \"\" "}, RunOptions{}},
      {"quotes and blanks trimmed", {"/D=  \"C:\\x y\"  "}, with([](auto& o) { o.dir_override = "C:\\x y"; })},
      {"_?= clears /D= and stops", {"_?=C:\\Old", "/S"}, with([](auto& o) { o.installed_dir = "C:\\Old /S"; })},
      {"parent with plus", {"--parent=+42"}, with([](auto& o) { o.parent_pid = 42u; })},
      {"parent max", {"--PARENT=4294967295"}, with([](auto& o) { o.parent_pid = 4294967295u; })},
      {"parent negative, parsing goes on", {"--parent=-1", "/S"}, with([](auto& o) { o.silent = true; })},
      {"parent empty", {"--parent="}, RunOptions{}},
      {"parent plus alone", {"--parent=+"}, RunOptions{}},
      {"parent too large", {"--parent=4294967296"}, RunOptions{}},
      {"parent with letters", {"--parent=12a"}, RunOptions{}},
      {"later parent replaces earlier", {"--parent=7", "--parent=x"}, RunOptions{}},
      {"/NS and /UPDATE both set", {"/NS", "/UPDATE"}, with([](auto& o) { o.no_shortcuts = o.update = true; })},
      {"every flag", {"--silent", "--passive", "/r", "/live", "/purge", "/P"},
       with([](auto& o) { o.silent = o.passive = o.relaunch = o.live = o.purge = true; })},
      {"verify in any case", {"/verify", "/D=C:\\Apps"},
       with([](auto& o) { o.verify = true, o.dir_override = "C:\\Apps"; })},
      {"verify only as the whole switch", {"/VERIFY=1", "/VERIF", "--VERIFY"}, RunOptions{}},
      {"non-ASCII letters are not upper-cased", {"/ſ"}, RunOptions{}},
      {"log file with blanks in one argument", {"/log=C:\\Logs\\my run.txt", "/S"},
       with([](auto& o) { o.log_file = "C:\\Logs\\my run.txt", o.silent = true; })},
      {"log before /D=", {"/LOG=a.txt", "/D=C:\\Apps"},
       with([](auto& o) { o.log_file = "a.txt", o.dir_override = "C:\\Apps"; })},
      {"log after /D= is part of the folder", {"/D=C:\\Apps", "/LOG=a.txt"},
       with([](auto& o) { o.dir_override = "C:\\Apps /LOG=a.txt"; })},
      {"empty log", {"/LOG=", "/S"}, with([](auto& o) { o.silent = true; })},
      {"log without =", {"/LOG", "a.txt"}, RunOptions{}},
  };
  for (const auto& c : cases) {
    // GoogleTest has no readable printer for this record, so the case name is what identifies a
    // failure; EXPECT rather than ASSERT lets the remaining cases run.
    EXPECT_EQ(parse_run_options(c.args), c.expected) << c.name;
  }
}

struct RawCase {
  const char* name;
  // The whole line with the program name first; raw string literals keep its backslashes and
  // quotes as they would be typed.
  const char* line;
  RunOptions expected;
};

// Catches the folder losing runs of blanks (re-joining split arguments with one blank names
// another folder), the raw reading disagreeing with the split one on the ordinary cases, and
// quotes, escapes or an empty argument leaking into the folder or dropping it.
TEST(ParseRunOptions, RawCommandLineKeepsBlanks) {
  // Splitting `/D=C:\My  Games` gives `C:\My` and `Games`; a single blank between them would name
  // another folder, so two are expected. In the quoted folder ending in `\\"`, the Windows rules
  // read the two backslashes as one and the quote as the closing one. The tab case is an ordinary
  // literal because a raw one would hold a backslash and a t.
  const std::vector<RawCase> cases = {
      {"two blanks kept", R"(setup.exe /D=C:\My  Games)", with([](auto& o) { o.dir_override = "C:\\My  Games"; })},
      {"quoted switch", R"("C:\dl\setup.exe" "/D=C:\My  Games")",
       with([](auto& o) { o.dir_override = "C:\\My  Games"; })},
      {"quoted value", R"(setup.exe /S /D="C:\My   Games")",
       with([](auto& o) { o.silent = true, o.dir_override = "C:\\My   Games"; })},
      {"split by the shell", R"(setup.exe /D=C:\Program Files\Velmora)",
       with([](auto& o) { o.dir_override = "C:\\Program Files\\Velmora"; })},
      {"stops at /D=", R"(setup.exe /D=C:\Apps /S)", with([](auto& o) { o.dir_override = "C:\\Apps /S"; })},
      {"folder in the next argument", R"(setup.exe /D= "C:\x  y")", with([](auto& o) { o.dir_override = "C:\\x  y"; })},
      {"nothing after the switch", R"(setup.exe /D=   )", RunOptions{}},
      {"uninstaller copy", R"("C:\Temp\QORA-uninstall-1\uninstall.exe" --parent=12 _?=C:\Users\a  b\QORA)",
       with([](auto& o) { o.parent_pid = 12u, o.installed_dir = "C:\\Users\\a  b\\QORA"; })},
      {"program name with blanks", R"("C:\Program Files\setup.exe" /S /R)",
       with([](auto& o) { o.silent = o.relaunch = true; })},
      {"empty argument before the folder", R"(setup.exe /D= "" C:\x)", with([](auto& o) { o.dir_override = "C:\\x"; })},
      {"quoted folder ending in a backslash", R"(uninstall.exe "_?=C:\My  Apps\QORA\\")",
       with([](auto& o) { o.installed_dir = "C:\\My  Apps\\QORA\\"; })},
      {"escaped quote unquoted like the split reading", R"(setup.exe /D=C:\"x "y  z")",
       with([](auto& o) { o.dir_override = "C:\"x y  z"; })},
      {"quoted log value with blanks", R"(setup.exe /LOG="C:\My  Logs\run.txt" /S /D=C:\x)",
       with([](auto& o) { o.log_file = "C:\\My  Logs\\run.txt", o.silent = true, o.dir_override = "C:\\x"; })},
      {"unquoted log value ends at the blank", R"(setup.exe /LOG=C:\My Logs\run.txt /S)",
       with([](auto& o) { o.log_file = "C:\\My", o.silent = true; })},
      {"tab between arguments kept", "setup.exe /D=C:\\a\tb", with([](auto& o) { o.dir_override = "C:\\a\tb"; })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_command_line(c.line), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qora
