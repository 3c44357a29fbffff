#include "payload/container.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include "common/handles.hpp"
#else
#include <filesystem>
#endif

#include "payload/test_packing.hpp"

namespace qora {
namespace {

using testing::blocks_of;
using testing::check_offset;
using testing::raw_container;
using testing::with_dictionary_property;
using testing::with_index;
using testing::xz;
using testing::xz_blocks;

// Reads `size` bytes in chunks of `chunk` bytes; the error of the first failing call otherwise.
IoResult<std::string> read_all(PayloadReader& reader, std::size_t size, std::size_t chunk) {
  std::string out;
  std::vector<std::uint8_t> buffer(chunk);
  while (out.size() < size) {
    const std::size_t n = std::min(chunk, size - out.size());
    auto r = reader.read_exact(std::span(buffer.data(), n));
    if (!r) return std::unexpected(r.error());
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  return out;
}

IoResult<PayloadReader> open(const std::vector<std::uint8_t>& blob) { return open_payload(blob); }

// The ways into the reader: an xz blob of one block, one of many small blocks decoded on several
// threads, and the decompressed container itself.
struct Way {
  const char* name;
  std::vector<std::uint8_t> (*encode)(std::string_view container);
  IoResult<PayloadReader> (*open)(std::span<const std::uint8_t> bytes);
};
const Way ways[] = {
    {"xz", [](std::string_view c) { return xz(c); }, [](std::span<const std::uint8_t> b) { return open_payload(b); }},
    {"xz blocks", [](std::string_view c) { return xz_blocks(c, 64); },
     [](std::span<const std::uint8_t> b) { return open_payload(b, DecoderOptions{3, max_decoder_memory}); }},
    {"decoded", [](std::string_view c) { return std::vector<std::uint8_t>(c.begin(), c.end()); }, open_container},
};

// Catches data read from the wrong position (an entry of size 0 consuming bytes, chunks split
// wrongly, the manifest's end misplaced), unknown members being refused, and trailing bytes
// changing what is read, through xz and over the decompressed container alike.
TEST(OpenPayload, StreamsFilesInManifestOrder) {
  const std::string manifest =
      R"({"note":1,"files":[{"path":"QORA.exe","size":5,"extra":"x"},{"path":"empty","size":0},)"
      R"({"path":"a/./b.txt","size":7}],"version":"9.1.0"})";
  const std::string data = "HELLOworld!!";
  for (const Way& way : ways) {
    for (const char* trailing : {"", "TRAILING BYTES NEVER READ"}) {
      auto blob = way.encode(raw_container(manifest, data + trailing));
      auto reader = way.open(blob);
      ASSERT_TRUE(reader.has_value()) << way.name << ": " << reader.error().text;
      const Header expected{"9.1.0", {{"QORA.exe", 5}, {"empty", 0}, {"a/./b.txt", 7}}};
      EXPECT_EQ(reader->header(), expected) << way.name;
      for (std::size_t chunk : {1u, 3u, 262144u}) {
        auto again = way.open(blob);
        ASSERT_TRUE(again.has_value());
        std::string got;
        for (const Entry& e : again->header().files) {
          auto part = read_all(*again, e.size, chunk);
          ASSERT_TRUE(part.has_value()) << way.name << ": " << part.error().text;
          got += *part;
        }
        EXPECT_EQ(got, data) << way.name << ", chunk " << chunk << ", trailing \"" << trailing << "\"";
      }
    }
  }
}

// Catches the magic compared loosely (case, prefix), a length above the limit being accepted or
// its manifest being read first (which would end in an end-of-data error instead), and manifest
// faults that open anyway or lose the JSON reader's description.
TEST(OpenPayload, RefusesDamagedHeadersAndManifests) {
  const std::string good = R"({"version":"1","files":[]})";
  const std::string damaged = "the setup payload is damaged";
  const struct {
    std::string container;
    IoErrorKind kind;
    std::string text;
  } cases[] = {
      {raw_container(good, "", -1, "qorapay1"), IoErrorKind::InvalidData, damaged},
      {raw_container(good, "", -1, "QORAPAY2"), IoErrorKind::InvalidData, damaged},
      {raw_container(good, "", -1, "\0\0\0\0\0\0\0\0"), IoErrorKind::InvalidData, damaged},
      {raw_container("", "", max_manifest_length + 1), IoErrorKind::InvalidData, damaged},
      {raw_container("", "", 0xFFFFFFFF), IoErrorKind::InvalidData, damaged},
      {"QORAPA", IoErrorKind::UnexpectedEof, "the setup payload ends before its last file"},
      {raw_container(good, "", 100), IoErrorKind::UnexpectedEof, "the setup payload ends before its last file"},
      {raw_container(R"({"files":[]})", ""), IoErrorKind::InvalidData,
       "missing member \"version\" at line 1, column 12"},
      {raw_container(R"({"version":"1","files":[],"files":[]})", ""), IoErrorKind::InvalidData,
       "duplicate member \"files\" at line 1, column 33"},
      {raw_container(R"({"version":"1","files":[{"path":"a","size":-1}]})", ""), IoErrorKind::InvalidData,
       "invalid type for \"size\": expected an unsigned 64-bit integer, found a negative integer at line 1, column 46"},
      {raw_container(R"({"version":"1","files":[{"path":7,"size":1}]})", ""), IoErrorKind::InvalidData,
       "invalid type for \"path\": expected a string, found an unsigned integer at line 1, column 34"},
      {raw_container(R"({"version":"1","files":{}})", ""), IoErrorKind::InvalidData,
       "invalid type for \"files\": expected an array, found an object at line 1, column 25"},
  };
  for (const Way& way : ways) {
    for (const auto& c : cases) {
      const auto bytes = way.encode(c.container);
      auto reader = way.open(bytes);
      ASSERT_FALSE(reader.has_value()) << way.name << ": " << c.text;
      EXPECT_EQ(reader.error().kind, c.kind) << way.name << ": " << c.text;
      EXPECT_EQ(reader.error().text, c.text) << way.name;
    }
    // N = 0 passes the length check and fails as JSON: no value at all.
    const auto bytes = way.encode(raw_container("", ""));
    auto empty = way.open(bytes);
    ASSERT_FALSE(empty.has_value()) << way.name;
    EXPECT_EQ(empty.error().kind, IoErrorKind::InvalidData);
    EXPECT_NE(empty.error().text, damaged);
    EXPECT_NE(empty.error().text.find("line 1"), std::string::npos) << empty.error().text;
  }
}

// Catches a hash that is read wrongly, or a malformed one accepted: only 64 lowercase hex digits
// make a hash, anything else makes the payload damaged; an entry without one has none.
TEST(OpenPayload, ReadsEachEntrysHashAndRefusesMalformedOnes) {
  const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string manifest =
      R"({"version":"1","files":[{"path":"a","size":3,"sha256":")" + hex + R"("},{"path":"b","size":0}]})";
  for (const Way& way : ways) {
    const auto bytes = way.encode(raw_container(manifest, "abc"));
    auto reader = way.open(bytes);
    ASSERT_TRUE(reader.has_value()) << way.name << ": " << reader.error().text;
    ASSERT_EQ(reader->header().files.size(), 2u);
    EXPECT_EQ(reader->header().files[0].sha256, parse_sha256_hex(hex)) << way.name;
    EXPECT_FALSE(reader->header().files[1].sha256) << way.name;
  }
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& value : std::vector<std::string>{"\"" + upper + "\"", "\"" + hex.substr(1) + "\"", "\"" + hex + "0\"",
                                  "\"" + hex.substr(1) + "g\"", std::string("7"), std::string("null"), std::string("[]")}) {
    const std::string bad = R"({"version":"1","files":[{"path":"a","size":3,"sha256":)" + value + "}]}";
    for (const Way& way : ways) {
      const auto bytes = way.encode(raw_container(bad, "abc"));
      auto reader = way.open(bytes);
      ASSERT_FALSE(reader.has_value()) << way.name << ": " << value;
      EXPECT_EQ(reader.error().kind, IoErrorKind::InvalidData) << value;
      EXPECT_NE(reader.error().text.find("\"sha256\""), std::string::npos) << reader.error().text;
      EXPECT_NE(reader.error().text.find("line 1"), std::string::npos) << reader.error().text;
    }
  }
}

// An update payload: the operations come back as written, the stored bytes of each are where the
// next entry's begin (a kept file stores none), and a manifest whose operations do not agree with
// its sources is refused before any file byte is read.
TEST(OpenPayload, ReadsAnUpdatePayloadsOperationsAndRefusesInconsistentOnes) {
  const std::string h1 = std::string(64, 'a'), h2 = std::string(64, 'b'), h3 = std::string(64, 'c');
  const std::string sources = R"("sources":[{"path":"old.txt","size":2,"sha256":")" + h1 + R"("},)" +
                              R"({"path":"lib/x.dll","size":5,"sha256":")" + h2 + R"("}])";
  const std::string manifest = R"({"version":"2","baseVersion":"1","fullSetupUrl":"https://example.com/QORA-Setup-2.exe",)" + sources + R"(,"files":[)" +
                               R"({"path":"moved.txt","size":2,"sha256":")" + h1 + R"(","op":"keep","from":")" + h1 + R"("},)" +
                               R"({"path":"lib/x.dll","size":7,"sha256":")" + h3 + R"(","op":"patch","from":")" + h2 +
                               R"(","patchSize":3,"filter":"x86"},)" + R"({"path":"new.txt","size":4,"sha256":")" + h3 + R"("}]})";
  for (const Way& way : ways) {
    const auto bytes = way.encode(raw_container(manifest, "PPPnew!", -1, "QORAUPD1"));
    auto reader = way.open(bytes);
    ASSERT_TRUE(reader.has_value()) << way.name << ": " << reader.error().text;
    const Header& header = reader->header();
    EXPECT_EQ(header.base_version, "1");
    EXPECT_EQ(header.full_setup_url, "https://example.com/QORA-Setup-2.exe");
    ASSERT_EQ(header.sources.size(), 2u);
    EXPECT_EQ(header.sources[1], (SourceFile{"lib/x.dll", 5, *parse_sha256_hex(h2)}));
    ASSERT_EQ(header.files.size(), 3u);
    EXPECT_EQ(header.files[0].op, EntryOp::Keep);
    EXPECT_EQ(header.files[1].op, EntryOp::Patch);
    EXPECT_EQ(header.files[1].patch_size, 3u);
    EXPECT_EQ(header.files[1].from, parse_sha256_hex(h2));
    EXPECT_TRUE(header.files[1].x86_filter);
    EXPECT_FALSE(header.files[0].x86_filter);
    EXPECT_EQ(header.files[2].op, EntryOp::Add);
    std::string patch(3, '\0'), added(4, '\0');
    ASSERT_TRUE(reader->read_exact(std::span(reinterpret_cast<std::uint8_t*>(patch.data()), 3)));
    ASSERT_TRUE(reader->read_exact(std::span(reinterpret_cast<std::uint8_t*>(added.data()), 4)));
    EXPECT_EQ(patch + added, "PPPnew!") << way.name;
  }
  // A full payload's magic ignores the update members; an update payload needs them all.
  auto full = open(xz(raw_container(R"({"version":"1","files":[]})", "")));
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->header().is_update());

  const std::string f = R"(,"files":[{"path":"n","size":2,"sha256":")";
  const struct {
    std::string manifest;
    const char* complaint;
  } refused[] = {
      {R"({"version":"2",)" + sources + f + h1 + R"("}]})", "\"baseVersion\""},
      {R"({"version":"2","baseVersion":"1")" + f + h1 + R"("}]})", "\"sources\""},
      {R"({"version":"2","baseVersion":"1",)" + sources + R"(,"files":[{"path":"n","size":2}]})", "no \"sha256\""},
      {R"({"version":"2","baseVersion":"1",)" + sources + f + h1 + R"(","op":"move","from":")" + h1 + R"("}]})", "\"op\""},
      {R"({"version":"2","baseVersion":"1",)" + sources + f + h1 + R"(","op":"keep"}]})", "no \"from\""},
      {R"({"version":"2","baseVersion":"1",)" + sources + f + h1 + R"(","op":"keep","from":")" + h3 + R"("}]})", "names no entry"},
      {R"({"version":"2","baseVersion":"1",)" + sources + f + h2 + R"(","op":"keep","from":")" + h1 + R"("}]})", "differs from its source"},
      {R"({"version":"2","baseVersion":"1",)" + sources + f + h1 + R"(","op":"patch","from":")" + h1 + R"("}]})", "\"patchSize\""},
      {R"({"version":"2","baseVersion":"1",)" + sources + f + h1 + R"(","from":")" + h1 + R"("}]})", "added whole"},
      {R"({"version":"2","baseVersion":"1","sources":[{"path":"a","size":2,"sha256":")" + h1 + R"("},{"path":"b","size":2,"sha256":")" + h1 + R"("}])" + f + h1 + R"("}]})", "one hash"},
      {R"({"version":"2","baseVersion":"1","sources":[{"path":"../a","size":2,"sha256":")" + h1 + R"("}])" + f + h1 + R"("}]})", ".."},
      {R"({"version":"2","baseVersion":"1","fullSetupUrl":"http://example.com/a.exe",)" + sources + f + h1 + R"("}]})", "\"fullSetupUrl\""},
      {R"({"version":"2","baseVersion":"1","fullSetupUrl":"https://example.com/a b.exe",)" + sources + f + h1 + R"("}]})", "\"fullSetupUrl\""},
      {R"({"version":"2","baseVersion":"1","fullSetupUrl":7,)" + sources + f + h1 + R"("}]})", "\"fullSetupUrl\""},
      {R"({"version":"2","baseVersion":"1",)" + sources + f + h1 + R"(","op":"keep","from":")" + h1 + R"(","filter":"x86"}]})", "\"filter\""},
      {R"({"version":"2","baseVersion":"1",)" + sources + f + h1 + R"(","op":"patch","from":")" + h1 + R"(","patchSize":1,"filter":"arm"}]})", "\"filter\""},
  };
  for (const auto& c : refused) {
    auto reader = open(xz(raw_container(c.manifest, "xy", -1, "QORAUPD1")));
    ASSERT_FALSE(reader.has_value()) << c.manifest;
    EXPECT_EQ(reader.error().kind, IoErrorKind::InvalidData) << c.manifest;
    EXPECT_NE(reader.error().text.find(c.complaint), std::string::npos) << reader.error().text;
  }
}

