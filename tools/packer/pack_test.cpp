#include "pack.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace qora::packer {
namespace {

namespace fs = std::filesystem;

class PackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qora-packer-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "app");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& content) {
    const fs::path p = root_ / "app" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Every name in the output folder: nothing but the expected files may be left there.
  std::vector<std::string> out_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
};

// Catches a blob the setup cannot read back byte for byte, an order that depends on the file
// system, and a container form other than the one the setup expects (check type, one block, no
// sizes in the block header, LZMA2 alone with a 64 MiB dictionary), and a temporary left behind.
TEST_F(PackerTest, RoundTripsThroughTheReaderInTheExpectedForm) {
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * i + i / 7) % 253);
  write("z.txt", "last");
  write("a/c/d.bin", big);
  write("QORA.exe", "MZ exe");
  write("empty", "");
  write("a/b.txt", "bee");
  fs::create_directories(root_ / "app" / "empty-folder");
  fs::create_directories(root_ / "out");
  const fs::path out = root_ / "out" / "payload.xz";

  auto summary = pack_folder(root_ / "app", "9.1.0", out);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->bytes, big.size() + 13);
  EXPECT_EQ(summary->compressed, fs::file_size(out));
  EXPECT_EQ(out_folder(), std::vector<std::string>{"payload.xz"});

  const std::string blob = read(out);
  auto reader = open_payload(std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
  ASSERT_TRUE(reader.has_value()) << reader.error().text;
  const Header expected{"9.1.0",
                        {{"QORA.exe", 6}, {"a/b.txt", 3}, {"a/c/d.bin", big.size()}, {"empty", 0}, {"z.txt", 4}}};
  EXPECT_EQ(reader->header(), expected);
  const std::string contents[] = {"MZ exe", "bee", big, "", "last"};
  for (const std::string& want : contents) {
    std::string got(want.size(), '\0');
    ASSERT_TRUE(reader->read_exact(std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())).has_value());
    EXPECT_TRUE(got == want);
  }

  const auto* b = reinterpret_cast<const std::uint8_t*>(blob.data());
  EXPECT_EQ(b[7], 0x04) << "stream check is not CRC64";
  const std::uint8_t* block = b + 12;
  EXPECT_EQ(block[1] & 0xC0, 0) << "the block header carries size fields";
  EXPECT_EQ(block[1] & 0x03, 0) << "more than one filter";
  EXPECT_EQ(block[2], 0x21) << "the filter is not LZMA2";
  EXPECT_EQ(block[3], 0x01);
  EXPECT_EQ(block[4], 0x1C) << "the dictionary is not 64 MiB";
  // The index follows the block: indicator 0, then the number of records.
  const std::size_t footer = blob.size() - 12;
  const std::uint32_t backward = b[footer + 4] | b[footer + 5] << 8 | b[footer + 6] << 16 | std::uint32_t{b[footer + 7]} << 24;
  const std::uint8_t* index = b + footer - (std::size_t{backward} + 1) * 4;
  EXPECT_EQ(index[0], 0x00);
  EXPECT_EQ(index[1], 0x01) << "not a single block";
}

// Catches paths the setup would refuse or write elsewhere slipping into a blob, a message that
// does not name the file, and a failed run leaving a blob (or its temporary) behind or damaging
// the blob that was already there.
TEST_F(PackerTest, RefusesUnfitFoldersAndLeavesTheOutputAlone) {
  const struct {
    std::string file;       // written into the folder (empty: none)
    std::string link;       // a symbolic link created in the folder
    std::string message;
  } cases[] = {
      {"a:b", "", "refusing \"a:b\": unsafe path in the setup payload: a:b"},
      {"sub/x:y.txt", "", "refusing \"sub/x:y.txt\": unsafe path in the setup payload: sub/x:y.txt"},
      {"a\\b", "", "refusing \"a\\b\": a backslash in a name would split it on Windows"},
      {"bad\xff.txt", "", "refusing \"bad\xff.txt\": its name is not UTF-8 text"},
      {"", "link", "refusing \"link\": it is not a regular file or folder"},
      {"readme.TXT", "", "refusing \"readme.txt\": it differs from \"readme.TXT\" only in case, and Windows would write both to one file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "app");
    fs::remove_all(root_ / "out");
    fs::create_directories(root_ / "out");
    write("ok.txt", "fine");
    if (c.message.find("only in case") != std::string::npos) write("readme.txt", "lower");
    if (!c.file.empty()) write(c.file, "x");
    if (!c.link.empty()) fs::create_symlink(root_ / "app" / "ok.txt", root_ / "app" / c.link);
    const fs::path out = root_ / "out" / "payload.xz";
    std::ofstream(out, std::ios::binary) << "previous blob";

    auto summary = pack_folder(root_ / "app", "1", out);
    ASSERT_FALSE(summary.has_value()) << c.message;
    EXPECT_EQ(summary.error(), c.message);
    EXPECT_EQ(read(out), "previous blob");
    EXPECT_EQ(out_folder(), std::vector<std::string>{"payload.xz"});
  }

  auto missing = pack_folder(root_ / "no-such-folder", "1", root_ / "out" / "p.xz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "\"" + (root_ / "no-such-folder").string() + "\" is not a folder");

  fs::remove_all(root_ / "app");
  write("ok.txt", "fine");
  auto unwritable = pack_folder(root_ / "app", "1", root_ / "no-such-out" / "p.xz");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_FALSE(fs::exists(root_ / "no-such-out"));
}

}  // namespace
}  // namespace qora::packer
