#include "update.hpp"

#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>

#include "common/sha256.hpp"
#include "payload/patch.hpp"

namespace qora::packer {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_to(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex_of(const std::string& s) { return sha256_hex(sha256_of(bytes_of(s))); }

// Bytes that compress to nothing: no patch or compressor finds anything in them.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The whole decompressed stream of an xz blob; empty when it does not decode.
std::string unxz(const std::string& blob) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK) return {};
  std::string out;
  std::uint8_t buffer[1 << 16];
  stream.next_in = bytes_of(blob).data();
  stream.avail_in = blob.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    ret = lzma_code(&stream, LZMA_FINISH);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream.avail_out);
  }
  lzma_end(&stream);
  return ret == LZMA_STREAM_END ? out : std::string();
}

std::string xz(const std::string& data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t n = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, bytes_of(data).data(), data.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &n, out.size()) != LZMA_OK) {
    return {};
  }
  out.resize(n);
  return out;
}

// The file that a patch makes of its reference, as the setup makes it; none when the setup's
// patch reader refuses the patch.
std::optional<std::string> apply(const std::string& reference, const std::string& patch, std::size_t size) {
  std::string out(size, '\0');
  std::size_t at = 0;
  const PatchInput input = [&](std::span<std::uint8_t> buffer) -> IoResult<void> {
    if (patch.size() - at < buffer.size()) return io_error(IoErrorKind::UnexpectedEof, "the patch ends early");
    std::copy_n(patch.data() + at, buffer.size(), buffer.data());
    at += buffer.size();
    return {};
  };
  auto made = apply_patch(bytes_of(reference), std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()),
                          patch.size(), input);
  if (!made) return std::nullopt;
  return out;
}

// An update container taken apart: the manifest and each file's stored bytes.
struct Container {
  std::string magic;
  std::uint32_t manifest_length = 0;
  nlohmann::ordered_json manifest;
  std::vector<std::string> stored;  // per entry of "files"
  bool trailing = false;            // bytes after the last file's
};
Container take_apart(const std::string& blob) {
  const std::string data = unxz(blob);
  Container c;
  if (data.size() < 12) return c;
  c.magic = data.substr(0, 8);
  c.manifest_length = static_cast<std::uint8_t>(data[8]) | static_cast<std::uint8_t>(data[9]) << 8 |
                      static_cast<std::uint8_t>(data[10]) << 16 | std::uint32_t{static_cast<std::uint8_t>(data[11])} << 24;
  c.manifest = nlohmann::ordered_json::parse(data.substr(12, c.manifest_length));
  std::size_t at = 12 + c.manifest_length;
  for (const auto& f : c.manifest["files"]) {
    const std::string op = f.value("op", "add");
    const std::size_t n = op == "add" ? f["size"].get<std::size_t>() : op == "patch" ? f["patchSize"].get<std::size_t>() : 0;
    c.stored.push_back(data.substr(at, n));
    at += n;
  }
  c.trailing = at != data.size();
  return c;
}

// Where each block of a blob starts in the decompressed bytes, and the first block's dictionary
// (the LZMA2 property byte), as the index and the first block header record them.
struct Blocks {
  std::vector<std::uint64_t> starts;
  int dictionary = -1;
};
Blocks blocks_of(const std::string& blob) {
  const auto* b = bytes_of(blob).data();
  const std::size_t footer = blob.size() - 12;
  const std::uint32_t backward = b[footer + 4] | b[footer + 5] << 8 | b[footer + 6] << 16 | std::uint32_t{b[footer + 7]} << 24;
  std::size_t position = footer - (std::size_t{backward} + 1) * 4;
  lzma_index* index = nullptr;
  std::uint64_t memlimit = UINT64_MAX;
  Blocks blocks;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, b, &position, footer) != LZMA_OK) return blocks;
  lzma_index_iter it;
  lzma_index_iter_init(&it, index);
  while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) blocks.starts.push_back(it.block.uncompressed_file_offset);
  lzma_index_end(index, nullptr);
  std::size_t at = 14;  // after the stream header, the block header's size and flags
  for (std::uint8_t field : {0x40, 0x80}) {
    if ((b[13] & field) == 0) continue;
    while (b[at] & 0x80) ++at;
    ++at;
  }
  if (b[at] == 0x21 && b[at + 1] == 0x01) blocks.dictionary = b[at + 2];
  return blocks;
}

