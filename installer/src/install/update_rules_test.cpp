#include "install/update_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace qora {
namespace {

Sha256Digest digest(std::uint8_t n) {
  Sha256Digest d{};
  d.fill(n);
  return d;
}

// A folder as the probes see it: (path, variant) -> the hash of what stands there.
struct FakeDisk {
  std::map<std::pair<std::string, FileVariant>, Sha256Digest> files;
  mutable std::vector<std::tuple<std::string, FileVariant>> asked;

  HashProbes probes() const {
    return [this](std::span<const FileProbe> probes) {
      std::vector<std::optional<Sha256Digest>> out;
      for (const FileProbe& p : probes) {
        asked.emplace_back(*p.path, p.variant);
        const auto found = files.find({*p.path, p.variant});
        out.push_back(found == files.end() ? std::nullopt : std::optional(found->second));
      }
      return out;
    };
  }
};

// Version 2 of a small application made from version 1: "app.exe" patched, "lib.dll" kept where
// it was, "docs/readme.txt" moved to "readme.txt" (kept), "new.txt" added. Hashes: 1x for version
// 1's files, 2x for version 2's.
Header update_header() {
  Header h;
  h.version = "2";
  h.base_version = "1";
  h.sources = {{"app.exe", 100, digest(0x11)}, {"lib.dll", 50, digest(0x12)}, {"docs/readme.txt", 7, digest(0x13)}};
  h.files = {
      Entry{"app.exe", 120, digest(0x21), EntryOp::Patch, digest(0x11), 9},
      Entry{"lib.dll", 50, digest(0x12), EntryOp::Keep, digest(0x12)},
      Entry{"readme.txt", 7, digest(0x13), EntryOp::Keep, digest(0x13)},
      Entry{"new.txt", 3, digest(0x24)},
  };
  return h;
}

InstalledFiles version_one() {
  return InstalledFiles{"1", {"app.exe", "lib.dll", "docs/readme.txt", "old.txt"},
                        {digest(0x11), digest(0x12), digest(0x13), digest(0x14)}, {100, 50, 7, 5}};
}

FakeDisk installed_one() {
  FakeDisk disk;
  disk.files = {{{"app.exe", FileVariant::Itself}, digest(0x11)},
                {{"lib.dll", FileVariant::Itself}, digest(0x12)},
                {{"docs/readme.txt", FileVariant::Itself}, digest(0x13)},
                {{"old.txt", FileVariant::Itself}, digest(0x14)}};
  return disk;
}

TEST(PlanUpdate, OverVersionOneBuildsWhatDiffersAndReadsItsSourcesInPlace) {
  const FakeDisk disk = installed_one();
  auto plan = plan_update(update_header(), version_one(), disk.probes());
  ASSERT_TRUE(plan.has_value()) << plan.error().text;
  EXPECT_EQ(plan->steps, (std::vector{UpdateStep::Build, UpdateStep::Done, UpdateStep::Build, UpdateStep::Build}));
  // lib.dll stands in place already, so its source is not read.
  EXPECT_EQ(plan->sources, (std::vector<std::optional<FileVariant>>{FileVariant::Itself, std::nullopt, FileVariant::Itself}));
}

// A run that ended part way: some files are new already, one waits as its temporary file, and a
// source was moved aside for its new file (its backup holds the old bytes). The next run finishes
// from there and never asks for a source that nothing to build reads.
TEST(PlanUpdate, AfterARunThatEndedPartWayTakesWhatIsDoneAndTheBackups) {
  FakeDisk disk = installed_one();
  disk.files[{"app.exe", FileVariant::Itself}] = digest(0x21);  // placed already
  disk.files[{"app.exe", FileVariant::Backup}] = digest(0x11);
  disk.files[{"new.txt", FileVariant::Temporary}] = digest(0x24);
  disk.files.erase({"docs/readme.txt", FileVariant::Itself});
  disk.files[{"docs/readme.txt", FileVariant::Backup}] = digest(0x13);
  auto plan = plan_update(update_header(), version_one(), disk.probes());
  ASSERT_TRUE(plan.has_value()) << plan.error().text;
  EXPECT_EQ(plan->steps, (std::vector{UpdateStep::Done, UpdateStep::Done, UpdateStep::Build, UpdateStep::Ready}));
  EXPECT_EQ(plan->sources, (std::vector<std::optional<FileVariant>>{std::nullopt, std::nullopt, FileVariant::Backup}));

  // A changed app.exe no longer matters once its new bytes stand in place.
  disk.files[{"app.exe", FileVariant::Backup}] = digest(0x99);
  EXPECT_TRUE(plan_update(update_header(), version_one(), disk.probes()).has_value());
}

TEST(PlanUpdate, RefusesWhatIsNotTheVersionItUpdates) {
  InstalledFiles no_hashes = version_one();
  no_hashes.sha256.clear();
  InstalledFiles three = version_one();
  three.version = "3";
  InstalledFiles lists_other_hash = version_one();
  lists_other_hash.sha256[0] = digest(0x55);
  InstalledFiles other_size = version_one();
  other_size.sizes[2] = 8;
  FakeDisk flipped = installed_one();
  flipped.files[{"app.exe", FileVariant::Itself}] = digest(0x66);
  FakeDisk missing = installed_one();
  missing.files.erase({"docs/readme.txt", FileVariant::Itself});
  FakeDisk backup_differs = missing;
  backup_differs.files[{"docs/readme.txt", FileVariant::Backup}] = digest(0x77);

  const struct {
    const char* name;
    std::optional<InstalledFiles> record;
    FakeDisk disk;
    UpdateRefusalReason reason;
    std::string text;
    std::vector<std::string> files;
  } cases[] = {
      {"nothing installed", std::nullopt, FakeDisk{}, UpdateRefusalReason::NotInstalled,
       "no installation of QORA was found in the folder", {}},
      {"another version", three, installed_one(), UpdateRefusalReason::OtherVersion,
       "the installed version is 3; this update is for version 1", {}},
      {"a record without hashes", no_hashes, installed_one(), UpdateRefusalReason::NoHashes,
       "the installation's record holds no file hashes to check it against", {}},
      {"a flipped byte", version_one(), flipped, UpdateRefusalReason::SourceDiffers,
       "an installed file differs from version 1: app.exe", {"app.exe"}},
      {"a missing file", version_one(), missing, UpdateRefusalReason::SourceDiffers,
       "an installed file differs from version 1: docs/readme.txt", {"docs/readme.txt"}},
      {"a backup of other bytes", version_one(), backup_differs, UpdateRefusalReason::SourceDiffers,
       "an installed file differs from version 1: docs/readme.txt", {"docs/readme.txt"}},
      {"a record that lists another hash", lists_other_hash, installed_one(), UpdateRefusalReason::SourceDiffers,
       "an installed file differs from version 1: app.exe", {"app.exe"}},
      {"a record that lists another size", other_size, installed_one(), UpdateRefusalReason::SourceDiffers,
       "an installed file differs from version 1: docs/readme.txt", {"docs/readme.txt"}},
  };
  for (const auto& c : cases) {
    auto plan = plan_update(update_header(), c.record, c.disk.probes());
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error().reason, c.reason) << c.name;
    EXPECT_EQ(plan.error().text, c.text) << c.name;
    EXPECT_EQ(plan.error().files, c.files) << c.name;
  }
}