// Catches a manifest that lists one file twice being opened: the second placement would replace
// the first one's backup, the only copy of the user's earlier file. Spellings that Windows
// resolves to one file count as the same path; distinct files stay accepted.
TEST(OpenPayload, RefusesTwoEntriesForOneFile) {
  const struct {
    const char* first;
    const char* second;
    bool refused;
  } cases[] = {
      {"QORA.exe", "QORA.exe", true}, {"QORA.exe", "qora.exe", true}, {"a/b.txt", "a\\\\b.txt", true},
      {"data.txt", "data.txt.", true}, {"a/./b", "A/B ", true},     {"a.txt", "b.txt", false},
  };
  for (const auto& c : cases) {
    const std::string manifest = std::string(R"({"version":"1","files":[{"path":")") + c.first +
                                 R"(","size":1},{"path":")" + c.second + R"(","size":1}]})";
    auto reader = open(xz(raw_container(manifest, "xy")));
    EXPECT_EQ(!reader.has_value(), c.refused) << c.first << " / " << c.second;
    if (c.refused && !reader) {
      EXPECT_EQ(reader.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(reader.error().text, "the setup payload is damaged");
    }
  }
}

// Catches a manifest that names a file and a folder of one name being opened: the run would make
// the folder while a worker places the file, and one of them loses. The folder is found under the
// same spellings as a duplicate (case, Unicode case, trailing dots, either separator), in either
// order and at any depth, also when other paths sort between the two; a name that only begins like
// another's folder stays accepted.
TEST(OpenPayload, RefusesAPathThatIsAlsoAnotherPathsFolder) {
  const struct {
    std::vector<std::string> paths;  // as the manifest means them (escaped for JSON below)
    const char* clash;               // the file and the path below it; null: accepted
  } cases[] = {
      {{"a", "a/b"}, "a, a/b"},
      {{"a/b", "a"}, "a, a/b"},
      {{"A", "a/b"}, "A, a/b"},
      {{"a/b", "A"}, "A, a/b"},
      {{"a/b", "a/b/c"}, "a/b, a/b/c"},
      {{"a/b/c", "a/b"}, "a/b, a/b/c"},
      {{"a", "a/b/c/d.txt"}, "a, a/b/c/d.txt"},
      {{"x/Data", "x\\data\\f"}, "x/Data, x\\data\\f"},
      {{"a.", "a/b"}, "a., a/b"},
      {{"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89/f"}, "\xC3\x89t\xC3\xA9, \xC3\xA9T\xC3\x89/f"},  // "Été", "éTÉ/f"
      {{"a", "a!", "a-b", "a/b"}, "a, a/b"},
      {{"lib/a", "lib/a b", "lib/a.txt", "lib/a/x"}, "lib/a, lib/a/x"},
      {{"a", "ab/c"}, nullptr},
      {{"a.txt", "a/b"}, nullptr},
      {{"a/b", "a/c", "a/bc/d", "ab"}, nullptr},
      {{"a b", "a/b"}, nullptr},
      {{"lib/a", "lib/a.dll/x"}, nullptr},
  };
  for (const auto& c : cases) {
    std::string manifest = R"({"version":"1","files":[)";
    std::string data;
    std::string listed;
    for (const std::string& path : c.paths) {
      std::string escaped;
      for (const char ch : path) escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
      if (!data.empty()) manifest += ',';
      manifest += R"({"path":")" + escaped + R"(","size":1})";
      data += 'x';
      listed += path + " ";
    }
    manifest += "]}";
    auto reader = open(xz(raw_container(manifest, data)));
    if (c.clash == nullptr) {
      EXPECT_TRUE(reader.has_value()) << listed << ": " << reader.error().text;
      continue;
    }
    ASSERT_FALSE(reader.has_value()) << listed;
    EXPECT_EQ(reader.error().kind, IoErrorKind::InvalidData) << listed;
    EXPECT_EQ(reader.error().text, std::string("a path in the setup payload is a file and a folder at once: ") + c.clash)
        << listed;
  }

  // Among 20,000 files in as many folders, a file named like one folder in the middle of the list
  // is found, wherever it stands; without it the manifest opens.
  for (const bool with_clash : {false, true}) {
    std::string manifest = R"({"version":"1","files":[)";
    for (int i = 0; i < 20000; ++i) {
      manifest += R"({"path":"d)" + std::to_string(i) + R"(/f","size":0},)";
      if (with_clash && i == 7) manifest += R"({"path":"D12345","size":0},)";
    }
    manifest += R"({"path":"last","size":0}]})";
    const std::string container = raw_container(manifest, "");
    auto reader = open_container(std::span(reinterpret_cast<const std::uint8_t*>(container.data()), container.size()));
    if (!with_clash) {
      EXPECT_TRUE(reader.has_value()) << reader.error().text;
      continue;
    }
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().text, "a path in the setup payload is a file and a folder at once: D12345, d12345/f");
  }
}

