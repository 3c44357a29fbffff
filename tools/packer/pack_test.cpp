#include "pack.hpp"

#include <gtest/gtest.h>
#include <lzma.h>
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

// The stream's blocks as its index lists them: how many, and whether each header records sizes.
// The header with each entry's SHA-256 taken from the matching content: what the packer writes.
template <std::size_t N>
Header with_hashes(Header header, const std::string (&contents)[N]) {
  for (std::size_t i = 0; i < N && i < header.files.size(); ++i) {
    header.files[i].sha256 = sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(contents[i].data()), contents[i].size()));
  }
  return header;
}

struct StreamShape {
  std::uint64_t blocks = 0;
  std::uint8_t first_flags = 0;
  std::uint8_t first_dictionary = 0;  // the LZMA2 dictionary-size property of the first block
};
StreamShape shape_of(const std::string& blob) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(blob.data());
  const std::size_t footer = blob.size() - 12;
  const std::uint32_t backward = b[footer + 4] | b[footer + 5] << 8 | b[footer + 6] << 16 | std::uint32_t{b[footer + 7]} << 24;
  std::size_t position = footer - (std::size_t{backward} + 1) * 4;
  lzma_index* index = nullptr;
  std::uint64_t memlimit = UINT64_MAX;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, b, &position, footer) != LZMA_OK) return {};
  StreamShape shape{lzma_index_block_count(index), b[13], 0};
  lzma_index_end(index, nullptr);
  // After the flags: the sizes that the flags announce (variable-length integers), then the filter.
  std::size_t at = 14;
  for (std::uint8_t field : {0x40, 0x80}) {
    if ((shape.first_flags & field) == 0) continue;
    while (b[at] & 0x80) ++at;
    ++at;
  }
  if (b[at] == 0x21 && b[at + 1] == 0x01) shape.first_dictionary = b[at + 2];
  return shape;
}

// Catches a blob the setup cannot read back byte for byte, an order that depends on the file
// system, a container form other than the one asked for (the check type, the number of blocks,
// sizes in the block headers or not, LZMA2 alone with a 64 MiB dictionary for one block and a
// dictionary of one block otherwise), and a temporary left behind.
TEST_F(PackerTest, RoundTripsThroughTheReaderInTheFormAskedFor) {
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * i + i / 7) % 253);
  write("z.txt", "last");
  write("a/c/d.bin", big);
  write("QORA.exe", "MZ exe");
  write("empty", "");
  write("a/b.txt", "bee");
  fs::create_directories(root_ / "app" / "empty-folder");
  const struct {
    const char* name;
    PackOptions options;
    std::uint64_t blocks;
    std::uint8_t size_flags;  // both sizes, or none
    std::uint8_t dictionary;
  } forms[] = {
      {"one block", PackOptions{0, 0}, 1, 0x00, 0x1C},
      // The manifest's block, then 300,013 bytes of file data in blocks of 64 KiB.
      {"64 KiB blocks", PackOptions{65536, 0}, 6, 0xC0, 0x08},
      {"16 MiB blocks", PackOptions{}, 2, 0xC0, 0x18},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    fs::remove_all(root_ / "out");
    fs::create_directories(root_ / "out");
    const fs::path out = root_ / "out" / "payload.xz";
    auto summary = pack_folder(root_ / "app", "9.1.0", out, form.options);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->bytes, big.size() + 13);
    EXPECT_EQ(summary->compressed, fs::file_size(out));
    EXPECT_EQ(out_folder(), std::vector<std::string>{"payload.xz"});

    const std::string blob = read(out);
    auto reader = open_payload(std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
    ASSERT_TRUE(reader.has_value()) << reader.error().text;
    const std::string contents[] = {"MZ exe", "bee", big, "", "last"};
    const Header expected = with_hashes(
        {"9.1.0", {{"QORA.exe", 6}, {"a/b.txt", 3}, {"a/c/d.bin", big.size()}, {"empty", 0}, {"z.txt", 4}}}, contents);
    EXPECT_EQ(reader->header(), expected);
    for (const std::string& want : contents) {
      std::string got(want.size(), '\0');
      ASSERT_TRUE(reader->read_exact(std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())).has_value());
      EXPECT_TRUE(got == want);
    }

    EXPECT_EQ(static_cast<std::uint8_t>(blob[7]), 0x04) << "stream check is not CRC64";
    const StreamShape shape = shape_of(blob);
    EXPECT_EQ(shape.blocks, form.blocks);
    EXPECT_EQ(shape.first_flags & 0xC0, form.size_flags) << "sizes in the block header";
    EXPECT_EQ(shape.first_flags & 0x03, 0) << "more than one filter";
    EXPECT_EQ(shape.first_dictionary, form.dictionary) << "not LZMA2 with the expected dictionary";
  }
}

