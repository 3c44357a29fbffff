// qora-pack <folder> <version> <out.xz>: packs a folder into a setup payload and prints what it
// packed. Exit code 0 on success, 1 on any failure (the blob is then not written), 2 on misuse.
#include <cstdio>
#include <string>

#include "pack.hpp"

namespace {

std::string grouped(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qora-pack <folder> <version> <out.xz>\n");
    return 2;
  }
  auto summary = qora::packer::pack_folder(argv[1], argv[2], argv[3]);
  if (!summary) {
    std::fprintf(stderr, "qora-pack: %s\n", summary.error().c_str());
    return 1;
  }
  for (const auto& e : summary->files) std::printf("%15s  %s\n", grouped(e.size).c_str(), e.path.c_str());
  const double ratio = summary->compressed ? double(summary->bytes) / double(summary->compressed) : 0.0;
  std::printf("packed %zu files, %s bytes, into %s bytes (%.2f to 1): %s\n", summary->files.size(),
              grouped(summary->bytes).c_str(), grouped(summary->compressed).c_str(), ratio, argv[3]);
  return 0;
}