// Catches an off-by-one in the manifest length limit.
TEST(OpenPayload, AcceptsAManifestOfExactlyTheLimit) {
  std::string manifest = R"({"version":"big","files":[{"path":"f","size":2}]})";
  manifest.resize(max_manifest_length, ' ');
  auto blob = xz(raw_container(manifest, "ok"));
  auto reader = open(blob);
  ASSERT_TRUE(reader.has_value()) << reader.error().text;
  EXPECT_EQ(reader->header().version, "big");
  EXPECT_EQ(read_all(*reader, 2, 2).value_or("fail"), "ok");
}

// Catches any manifest path that could leave the install folder being accepted, and the message
// not naming the path exactly as written (JSON escapes undone, nothing normalised).
TEST(OpenPayload, RefusesUnsafePathsNamingThemAsWritten) {
  const struct {
    const char* json;  // as it stands in the manifest
    const char* path;  // the decoded text
  } cases[] = {
      {"", ""},          {".", "."},         {"./a", "./a"},         {"..", ".."},
      {"a/../b", "a/../b"}, {"/a", "/a"},    {"\\\\a", "\\a"},       {"C:a", "C:a"},
      {"C:\\\\a", "C:\\a"}, {"a:b", "a:b"},  {"\\\\\\\\server\\\\share\\\\f", "\\\\server\\share\\f"},
      {"\\\\\\\\?\\\\C:\\\\f", "\\\\?\\C:\\f"},
  };
  for (const auto& c : cases) {
    const std::string manifest = std::string(R"({"version":"1","files":[{"path":"ok.txt","size":1},{"path":")") +
                                 c.json + R"(","size":1}]})";
    auto reader = open(xz(raw_container(manifest, "xy")));
    ASSERT_FALSE(reader.has_value()) << c.path;
    EXPECT_EQ(reader.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(reader.error().text, std::string("unsafe path in the setup payload: ") + c.path);
  }
}