// A PE32+ file with one resource section that holds `blob` as RCDATA "QORA_PAYLOAD" (language
// 1033), or no resources at all: the shape of a setup program that the base reader looks into.
std::string program_with(const std::optional<std::string>& blob) {
  std::string file(0x200, '\0');
  auto put16 = [](std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::string& s, std::size_t at, std::uint32_t v) {
    put16(s, at, v & 0xFFFF);
    put16(s, at + 2, v >> 16);
  };
  file[0] = 'M';
  file[1] = 'Z';
  const std::size_t pe = 0x40, optional = pe + 24, table = optional + 240;
  put32(file, 0x3C, pe);
  file.replace(pe, 4, std::string("PE\0\0", 4));
  put16(file, pe + 4, 0x8664);
  put16(file, pe + 6, 1);
  put16(file, pe + 20, 240);
  put16(file, optional, 0x20B);
  put32(file, optional + 108, 16);
  put32(file, optional + 112 + 16, 0x1000);  // the resource directory's address

  std::string rsrc(0x78, '\0');
  if (blob) {
    put16(rsrc, 14, 1);  // root: one entry by number, RCDATA
    put32(rsrc, 16, 10);
    put32(rsrc, 20, 0x80000000u | 0x18);
    put16(rsrc, 0x18 + 12, 1);  // the type's directory: one entry by name
    put32(rsrc, 0x18 + 16, 0x80000000u | 0x58);
    put32(rsrc, 0x18 + 20, 0x80000000u | 0x30);
    put16(rsrc, 0x30 + 14, 1);  // the name's directory: one language
    put32(rsrc, 0x30 + 16, 1033);
    put32(rsrc, 0x30 + 20, 0x48);
    put32(rsrc, 0x48, 0x1000 + 0x78);  // the data entry: its address and size
    put32(rsrc, 0x48 + 4, static_cast<std::uint32_t>(blob->size()));
    const std::string name = "QORA_PAYLOAD";
    put16(rsrc, 0x58, static_cast<std::uint32_t>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i) put16(rsrc, 0x5A + 2 * i, static_cast<std::uint8_t>(name[i]));
    rsrc += *blob;
  }
  file.replace(table, 8, std::string(".rsrc\0\0\0", 8));
  put32(file, table + 8, static_cast<std::uint32_t>(rsrc.size()));
  put32(file, table + 12, 0x1000);
  put32(file, table + 16, static_cast<std::uint32_t>(rsrc.size()));
  put32(file, table + 20, 0x200);
  return file + rsrc;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qora-update-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "out");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Packs the files as the full payload of `version` into <root>/<name>.xz.
  fs::path full_payload(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                        const std::string& version) {
    for (const auto& [path, content] : files) write_to(root_ / name / path, content);
    const fs::path blob = root_ / (name + ".xz");
    auto packed = pack_folder(root_ / name, version, blob);
    EXPECT_TRUE(packed.has_value()) << packed.error();
    return blob;
  }
  fs::path folder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, content] : files) write_to(root_ / name / path, content);
    return root_ / name;
  }

  fs::path root_;
};

