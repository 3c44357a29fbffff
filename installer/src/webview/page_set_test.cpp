/*
 * Checks decode_pages against real folders and against spoiled entries. A folder is read into a
 * map from relative path to bytes, the decoded set goes into a map of the same shape, and the two
 * are compared whole, so a missing, extra, renamed or altered file fails alike. The damage test
 * borrows one compressed entry of the fixture and spoils one property at a time.
 */
#include "webview/page_set.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace qora {

PageSet test_pages();

namespace {

std::map<std::string, std::string> files_under(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // The recursive walk yields the folders themselves too, and they have no entry in a page set.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().lexically_relative(folder).generic_string()].assign(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

void expect_same_files(PageSet set, const std::filesystem::path& folder) {
  auto pages = decode_pages(set);
  ASSERT_TRUE(pages.has_value()) << pages.error();
  std::map<std::string, std::string> decoded;
  for (const auto& page : *pages) {
    EXPECT_FALSE(page.mime_type.empty()) << page.path;
    decoded[page.path] = page.body;
  }
  EXPECT_EQ(decoded, files_under(folder));
}

// Catches the embedder or the decoder losing, renaming or changing a file, for compressed and
// stored files alike.
TEST(PageSet, EmbeddedFilesDecodeToTheFolderTheyCameFrom) {
  bool compressed = false;
  bool stored = false;
  for (const auto& file : test_pages()) {
    compressed = compressed || file.encoding == PageEncoding::Xz;
    stored = stored || file.encoding == PageEncoding::Stored;
  }
  EXPECT_TRUE(compressed && stored) << "the fixture should exercise both encodings";
  expect_same_files(test_pages(), QORA_TEST_PAGES_DIR);
}

// Catches damaged embedded data being served instead of failing the start with the file's name.
TEST(PageSet, DamagedFilesFailNamingTheFile) {
  const auto set = test_pages();
  const auto xz = std::find_if(set.begin(), set.end(), [](const auto& f) { return f.encoding == PageEncoding::Xz; });
  ASSERT_NE(xz, set.end());

  std::vector<unsigned char> flipped(xz->data.begin(), xz->data.end());
  // XOR with a nonzero value changes the byte whatever it was. The copy is needed because the
  // embedded data is constant, and it must outlive the entry that views it.
  flipped[flipped.size() / 2] ^= 0x55;
  const EmbeddedPage damaged[] = {{xz->path, xz->size, PageEncoding::Xz, flipped}};
  const EmbeddedPage truncated[] = {{xz->path, xz->size, PageEncoding::Xz, xz->data.first(xz->data.size() - 1)}};
  // Here and in the next entry the data is intact and only the recorded size is off: one more
  // leaves the body unfilled, one less leaves the decoder without room.
  const EmbeddedPage longer[] = {{xz->path, xz->size + 1, PageEncoding::Xz, xz->data}};
  const EmbeddedPage shorter[] = {{xz->path, xz->size - 1, PageEncoding::Xz, xz->data}};
  const unsigned char bytes[] = {1, 2, 3};
  const EmbeddedPage stored_wrong[] = {{"a.js", 4, PageEncoding::Stored, bytes}};
  // The size matches the three bytes, so only the type can make this entry fail.
  const EmbeddedPage unknown_type[] = {{"a.exe", 3, PageEncoding::Stored, bytes}};
  for (PageSet bad : {PageSet(damaged), PageSet(truncated), PageSet(longer), PageSet(shorter), PageSet(stored_wrong),
                      PageSet(unknown_type)}) {
    auto pages = decode_pages(bad);
    ASSERT_FALSE(pages.has_value()) << bad.front().path;
    EXPECT_NE(pages.error().find(bad.front().path), std::string::npos) << pages.error();
  }
}

#ifdef QORA_SETUP_PAGES_DIR
// Catches the programs carrying pages that differ from the built page set.
TEST(PageSet, SetupPagesAreTheBuiltPages) {
  expect_same_files(setup_pages(), QORA_SETUP_PAGES_DIR);
}
#endif

}  // namespace
}  // namespace qora