// Catches a reader that invents data after the stream's end or accepts a short fill (either way in):
// with zero files nothing can be read; with sizes beyond the data, opening succeeds and the first
// read that needs a missing byte fails as an end of data.
TEST(PayloadReader, FailsAtTheFirstMissingByte) {
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const auto empty_blob = way.encode(raw_container(R"({"version":"1","files":[]})", ""));
    auto none = way.open(empty_blob);
    ASSERT_TRUE(none.has_value()) << none.error().text;
    EXPECT_TRUE(none->header().files.empty());
    std::uint8_t byte[1];
    EXPECT_TRUE(none->read_exact(std::span(byte, 0)).has_value());
    auto nothing = none->read_exact(byte);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().kind, IoErrorKind::UnexpectedEof);

    auto blob = way.encode(
        raw_container(R"({"version":"1","files":[{"path":"a","size":4},{"path":"b","size":6}]})", "abcdefg"));
    auto reader = way.open(blob);
    ASSERT_TRUE(reader.has_value()) << reader.error().text;
    EXPECT_EQ(read_all(*reader, 4, 4).value_or("fail"), "abcd");
    EXPECT_EQ(read_all(*reader, 3, 1).value_or("fail"), "efg");
    auto missing = read_all(*reader, 1, 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), (IoError{IoErrorKind::UnexpectedEof, "the setup payload ends before its last file"}));
    // A failed reader stays failed.
    EXPECT_FALSE(reader->read_exact(byte).has_value());

    // One request that straddles the end fails as a whole, and the reader stays failed even though
    // the request's first bytes were there.
    auto straddle = way.open(blob);
    ASSERT_TRUE(straddle.has_value());
    std::uint8_t ten[10];
    EXPECT_FALSE(straddle->read_exact(ten).has_value());
    std::uint8_t four[4];
    EXPECT_FALSE(straddle->read_exact(four).has_value());
  }
}