// Catches a base the update could not be made from slipping through (unreadable, no setup
// program or payload, damaged, an update itself, files without hashes, a version that is not
// earlier, numeric parts compared as text), a message that does not name the base, and a refusal
// that writes or damages the output.
TEST_F(UpdateTest, RefusesBasesItCannotBuildOn) {
  const fs::path a = full_payload("a", {{"QORA.exe", "MZ app 1"}}, "9.9.1");
  const fs::path b = folder("b", {{"QORA.exe", "MZ app 2"}});
  const std::string full = read(a);
  write_to(root_ / "text.txt", "not a program");
  write_to(root_ / "truncated.xz", full.substr(0, 40));
  write_to(root_ / "broken.exe", "MZ and nothing more");
  write_to(root_ / "bare.exe", program_with(std::nullopt));
  // A payload packed before payloads carried hashes.
  const std::string manifest = R"({"version":"9.0.0","files":[{"path":"QORA.exe","size":3}]})";
  std::string old = "QORAPAY1";
  for (int i = 0; i < 4; ++i) old.push_back(static_cast<char>(manifest.size() >> (8 * i)));
  write_to(root_ / "no-hashes.xz", xz(old + manifest + "abc"));
  auto update = pack_update(a, b, "9.10.0", root_ / "update.xz");
  ASSERT_TRUE(update.has_value()) << update.error();

  auto quoted = [&](const std::string& name) { return "\"" + (root_ / name).string() + "\""; };
  const struct {
    std::string base;
    std::string version;
    std::string message;
  } cases[] = {
      {"missing.xz", "9.10.0", "cannot read the base " + quoted("missing.xz") + ": no such file"},
      {"text.txt", "9.10.0", "the base " + quoted("text.txt") + " is neither a setup program nor a setup payload (.xz)"},
      {"broken.exe", "9.10.0", "the base " + quoted("broken.exe") + " cannot be read as a setup program: not a Windows program"},
      {"bare.exe", "9.10.0", "the base " + quoted("bare.exe") + " carries no setup payload"},
      {"truncated.xz", "9.10.0", "the base " + quoted("truncated.xz") + " holds no readable setup payload: "},
      {"update.xz", "9.11.0", "the base " + quoted("update.xz") + " is an update, not a full setup: give the full setup (or "
                              "payload) of the earlier version"},
      {"no-hashes.xz", "9.10.0", "the base " + quoted("no-hashes.xz") + " has no hash for \"QORA.exe\": it was packed before "
                                 "payloads carried hashes, so an update cannot tell its files"},
      {"a.xz", "9.9.1", "the base " + quoted("a.xz") + " is version 9.9.1, the same as this update's (9.9.1)"},
      {"a.xz", "9.9.1+2", "the base " + quoted("a.xz") + " is version 9.9.1, the same as this update's (9.9.1+2)"},
      {"a.xz", "9.9.0", "the base " + quoted("a.xz") + " is version 9.9.1, later than this update's 9.9.0"},
      {"a.xz", "9.9.1-rc.1", "the base " + quoted("a.xz") + " is version 9.9.1, later than this update's 9.9.1-rc.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " for " + c.version);
    const fs::path out = root_ / "out" / "u.xz";
    write_to(out, "previous blob");
    auto refused = pack_update(root_ / c.base, b, c.version, out);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with(c.message)) << refused.error();
    EXPECT_EQ(read(out), "previous blob");
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "out"), fs::directory_iterator()), 1);
  }
  // An address the setup would refuse to name.
  for (const std::string url : {"http://example.com/QORA-Setup-9.10.0.exe", "https://", "https://example.com/a b.exe"}) {
    auto refused = pack_update(a, b, "9.10.0", root_ / "out" / "u.xz", {}, url);
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error(), "the full setup's address must be an https address without blanks: \"" + url + "\"");
  }
}