// The record already names the new version: a folder that holds it whole is finished (a run that
// ended after its record), any other is another version.
TEST(PlanUpdate, ARecordOfTheNewVersionAppliesOnlyWhenEveryFileIsNew) {
  const Header header = update_header();
  FakeDisk disk;
  for (const Entry& e : header.files) disk.files[{e.path, FileVariant::Itself}] = *e.sha256;
  InstalledFiles two{"2", {"app.exe", "lib.dll", "readme.txt", "new.txt"}, {}, {}};
  auto plan = plan_update(header, two, disk.probes());
  ASSERT_TRUE(plan.has_value()) << plan.error().text;
  EXPECT_EQ(plan->steps, std::vector<UpdateStep>(4, UpdateStep::Done));

  disk.files[{"new.txt", FileVariant::Itself}] = digest(0x01);
  auto refused = plan_update(header, two, disk.probes());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, UpdateRefusalReason::OtherVersion);
}

// A file patched under its own path with its size unchanged is read once: the hash found for the
// new version's check serves as its source's.
TEST(PlanUpdate, ReadsASourceUnderItsOwnPathOnce) {
  Header header;
  header.version = "2";
  header.base_version = "1";
  header.sources = {{"conf.ini", 10, digest(0x31)}};
  header.files = {Entry{"conf.ini", 10, digest(0x41), EntryOp::Patch, digest(0x31), 4}};
  const InstalledFiles record{"1", {"conf.ini"}, {digest(0x31)}, {10}};
  FakeDisk disk;
  disk.files[{"conf.ini", FileVariant::Itself}] = digest(0x31);
  auto plan = plan_update(header, record, disk.probes());
  ASSERT_TRUE(plan.has_value()) << plan.error().text;
  EXPECT_EQ(plan->sources, (std::vector<std::optional<FileVariant>>{FileVariant::Itself}));
  EXPECT_EQ(std::count(disk.asked.begin(), disk.asked.end(), std::tuple(std::string("conf.ini"), FileVariant::Itself)), 1);
}

TEST(PlanUpdate, NamesAtMostTenOfTheFilesThatDiffer) {
  Header header;
  header.version = "2";
  header.base_version = "1";
  InstalledFiles record{"1", {}, {}, {}};
  for (int i = 0; i < 12; ++i) {
    const std::string path = "f" + std::to_string(i);
    header.sources.push_back({path, 1, digest(static_cast<std::uint8_t>(i))});
    header.files.push_back(Entry{path, 2, digest(static_cast<std::uint8_t>(100 + i)), EntryOp::Patch,
                                 digest(static_cast<std::uint8_t>(i)), 1});
    record.files.push_back(path);
    record.sha256.push_back(digest(static_cast<std::uint8_t>(i)));
  }
  auto plan = plan_update(header, record, FakeDisk{}.probes());
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().files.size(), 10u);
  EXPECT_EQ(plan.error().text, "12 installed files differ from version 1: f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, ...");
}

}  // namespace
}  // namespace qora