// Catches damaged compressed data going unnoticed: not xz at all, cut short, bytes changed in the
// middle, or only the integrity check wrong, which a reader that stops after the last file's data
// would never see.
TEST(PayloadReader, ReportsDecoderFailuresWithTheirKinds) {
  std::string data(5000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 251);
  const std::string manifest = R"({"version":"1","files":[{"path":"f","size":5000}]})";
  const auto good = xz(raw_container(manifest, data));

  auto not_xz = open(std::vector<std::uint8_t>{'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_FALSE(not_xz.has_value());
  EXPECT_EQ(not_xz.error(), (IoError{IoErrorKind::InvalidData, "the compressed data is not in the xz format"}));

  auto empty = open(std::vector<std::uint8_t>{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), (IoError{IoErrorKind::UnexpectedEof, "the compressed data ends unexpectedly"}));

  auto cut = good;
  cut.resize(cut.size() / 2);
  auto truncated = open(cut);
  if (truncated.has_value()) {
    auto r = read_all(*truncated, 5000, 4096);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::UnexpectedEof, "the compressed data ends unexpectedly"}));
  } else {
    EXPECT_EQ(truncated.error(), (IoError{IoErrorKind::UnexpectedEof, "the compressed data ends unexpectedly"}));
  }

  auto flipped = good;
  flipped[flipped.size() / 2] ^= 0x10;
  auto changed = open(flipped);
  if (changed.has_value()) {
    auto r = read_all(*changed, 5000, 4096);
    ASSERT_FALSE(r.has_value()) << "changed compressed bytes went unnoticed";
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  }

  auto bad_check = good;
  bad_check[check_offset(bad_check)] ^= 0x01;
  auto reader = open(bad_check);
  ASSERT_TRUE(reader.has_value()) << reader.error().text;
  auto r = read_all(*reader, 5000, 5000);
  ASSERT_FALSE(r.has_value()) << "a wrong CRC64 went unnoticed";
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::InvalidData, "the compressed data is corrupt"}));

  auto ok = open(good);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(read_all(*ok, 5000, 5000).value_or("fail"), data);

  auto zero_files = xz(raw_container(R"({"version":"1","files":[]})", ""));
  zero_files[check_offset(zero_files)] ^= 0x80;
  auto opened = open(zero_files);
  ASSERT_FALSE(opened.has_value()) << "a wrong CRC64 went unnoticed";
  EXPECT_EQ(opened.error().text, "the compressed data is corrupt");
}

// Catches a damaged block header sizing the decoder's dictionary: without a memory limit a block
// naming a 4 GiB dictionary made the reader allocate 4 GiB. The packer's 64 MiB dictionary and
// the 96 MiB step above it still open and read.
TEST(PayloadReader, RefusesDictionariesBeyondTheMemoryLimit) {
  const std::string data = "dictionary";
  const std::string container = raw_container(R"({"version":"1","files":[{"path":"f","size":10}]})", data);
  const struct {
    std::uint8_t property;
    bool opens;
  } cases[] = {{0x1C, true}, {0x1D, true}, {0x1E, false}, {40, false}};
  // The single-block form, and blocks with their sizes, which the threaded decoder takes on.
  for (const auto& blob : {xz(container), xz_blocks(container, 64)}) {
    for (const auto& c : cases) {
      const auto changed = with_dictionary_property(blob, c.property);
      auto reader = open_payload(changed, DecoderOptions{2, max_decoder_memory});
      if (c.opens) {
        ASSERT_TRUE(reader.has_value()) << int{c.property} << ": " << reader.error().text;
        EXPECT_EQ(read_all(*reader, data.size(), data.size()).value_or("fail"), data);
      } else {
        ASSERT_FALSE(reader.has_value()) << int{c.property};
        EXPECT_EQ(reader.error().text, "decompressing the setup payload needs more memory than allowed");
      }
    }
  }
}

// Bytes that compress somewhat, like program files: words from a small vocabulary with noise.
std::string compressible(std::size_t size) {
  std::string out;
  std::uint32_t x = 12345;
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    out += (x % 5 == 0) ? std::string(1, static_cast<char>(x >> 8)) : "word" + std::to_string(x % 97) + " ";
  }
  out.resize(size);
  return out;
}

// One file of `size` such bytes in a container; the file's bytes go to `data`.
std::string one_file_container(std::size_t size, std::string& data) {
  data = compressible(size);
  return raw_container(R"({"version":"1","files":[{"path":"f","size":)" + std::to_string(size) + "}]}", data);
}

// Catches the multi-block form decoding to other bytes than the single-block form of the same
// container: blocks joined in the wrong order, a block boundary inside a read lost or doubled,
// whatever the thread count, the memory limit and the size of the reads.
TEST(PayloadReader, MultiBlockAndSingleBlockGiveTheSameBytes) {
  std::string data;
  const std::string container = one_file_container(300000, data);
  const auto single = xz(container);
  const auto multi = xz_blocks(container, 32768);
  ASSERT_GE(blocks_of(multi).size(), 9u);
  const struct {
    const char* name;
    const std::vector<std::uint8_t>& blob;
    DecoderOptions options;
  } cases[] = {
      {"single", single, DecoderOptions{1, max_decoder_memory}},
      {"single, 3 threads", single, DecoderOptions{3, max_decoder_memory}},
      {"multi, 1 thread", multi, DecoderOptions{1, max_decoder_memory}},
      {"multi, 3 threads", multi, DecoderOptions{3, max_decoder_memory}},
      {"multi, 3 threads, tiny limit", multi, DecoderOptions{3, 1}},
      {"multi, the machine's", multi, DecoderOptions::for_machine()},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1000u, 32768u, 262144u}) {
      auto reader = open_payload(c.blob, c.options);
      ASSERT_TRUE(reader.has_value()) << c.name << ": " << reader.error().text;
      auto got = read_all(*reader, data.size(), chunk);
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      EXPECT_TRUE(*got == data) << c.name << ", chunk " << chunk;
    }
  }
}