// Catches a multi-block blob whose bytes depend on how many threads compressed it, or on the run:
// the same folder must give the same payload on every machine.
TEST_F(PackerTest, BlocksAreTheSameWhateverTheThreadCount) {
  std::string data(400000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31 + i / 1000) % 97);
  write("QORA.exe", data);
  write("readme.txt", "same bytes");
  fs::create_directories(root_ / "out");
  std::string first;
  for (std::uint32_t threads : {1u, 2u, 3u, 1u}) {
    const fs::path out = root_ / "out" / ("p" + std::to_string(threads) + ".xz");
    auto summary = pack_folder(root_ / "app", "1", out, PackOptions{65536, threads});
    ASSERT_TRUE(summary.has_value()) << summary.error();
    const std::string blob = read(out);
    EXPECT_EQ(shape_of(blob).blocks, 8u);  // the manifest's, then 400,010 bytes in blocks of 64 KiB
    if (first.empty()) first = blob;
    EXPECT_TRUE(blob == first) << threads << " threads gave other bytes";
  }
}

// Where each block of a blob starts in the container, as its index records it.
std::vector<std::uint64_t> block_starts(const std::string& blob) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(blob.data());
  const std::size_t footer = blob.size() - 12;
  const std::uint32_t backward = b[footer + 4] | b[footer + 5] << 8 | b[footer + 6] << 16 | std::uint32_t{b[footer + 7]} << 24;
  std::size_t position = footer - (std::size_t{backward} + 1) * 4;
  lzma_index* index = nullptr;
  std::uint64_t memlimit = UINT64_MAX;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, b, &position, footer) != LZMA_OK) return {};
  std::vector<std::uint64_t> starts;
  lzma_index_iter it;
  lzma_index_iter_init(&it, index);
  while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) starts.push_back(it.block.uncompressed_file_offset);
  lzma_index_end(index, nullptr);
  return starts;
}