// Catches a file of B that A already holds (moved, renamed in case only, or beside a copy of
// itself) being stored again; a source other than A's first path with those bytes; a changed file
// added whole when a patch is smaller, or patched when it is not (bytes unrelated to their old
// version); a patch that does not give B's bytes against its source; the build's uninstaller not
// replacing the folder's own; sources that are not exactly what keep and patch read, in A's order;
// and a container other than the contract's: magic, member order, a block end after the manifest,
// an 8 MiB dictionary, nothing after the last file. The program base must give the same result.
TEST_F(UpdateTest, KeepsPatchesAndAddsAsTheBytesAllow) {
  std::string exe = random_bytes(300000, 1);
  const std::string unrelated_old = random_bytes(20000, 2);
  const std::string unrelated_new = random_bytes(20000, 3);
  const std::string shared = random_bytes(5000, 4);
  const std::string theme = "body { color: teal; }\n";
  const std::string uninstaller = random_bytes(60000, 5);
  const fs::path a = full_payload("a",
                                  {{"QORA.exe", exe},
                                   {"a/dup.bin", shared},
                                   {"b/dup.bin", shared},
                                   {"data.bin", unrelated_old},
                                   {"gone.txt", "removed in B"},
                                   {"lib/Themes/Teal.css", theme},
                                   {"old/place.txt", "moved in B"},
                                   {"uninstall.exe", uninstaller}},
                                  "9.1.0");
  std::string new_exe = exe;
  for (std::size_t i = 100; i < new_exe.size(); i += 40000) new_exe[i] = static_cast<char>(~new_exe[i]);
  new_exe += "a longer tail";
  std::string new_uninstaller = uninstaller;
  new_uninstaller.replace(30000, 8, "signed!!");
  const fs::path b = folder("b", {{"QORA.exe", new_exe},
                                  {"c/dup.bin", shared},
                                  {"data.bin", unrelated_new},
                                  {"lib/themes/teal.css", theme},
                                  {"new.txt", "new in B"},
                                  {"new/place.txt", "moved in B"},
                                  {"Uninstall.EXE", "the folder's own, which must not ship"}});
  write_to(root_ / "uninstall.exe", new_uninstaller);
  PackOptions options;
  options.uninstaller = root_ / "uninstall.exe";

  const fs::path out = root_ / "out" / "update.xz";
  const std::string url = "https://downloads.example.com/qora/QORA-Setup-9.2.0.exe";
  auto summary = pack_update(a, b, "9.2.0", out, options, url);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  const std::string blob = read(out);
  EXPECT_EQ(summary->compressed, blob.size());
  EXPECT_EQ(summary->base_version, "9.1.0");
  const Container c = take_apart(blob);
  EXPECT_EQ(c.magic, "QORAUPD1");
  EXPECT_FALSE(c.trailing);

  std::vector<std::string> members;
  for (const auto& [key, value] : c.manifest.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"version", "baseVersion", "fullSetupUrl", "sources", "files"}));
  EXPECT_EQ(c.manifest["fullSetupUrl"], url);
  EXPECT_EQ(c.manifest["version"], "9.2.0");
  EXPECT_EQ(c.manifest["baseVersion"], "9.1.0");
  const nlohmann::ordered_json sources = nlohmann::ordered_json::parse(
      R"([{"path":"QORA.exe","size":300000,"sha256":")" + hex_of(exe) + R"("},)" +
      R"({"path":"a/dup.bin","size":5000,"sha256":")" + hex_of(shared) + R"("},)" +
      R"({"path":"lib/Themes/Teal.css","size":22,"sha256":")" + hex_of(theme) + R"("},)" +
      R"({"path":"old/place.txt","size":10,"sha256":")" + hex_of("moved in B") + R"("},)" +
      R"({"path":"uninstall.exe","size":60000,"sha256":")" + hex_of(uninstaller) + R"("}])");
  EXPECT_EQ(c.manifest["sources"], sources);

  const struct {
    std::string path;
    std::string content;
    std::string op;
    std::string from;  // the source's bytes (keep, patch)
  } expected[] = {
      {"QORA.exe", new_exe, "patch", exe},
      {"c/dup.bin", shared, "keep", shared},
      {"data.bin", unrelated_new, "add", ""},
      {"lib/themes/teal.css", theme, "keep", theme},
      {"new.txt", "new in B", "add", ""},
      {"new/place.txt", "moved in B", "keep", "moved in B"},
      {"uninstall.exe", new_uninstaller, "patch", uninstaller},
  };
  ASSERT_EQ(c.manifest["files"].size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& want = expected[i];
    const auto& f = c.manifest["files"][i];
    SCOPED_TRACE(want.path);
    EXPECT_EQ(f["path"], want.path);
    EXPECT_EQ(f["size"], want.content.size());
    EXPECT_EQ(f["sha256"], hex_of(want.content));
    EXPECT_EQ(f.value("op", "add"), want.op);
    if (want.op == "add") {
      EXPECT_FALSE(f.contains("op")) << "an added file names no op";
      EXPECT_FALSE(f.contains("from"));
      EXPECT_TRUE(c.stored[i] == want.content);
      continue;
    }
    EXPECT_EQ(f["from"], hex_of(want.from));
    if (want.op == "keep") {
      EXPECT_FALSE(f.contains("patchSize"));
      continue;
    }
    EXPECT_EQ(f["patchSize"], c.stored[i].size());
    EXPECT_LT(c.stored[i].size(), 2000u) << "a patch of a few changed bytes";
    EXPECT_TRUE(apply(want.from, c.stored[i], want.content.size()) == want.content) << "the patch does not make B's file";
  }

  // The setup's reader takes the payload as it is, and gives the same stored bytes.
  auto reader = open_payload(bytes_of(blob));
  ASSERT_TRUE(reader.has_value()) << reader.error().text;
  EXPECT_EQ(reader->header().base_version, "9.1.0");
  EXPECT_EQ(reader->header().full_setup_url, url);
  EXPECT_EQ(reader->header().sources.size(), sources.size());
  ASSERT_EQ(reader->header().files.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    std::string stored(reader->header().files[i].stored_size(), '\0');
    ASSERT_TRUE(reader->read_exact(std::span(reinterpret_cast<std::uint8_t*>(stored.data()), stored.size())).has_value());
    EXPECT_TRUE(stored == c.stored[i]) << expected[i].path;
  }

  const Blocks blocks = blocks_of(blob);
  ASSERT_GE(blocks.starts.size(), 2u);
  EXPECT_EQ(blocks.starts[1], 12 + c.manifest_length) << "no block end after the manifest";
  EXPECT_EQ(blocks.dictionary, 22) << "the dictionary is not 8 MiB";

  // The same base as a setup program: the payload resource is read, and the bytes are the same.
  write_to(root_ / "setup.exe", program_with(read(a)));
  const fs::path from_program = root_ / "out" / "from-program.xz";
  auto again = pack_update(root_ / "setup.exe", b, "9.2.0", from_program, options, url);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(read(from_program) == blob);
}

// Catches output that depends on the run or on the number of compressing threads: the same inputs
// must give the same update on every build machine.
TEST_F(UpdateTest, TheSameInputsGiveTheSameBytes) {
  std::string big = random_bytes(1 << 20, 7);
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "line " + std::to_string(i % 977) + "\n";  // some 1 MiB
  const fs::path a = full_payload("a", {{"QORA.exe", big}, {"notes.txt", text}}, "9.1.0");
  big[12345] ^= 1;
  // More than one block of 8 MiB: blocks compressed on several threads must join the same way.
  const fs::path b = folder("b", {{"QORA.exe", big}, {"notes.txt", text + "more\n"}, {"extra.txt", std::string(9 << 20, 'x')}});
  std::string first;
  for (std::uint32_t threads : {1u, 2u, 1u}) {
    PackOptions options;
    options.threads = threads;
    const fs::path out = root_ / "out" / ("u" + std::to_string(threads) + ".xz");
    auto summary = pack_update(a, b, "9.2.0", out, options);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    const std::string blob = read(out);
    if (first.empty()) first = blob;
    EXPECT_TRUE(blob == first) << threads << " threads gave other bytes";
  }
}

}  // namespace
}  // namespace qora::packer