// Catches damage in a later block going unnoticed or reaching the user in other words than the
// single-block form's: a changed byte inside the second block, a stream cut inside its last
// block, and a block whose CRC64 is wrong. What lies before the damaged block still reads.
TEST(PayloadReader, RefusesDamagedBlocksWithTheUsualTexts) {
  std::string data;
  const std::string container = one_file_container(200000, data);
  const std::uint32_t block_size = 32768;
  const auto good = xz_blocks(container, block_size);
  const auto blocks = blocks_of(good);
  ASSERT_GE(blocks.size(), 6u);
  const std::size_t prefix = container.size() - data.size();
  const IoError corrupt{IoErrorKind::InvalidData, "the compressed data is corrupt"};
  const IoError cut{IoErrorKind::UnexpectedEof, "the compressed data ends unexpectedly"};
  const struct {
    const char* name;
    std::size_t damaged_block;  // the data before this block reads
    std::vector<std::uint8_t> blob;
    IoError error;
  } cases[] = {
      {"a byte of the second block", 1,
       [&] {
         auto b = good;
         b[blocks[1].offset + blocks[1].size / 2] ^= 0x55;
         return b;
       }(),
       corrupt},
      {"the second block's check", 1,
       [&] {
         auto b = good;
         b[blocks[1].offset + blocks[1].size - 8] ^= 0x01;
         return b;
       }(),
       corrupt},
      {"cut inside the last block", blocks.size() - 1,
       [&] {
         auto b = good;
         b.resize(blocks.back().offset + blocks.back().size / 2);
         return b;
       }(),
       cut},
  };
  for (const auto& c : cases) {
    for (std::uint32_t threads : {1u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      auto reader = open_payload(c.blob, DecoderOptions{threads, max_decoder_memory});
      ASSERT_TRUE(reader.has_value()) << reader.error().text;
      const std::size_t intact = c.damaged_block * block_size - prefix;
      auto before = read_all(*reader, intact, 4096);
      ASSERT_TRUE(before.has_value()) << before.error().text;
      EXPECT_TRUE(*before == data.substr(0, intact));
      auto rest = read_all(*reader, data.size() - intact, 4096);
      ASSERT_FALSE(rest.has_value());
      EXPECT_EQ(rest.error(), c.error);
    }
  }
}

// The threads this process has now.
std::size_t live_threads() {
#ifdef _WIN32
  SnapshotHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return 0;
  std::size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
    count += entry.th32OwnerProcessID == ::GetCurrentProcessId();
  }
  return count;
#else
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
#endif
}

// Catches the thread count or the memory limit not reaching the decoder: more decoding threads
// than asked for, none when several were allowed, and threads started although one block does not
// fit in the limit (the reader must then decode on the calling thread, not fail). The threads
// are counted as the operating system sees them, at their most while the blocks are read.
TEST(PayloadReader, HonoursTheThreadCountAndTheMemoryLimit) {
  std::string data;
  const std::string container = one_file_container(1 << 20, data);
  const auto blob = xz_blocks(container, 65536);
  const struct {
    DecoderOptions options;
    std::size_t fewest;
    std::size_t most;
  } cases[] = {
      {DecoderOptions{1, max_decoder_memory}, 1, 1},
      {DecoderOptions{3, max_decoder_memory}, 2, 3},
      {DecoderOptions{3, 1}, 0, 0},
      {DecoderOptions{3, 20000}, 0, 0},  // below the state of any block's decoder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.options.threads) + " threads, limit " + std::to_string(c.options.memlimit_threading));
    const std::size_t before = live_threads();
    std::size_t most = 0;
    {
      auto reader = open_payload(blob, c.options);
      ASSERT_TRUE(reader.has_value()) << reader.error().text;
      std::string got;
      std::vector<std::uint8_t> chunk(16384);
      while (got.size() < data.size()) {
        const std::size_t n = std::min(chunk.size(), data.size() - got.size());
        most = std::max(most, live_threads() - std::min(before, live_threads()));
        ASSERT_TRUE(reader->read_exact(std::span(chunk.data(), n)).has_value());
        got.append(reinterpret_cast<const char*>(chunk.data()), n);
      }
      EXPECT_TRUE(got == data);
    }
    EXPECT_GE(most, c.fewest);
    EXPECT_LE(most, c.most);
  }
}

// Six files of mixed sizes (one empty) in one container; the files' bytes go to `contents`. In
// blocks of 16 KiB, "e" spans several blocks of its own.
std::string six_files(std::vector<std::string>& contents) {
  const std::size_t sizes[] = {40000, 0, 70000, 5, 100000, 3000};
  const char* const names[] = {"a", "b", "c", "d", "e", "f"};
  const std::string all = compressible(213005 + 7);
  std::string manifest = R"({"version":"1","files":[)";
  std::string data;
  contents.clear();
  for (std::size_t i = 0, at = 7; i < 6; at += sizes[i], ++i) {
    contents.push_back(all.substr(at, sizes[i]));
    data += contents.back();
    manifest += std::string(i ? "," : "") + R"({"path":")" + names[i] + R"(","size":)" + std::to_string(sizes[i]) + "}";
  }
  return raw_container(manifest + "]}", data);
}

// The reader told which files are wanted (a vector<bool> holds no array of bool to point at).
void select(PayloadReader& reader, const std::vector<bool>& wanted) {
  const std::unique_ptr<bool[]> flags(new bool[wanted.size()]);
  std::copy(wanted.begin(), wanted.end(), flags.get());
  reader.select(std::span<const bool>(flags.get(), wanted.size()));
}

// Reads the files that `read` names and skips the others, in manifest order; the first failure,
// and every file's bytes as read until then (a skipped file's stay empty).
struct FileRun {
  std::vector<std::string> got;
  std::optional<IoError> failure;
};
FileRun read_and_skip(PayloadReader& reader, const std::vector<bool>& read, std::size_t chunk = 4096) {
  FileRun run;
  const auto& files = reader.header().files;
  for (std::size_t i = 0; i < files.size() && !run.failure; ++i) {
    run.got.emplace_back();
    if (!read[i]) {
      if (auto r = reader.skip(files[i].size); !r) run.failure = r.error();
      continue;
    }
    auto part = read_all(reader, files[i].size, chunk);
    if (part) {
      run.got.back() = *part;
    } else {
      run.failure = part.error();
    }
  }
  return run;
}

