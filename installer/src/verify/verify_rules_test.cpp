#include "verify/verify_rules.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

using Kind = FileFound::Kind;

const Sha256Digest recorded_hash = {0x11, 0x22};
const Sha256Digest other_hash = {0x33};

RecordedFile recorded(std::optional<std::uint64_t> size) { return {"a/b.txt", "a\\b.txt", recorded_hash, size}; }

// Catches a state read as the wrong problem: the size must decide before the hash (a file of
// another length is "other size" even when it was never read), an equal size with another hash is
// "other content", and without recorded sizes only the hash can tell.
TEST(VerifyClassify, EachStateGivesItsProblem) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> recorded_size;
    FileFound found;
    std::optional<FileProblem> problem;
  };
  const Case cases[] = {
      {"intact", 5, {Kind::PlainFile, 5, recorded_hash}, std::nullopt},
      {"intact, no sizes recorded", std::nullopt, {Kind::PlainFile, 5, recorded_hash}, std::nullopt},
      {"flipped byte", 5, {Kind::PlainFile, 5, other_hash}, FileProblem::OtherContent},
      {"truncated, not read", 5, {Kind::PlainFile, 3, std::nullopt}, FileProblem::OtherSize},
      {"longer, hashed anyway", 5, {Kind::PlainFile, 9, recorded_hash}, FileProblem::OtherSize},
      {"truncated, no sizes recorded", std::nullopt, {Kind::PlainFile, 3, other_hash}, FileProblem::OtherContent},
      {"same size, not hashed", 5, {Kind::PlainFile, 5, std::nullopt}, FileProblem::OtherContent},
      {"missing", 5, {Kind::Nothing}, FileProblem::Missing},
      {"folder or link", 5, {Kind::NotAPlainFile}, FileProblem::NotAPlainFile},
      {"held open", 5, {Kind::Unreadable, 0, std::nullopt, "in use (os error 32)"}, FileProblem::Unreadable},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(recorded(c.recorded_size), c.found), c.problem) << c.what;
}

// Catches reading a file whose length already tells (the point of comparing the size first), or
// skipping the hash when the length matches or is not recorded.
TEST(VerifyClassify, OnlyAMatchingOrUnknownSizeNeedsTheHash) {
  EXPECT_TRUE(needs_hash(recorded(5), 5));
  EXPECT_FALSE(needs_hash(recorded(5), 4));
  EXPECT_FALSE(needs_hash(recorded(0), 1));
  EXPECT_TRUE(needs_hash(recorded(std::nullopt), 4));
}

// Catches a word of the log that differs from the documented one (support desks read them).
TEST(VerifyClassify, ProblemWordsAreExact) {
  EXPECT_EQ(problem_text(FileProblem::Missing), "missing");
  EXPECT_EQ(problem_text(FileProblem::OtherSize), "other size");
  EXPECT_EQ(problem_text(FileProblem::OtherContent), "other content");
  EXPECT_EQ(problem_text(FileProblem::Unreadable), "unreadable");
  EXPECT_EQ(problem_text(FileProblem::NotAPlainFile), "a folder or link in its place");
}

// Catches a record without hashes (or with hashes that do not match the files) being checked as if
// every file were intact, an unsafe path being turned into a path outside the folder, and sizes
// used when they are not one per file.
TEST(VerifyRecord, TakesOnlyARecordWithAHashPerSafeFile) {
  const Sha256Digest h{};
  auto with = [&](std::vector<std::string> files, std::vector<Sha256Digest> hashes, std::vector<std::uint64_t> sizes) {
    return InstalledFiles{"1", std::move(files), std::move(hashes), std::move(sizes)};
  };
  auto ok = files_to_verify(with({"QORA.exe", "extension/x.js"}, {h, h}, {7, 8}), "C:\\app\\install.json");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].path, "extension/x.js");
  EXPECT_EQ((*ok)[1].relative, "extension\\x.js");
  EXPECT_EQ((*ok)[1].size, 8u);

  auto unsized = files_to_verify(with({"QORA.exe"}, {h}, {}), "install.json");
  ASSERT_TRUE(unsized);
  EXPECT_EQ((*unsized)[0].size, std::nullopt);

  for (const InstalledFiles& record : {with({"QORA.exe"}, {}, {7}), with({}, {}, {})}) {
    auto refused = files_to_verify(record, "C:\\app\\install.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The install record C:\\app\\install.json holds no file hashes, so the installation cannot be verified. "
              "Run the setup again to record them.");
  }
  for (const char* unsafe : {"../outside.txt", "C:\\Windows\\x.dll", "a/../../b"}) {
    auto refused = files_to_verify(with({"QORA.exe", unsafe}, {h, h}, {}), "install.json");
    ASSERT_FALSE(refused) << unsafe;
    EXPECT_NE(refused.error().find(std::string("\"") + unsafe + "\""), std::string::npos) << refused.error();
  }
}

// Catches intact files logged, problems logged out of the given order or with other members, the
// system's text missing from an unreadable file, and a summary that miscounts.
TEST(VerifyLog, OneRecordPerDamagedFileThenTheSummary) {
  const std::vector<VerifiedFile> files = {
      {"QORA.exe", std::nullopt, ""},
      {"b/z.txt", FileProblem::OtherSize, ""},
      {"a/y.txt", FileProblem::Unreadable, "The file is in use. (os error 32)"},
      {"c.txt", std::nullopt, ""},
      {"a/x.txt", FileProblem::NotAPlainFile, ""},
  };
  EXPECT_EQ(summarize(files), (VerifySummary{5, 3}));
  std::vector<std::pair<std::string, std::string>> lines;
  log_verification([&](std::string_view event, LogFields fields) { lines.emplace_back(event, fields.dump()); }, files);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"verifyFile", R"({"path":"b/z.txt","problem":"other size"})"},
      {"verifyFile", R"x({"path":"a/y.txt","problem":"unreadable","error":"The file is in use. (os error 32)"})x"},
      {"verifyFile", R"({"path":"a/x.txt","problem":"a folder or link in its place"})"},
      {"verified", R"({"files":5,"damaged":3})"},
  };
  EXPECT_EQ(lines, expected);

  lines.clear();
  log_verification([&](std::string_view event, LogFields fields) { lines.emplace_back(event, fields.dump()); },
                   std::span<const VerifiedFile>(files).first(1));
  EXPECT_EQ(lines, (decltype(lines){{"verified", R"({"files":1,"damaged":0})"}}));
}

}  // namespace
}  // namespace qora