// Catches blocks cut elsewhere than after the manifest and before each file of 1 MiB or more
// (a file just below that size starting a block, small files not sharing one, a cut that leaves
// an empty block), and the block size no longer capping a block after a cut. The single-block
// form stays one block.
TEST_F(PackerTest, CutsBlocksAfterTheManifestAndBeforeLargeFiles) {
  const std::size_t mib = 1 << 20;
  std::string large(mib, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  write("a.txt", "small");
  write("b.bin", large);
  write("c.txt", "shares the large file's last block");
  write("d.bin", large.substr(1));  // one byte short of its own block
  write("e.bin", large);             // right after a cut-free file: a cut of its own
  fs::create_directories(root_ / "out");

  const fs::path out = root_ / "out" / "p.xz";
  auto summary = pack_folder(root_ / "app", "1", out, PackOptions{});
  ASSERT_TRUE(summary.has_value()) << summary.error();
  const std::string blob = read(out);
  auto reader = open_payload(std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
  ASSERT_TRUE(reader.has_value()) << reader.error().text;
  // Where the manifest ends, from the length in the container's first 12 bytes.
  std::uint64_t manifest_end = 0;
  {
    lzma_stream stream = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_stream_decoder(&stream, UINT64_MAX, 0), LZMA_OK);
    std::uint8_t fixed[12];
    stream.next_in = reinterpret_cast<const std::uint8_t*>(blob.data());
    stream.avail_in = blob.size();
    stream.next_out = fixed;
    stream.avail_out = sizeof fixed;
    while (stream.avail_out > 0 && lzma_code(&stream, LZMA_RUN) == LZMA_OK) {}
    lzma_end(&stream);
    manifest_end = 12 + (fixed[8] | fixed[9] << 8 | fixed[10] << 16 | std::uint64_t{fixed[11]} << 24);
  }
  // Where each file starts.
  std::vector<std::uint64_t> file_starts;
  std::uint64_t at = manifest_end;
  for (const Entry& e : reader->header().files) {
    file_starts.push_back(at);
    at += e.size;
  }
  ASSERT_EQ(file_starts.size(), 5u);
  EXPECT_EQ(block_starts(blob), (std::vector<std::uint64_t>{0, manifest_end, file_starts[1], file_starts[4]}));

  // Blocks of 256 KiB: the cuts stay, and from each cut the block size caps the blocks.
  auto small_blocks = pack_folder(root_ / "app", "1", out, PackOptions{256 << 10, 2});
  ASSERT_TRUE(small_blocks.has_value()) << small_blocks.error();
  std::vector<std::uint64_t> expected{0};
  for (std::uint64_t cut : {manifest_end, file_starts[1], file_starts[4]}) {
    const std::uint64_t until = cut == file_starts[4] ? at : cut == file_starts[1] ? file_starts[4] : file_starts[1];
    for (std::uint64_t start = cut; start < until; start += 256 << 10) expected.push_back(start);
  }
  EXPECT_EQ(block_starts(read(out)), expected);

  auto single = pack_folder(root_ / "app", "1", out, PackOptions{0, 0});
  ASSERT_TRUE(single.has_value()) << single.error();
  EXPECT_EQ(block_starts(read(out)).size(), 1u);
}

// Catches paths the setup would refuse or write elsewhere slipping into a blob, a message that
// does not name the file, and a failed run leaving a blob (or its temporary) behind or damaging
// the blob that was already there.
TEST_F(PackerTest, RefusesUnfitFoldersAndLeavesTheOutputAlone) {
  const struct {
    std::string file;       // written into the folder (empty: none)
    std::string link;       // a symbolic link created in the folder
    std::string message;
    std::string also = "";  // a second file written into the folder (empty: none)
  } cases[] = {
      {"a:b", "", "refusing \"a:b\": unsafe path in the setup payload: a:b"},
      {"sub/x:y.txt", "", "refusing \"sub/x:y.txt\": unsafe path in the setup payload: sub/x:y.txt"},
      {"a\\b", "", "refusing \"a\\b\": a backslash in a name would split it on Windows"},
      {"bad\xff.txt", "", "refusing \"bad\xff.txt\": its name is not UTF-8 text"},
      {"", "link", "refusing \"link\": it is not a regular file or folder"},
      {"readme.TXT", "", "refusing \"readme.txt\": it differs from \"readme.TXT\" only in case, and Windows would write both to one file",
       "readme.txt"},
      // A file and a folder of one name only in another case (or with a trailing dot), which
      // Windows would have to create as one.
      {"A/x", "", "refusing \"A/x\": a folder on its way has the name of the file \"a\", and Windows cannot hold both", "a"},
      {"lib/Sub/deep/f.dll", "", "refusing \"lib/Sub/deep/f.dll\": a folder on its way has the name of the file \"lib/sub/DEEP\", and Windows cannot hold both",
       "lib/sub/DEEP"},
      {"d./f", "", "refusing \"d./f\": a folder on its way has the name of the file \"d\", and Windows cannot hold both", "d"},
      {"x.", "", "refusing \"x.\": Windows would write it and \"x\" to one file", "x"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "app");
    fs::remove_all(root_ / "out");
    fs::create_directories(root_ / "out");
    write("ok.txt", "fine");
    if (!c.also.empty()) write(c.also, "y");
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

// Catches an application folder's own uninstaller shipping instead of the build's (in any case of
// its name), the build's one landing out of manifest order, and a listing that differs from what
// is packed.
TEST_F(PackerTest, TheBuildsUninstallerReplacesTheFoldersOwn) {
  write("QORA.exe", "MZ app");
  write("Uninstall.EXE", "theirs");
  write("sub/uninstall.exe", "nested, kept");
  write("zz.txt", "last");
  const fs::path ours = root_ / "ours.exe";
  std::ofstream(ours, std::ios::binary) << "MZ our uninstaller";
  PackOptions options;
  options.uninstaller = ours;

  auto listed = packed_entries(root_ / "app", options, false);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> paths;
  for (const Entry& e : *listed) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"QORA.exe", "sub/uninstall.exe", "uninstall.exe", "zz.txt"}));

  fs::create_directories(root_ / "out");
  const fs::path out = root_ / "out" / "payload.xz";
  auto summary = pack_folder(root_ / "app", "9.2.0-beta.1", out, options);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  const std::string blob = read(out);
  auto reader = open_payload(std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
  ASSERT_TRUE(reader.has_value()) << reader.error().text;
  const std::string contents[] = {"MZ app", "nested, kept", "MZ our uninstaller", "last"};
  const Header expected = with_hashes(
      {"9.2.0-beta.1", {{"QORA.exe", 6}, {"sub/uninstall.exe", 12}, {"uninstall.exe", 18}, {"zz.txt", 4}}}, contents);
  EXPECT_EQ(reader->header(), expected);
  for (const std::string& want : contents) {
    std::string got(want.size(), '\0');
    ASSERT_TRUE(reader->read_exact(std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())).has_value());
    EXPECT_EQ(got, want);
  }

  // With the build's uninstaller added, a folder of the folder's own named like it cannot stay.
  fs::remove(root_ / "app" / "Uninstall.EXE");
  write("uninstall.exe/readme.txt", "a folder");
  auto clash = packed_entries(root_ / "app", options, false);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error(), "refusing \"uninstall.exe/readme.txt\": a folder on its way has the name of the file "
                           "\"uninstall.exe\", and Windows cannot hold both");
  fs::remove_all(root_ / "app" / "uninstall.exe");

  options.uninstaller = root_ / "missing.exe";
  auto missing = pack_folder(root_ / "app", "1", root_ / "out" / "p2.xz", options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing.exe"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace qora::packer