// Catches skipping that moves to the wrong position (an empty file, a skip ending inside a block,
// a block passed twice), selected blocks handed out in the wrong order, and files that were not
// selected but are read anyway coming out wrong: every way in (one block, many blocks on
// threads, the decompressed container) gives exactly the bytes of the files read, whatever was
// selected, and the data ends where the manifest says.
TEST(PayloadReader, SkippingAndReadingGiveExactlyTheFilesRead) {
  std::vector<std::string> contents;
  const std::string container = six_files(contents);
  const struct {
    const char* name;
    std::optional<std::vector<bool>> selected;  // none: select() is not called
    std::vector<bool> read;
  } plans[] = {
      {"no selection", std::nullopt, {1, 1, 1, 1, 1, 1}},
      {"all", std::vector<bool>{1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
      {"none", std::vector<bool>{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
      {"every other", std::vector<bool>{1, 0, 1, 0, 1, 0}, {1, 0, 1, 0, 1, 0}},
      {"the other half", std::vector<bool>{0, 1, 0, 1, 0, 1}, {0, 1, 0, 1, 0, 1}},
      {"the last only", std::vector<bool>{0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 1}},
      {"files read that were not selected", std::vector<bool>{1, 0, 0, 0, 0, 0}, {1, 1, 0, 1, 1, 1}},
      {"a selection of the wrong size", std::vector<bool>{0, 0}, {1, 1, 1, 1, 1, 1}},
  };
  struct Form {
    const char* name;
    std::vector<std::uint8_t> bytes;
    IoResult<PayloadReader> (*open)(std::span<const std::uint8_t>);
  };
  const Form forms[] = {
      {"one block", xz(container), [](std::span<const std::uint8_t> b) { return open_payload(b); }},
      {"blocks, 1 thread", xz_blocks(container, 16384),
       [](std::span<const std::uint8_t> b) { return open_payload(b, DecoderOptions{1, max_decoder_memory}); }},
      {"blocks, 3 threads", xz_blocks(container, 16384),
       [](std::span<const std::uint8_t> b) { return open_payload(b, DecoderOptions{3, max_decoder_memory}); }},
      {"blocks, 3 threads, one block in flight", xz_blocks(container, 16384),
       [](std::span<const std::uint8_t> b) { return open_payload(b, DecoderOptions{3, 100000}); }},
      {"decoded", std::vector<std::uint8_t>(container.begin(), container.end()), open_container},
  };
  for (const Form& form : forms) {
    for (const auto& plan : plans) {
      for (std::size_t chunk : {4096u, 262144u}) {
        SCOPED_TRACE(std::string(form.name) + ", " + plan.name + ", chunk " + std::to_string(chunk));
        auto reader = form.open(form.bytes);
        ASSERT_TRUE(reader.has_value()) << reader.error().text;
        if (plan.selected) select(*reader, *plan.selected);
        const FileRun run = read_and_skip(*reader, plan.read, chunk);
        ASSERT_FALSE(run.failure) << run.failure->text;
        for (std::size_t i = 0; i < contents.size(); ++i) {
          EXPECT_TRUE(run.got[i] == (plan.read[i] ? contents[i] : "")) << "file " << i;
        }
        std::uint8_t byte[1];
        auto beyond = reader->read_exact(byte);
        ASSERT_FALSE(beyond.has_value());
        EXPECT_EQ(beyond.error().kind, IoErrorKind::UnexpectedEof);
      }
    }
  }
  // Skipping beyond the data fails as reading does, and the failure stays.
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    auto reader = form.open(form.bytes);
    ASSERT_TRUE(reader.has_value());
    EXPECT_TRUE(reader->skip(0).has_value());
    auto skipped = reader->skip(213006);
    ASSERT_FALSE(skipped.has_value());
    EXPECT_EQ(skipped.error().kind, IoErrorKind::UnexpectedEof);
    std::uint8_t byte[1];
    EXPECT_FALSE(reader->read_exact(byte).has_value());
  }
}

// Catches a skipped block being decoded (damage inside it failing a run that never needs it), and
// damage inside a block that is read going unnoticed or reaching the user in other words than
// today's: a changed byte, a wrong CRC64, a dictionary beyond the memory limit. The file "e" has
// blocks of its own; damage in one of them fails a run that reads "e" (selected or not, on
// threads or not) and no run that skips it. Damage in the manifest's block fails the opening.
TEST(PayloadReader, DamageCountsOnlyInBlocksThatAreRead) {
  std::vector<std::string> contents;
  const std::string container = six_files(contents);
  const auto good = xz_blocks(container, 16384);
  const auto blocks = blocks_of(good);
  const std::uint64_t e_start = container.size() - 103000;  // "e" and "f" are the last files
  const std::uint64_t e_end = e_start + 100000;
  std::size_t inside = 0;  // a block in the middle of "e"
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].out_offset >= e_start && blocks[i].out_offset + blocks[i].out_size <= e_end) inside = i;
  }
  ASSERT_NE(inside, 0u);
  const IoError corrupt{IoErrorKind::InvalidData, "the compressed data is corrupt"};
  const IoError memory{IoErrorKind::Other, "decompressing the setup payload needs more memory than allowed"};
  const auto changed_byte = [](std::vector<std::uint8_t> b, const testing::BlockSpan& s) {
    b[s.offset + s.size / 2] ^= 0x55;
    return b;
  };
  const auto wrong_check = [](std::vector<std::uint8_t> b, const testing::BlockSpan& s) {
    b[s.offset + s.size - 8] ^= 0x01;
    return b;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> blob;
    IoError error;
  } damages[] = {
      {"a changed byte", changed_byte(good, blocks[inside]), corrupt},
      {"a wrong check", wrong_check(good, blocks[inside]), corrupt},
      {"a dictionary of 4 GiB", with_dictionary_property(good, 40, blocks[inside].offset), memory},
  };
  const std::vector<bool> all(6, true);
  const std::vector<bool> but_e{1, 1, 1, 1, 0, 1};
  for (const auto& damage : damages) {
    for (std::uint32_t threads : {1u, 3u}) {
      SCOPED_TRACE(std::string(damage.name) + ", " + std::to_string(threads) + " threads");
      const DecoderOptions options{threads, max_decoder_memory};
      // "e" skipped: every other file reads whole, and the run ends without a failure.
      auto skipping = open_payload(damage.blob, options);
      ASSERT_TRUE(skipping.has_value()) << skipping.error().text;
      select(*skipping, but_e);
      const FileRun passed = read_and_skip(*skipping, but_e);
      ASSERT_FALSE(passed.failure) << passed.failure->text;
      for (std::size_t i : {0, 1, 2, 3, 5}) EXPECT_TRUE(passed.got[i] == contents[i]) << "file " << i;

      // "e" read, selected or not: the files before it read whole, "e" fails, and stays failed.
      for (const bool select_e : {true, false}) {
        auto reading = open_payload(damage.blob, options);
        ASSERT_TRUE(reading.has_value()) << reading.error().text;
        select(*reading, select_e ? all : but_e);
        const FileRun failed = read_and_skip(*reading, all);
        ASSERT_TRUE(failed.failure) << "select e: " << select_e;
        EXPECT_EQ(*failed.failure, damage.error);
        ASSERT_EQ(failed.got.size(), 5u);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(failed.got[i] == contents[i]) << "file " << i;
        std::uint8_t byte[1];
        auto again = reading->read_exact(byte);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), damage.error);
      }
    }
  }
  // The manifest's block is decoded and checked at every opening.
  for (const auto& damaged : {changed_byte(good, blocks[0]), wrong_check(good, blocks[0])}) {
    auto reader = open_payload(damaged, DecoderOptions{3, max_decoder_memory});
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error(), corrupt);
  }
}

