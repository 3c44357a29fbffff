// qora-payload-info <blob.xz>: opens a payload file the way the setup opens its own, prints its
// version and files, streams every file's data and reports success or the exact failure text.
// Exit code 0 when the whole payload reads back, 1 when it does not, 2 on misuse.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/win_text.hpp"
#include "payload/container.hpp"
#include "payload/embedded.hpp"

namespace {

int fail(const std::string& text) {
  std::printf("failed: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 2) {
    std::fprintf(stderr, "usage: qora-payload-info <blob.xz>\n");
    return 2;
  }
  const std::filesystem::path path(argv[1]);
  LocalFree(argv);

  auto blob = qora::MappedBlob::open(path);
  if (!blob) return fail("cannot open " + qora::path_to_utf8(path) + ": " + blob.error().text);
  auto reader = qora::open_payload(blob->bytes());
  if (!reader) return fail(reader.error().text);

  const qora::Header& header = reader->header();
  std::printf("version: %s\nfiles: %zu\n", header.version.c_str(), header.files.size());
  std::uint64_t total = 0;
  for (const qora::Entry& e : header.files) {
    std::printf("%15llu  %s\n", static_cast<unsigned long long>(e.size), e.path.c_str());
  }
  std::vector<std::uint8_t> chunk(262144);
  for (const qora::Entry& e : header.files) {
    for (std::uint64_t left = e.size; left > 0;) {
      const std::size_t n = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
      if (auto r = reader->read_exact(std::span(chunk.data(), n)); !r) {
        return fail("reading " + e.path + ": " + r.error().text);
      }
      left -= n;
      total += n;
    }
  }
  std::printf("ok: %zu files, %llu bytes read back\n", header.files.size(), static_cast<unsigned long long>(total));
  return 0;
}