// Catches an index or footer that does not match the blocks steering the reader: an allocation
// sized by a block's recorded size (2^50 bytes), bytes handed out from the wrong place when a
// block's recorded sizes disagree with its header, and such damage passing unnoticed because the
// block it concerns was skipped. Each run reads the first file and skips the rest; it must fail
// with the usual text, and whatever it read before must be right.
TEST(PayloadReader, RefusesIndexesThatDisagreeWithTheBlocks) {
  std::vector<std::string> contents;
  const std::string container = six_files(contents);
  const auto good = xz_blocks(container, 16384);
  const auto blocks = blocks_of(good);
  ASSERT_GE(blocks.size(), 10u);
  const auto changed = [&](auto change) {
    auto b = blocks;
    change(b);
    return with_index(good, b);
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> blob;
  } cases[] = {
      {"a block of 2^50 bytes", changed([](auto& b) { b[5].out_size = std::uint64_t{1} << 50; })},
      {"a block one byte longer", changed([](auto& b) { ++b[5].out_size; })},
      {"a block one byte shorter", changed([](auto& b) { --b[5].out_size; })},
      {"a block's compressed size", changed([](auto& b) { b[5].unpadded += 4; })},
      {"a block left out", changed([](auto& b) { b.pop_back(); })},
      {"a footer pointing far back",
       [&] {
         auto b = good;
         lzma_stream_flags flags{};
         flags.backward_size = std::uint64_t{1} << 30;
         flags.check = LZMA_CHECK_CRC64;
         EXPECT_EQ(lzma_stream_footer_encode(&flags, b.data() + b.size() - 12), LZMA_OK);
         return b;
       }()},
  };
  // The index rewritten unchanged reads as the original does: the helper itself damages nothing.
  const auto rewritten = with_index(good, blocks);
  EXPECT_TRUE(rewritten == good);
  auto same = open_payload(rewritten);
  ASSERT_TRUE(same.has_value());
  const FileRun unchanged = read_and_skip(*same, std::vector<bool>(6, true));
  EXPECT_FALSE(unchanged.failure) << unchanged.failure->text;

  const std::vector<bool> first_only{1, 0, 0, 0, 0, 0};
  for (const auto& c : cases) {
    for (const bool selecting : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (selecting ? ", selected" : ""));
      auto reader = open_payload(c.blob, DecoderOptions{3, max_decoder_memory});
      if (!reader) {
        EXPECT_EQ(reader.error(), (IoError{IoErrorKind::InvalidData, "the compressed data is corrupt"}));
        continue;
      }
      if (selecting) select(*reader, first_only);
      const FileRun run = read_and_skip(*reader, first_only);
      ASSERT_TRUE(run.failure);
      EXPECT_EQ(*run.failure, (IoError{IoErrorKind::InvalidData, "the compressed data is corrupt"}));
      if (run.got.size() > 1) {
        EXPECT_TRUE(run.got[0] == contents[0]);
      }
    }
  }
}

// Catches a reader that leaves decoding threads behind, or crashes, when it is dropped half-way:
// threads waiting for memory that the reader would have freed, threads in the middle of a block,
// and blocks decoded ahead and never collected. The threads are counted as the operating system
// sees them.
TEST(PayloadReader, DroppingAReaderHalfWayStopsItsThreads) {
  std::string data;
  const std::string container = one_file_container(8 << 20, data);
  const auto blob = xz_blocks(container, 1 << 20);
  const struct {
    const char* name;
    DecoderOptions options;
    bool surely_alive;  // the threads cannot have taken every block when the reader is dropped
  } cases[] = {
      // Each block holds 1 MiB and needs about 1 MiB more to decode: two or three in flight.
      {"threads waiting for memory", DecoderOptions{3, 5 << 20}, true},
      {"threads decoding, or done", DecoderOptions{3, max_decoder_memory}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = live_threads();
    for (std::size_t read : {0u, 1000u, 2u << 20}) {
      auto reader = open_payload(blob, c.options);
      ASSERT_TRUE(reader.has_value()) << reader.error().text;
      if (read == 0) {
        select(*reader, std::vector<bool>{true});
      } else {
        auto part = read_all(*reader, read, 65536);
        ASSERT_TRUE(part.has_value()) << part.error().text;
        EXPECT_TRUE(*part == data.substr(0, read));
      }
      if (c.surely_alive) {
        EXPECT_GT(live_threads(), before) << "no thread left after " << read << " bytes";
      }
    }
    EXPECT_EQ(live_threads(), before);
  }
}

}  // namespace
}  // namespace qora
