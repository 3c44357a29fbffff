#pragma once
// The steps that the full packer and the update packer share: the xz writer, reading a packed
// file in chunks, and writing an output under a temporary name.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/sha256.hpp"
#include "pack.hpp"

namespace qora::packer {

inline std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// Streams bytes through the xz encoder into an open file: the forms that PackOptions names.
class XzWriter {
 public:
  XzWriter() = default;
  XzWriter(const XzWriter&) = delete;
  XzWriter& operator=(const XzWriter&) = delete;
  ~XzWriter() { lzma_end(&stream_); }

  Result<void> start(std::FILE* file, const PackOptions& pack);
  Result<void> write(const std::uint8_t* data, std::size_t size);
  // Ends the current block here, so that the next bytes start a block of their own, which the
  // setup can decode, or leave undecoded, on its own. The cut depends only on where it is made,
  // so the bytes stay the same however many threads compress. The single-block form has no cuts.
  Result<void> end_block();
  Result<void> finish();
  std::uint64_t written() const { return written_; }

 private:
  // One encoder call; true when the stream is complete.
  Result<bool> step(lzma_action action);

  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::FILE* file_ = nullptr;
  std::uint64_t written_ = 0;
  bool blocks_ = false;         // the multi-block form
  std::uint64_t in_block_ = 0;  // bytes written since the last cut
  std::uint8_t out_[1 << 16];
};

// The file that holds an entry's bytes: the build's uninstaller for "uninstall.exe" when the
// options name one, else the folder's file.
std::filesystem::path source_of(const std::filesystem::path& folder, const Entry& e, const PackOptions& options);

// Reads the entry's file in chunks, handing each to `take` (which may fail), and returns the
// SHA-256 of its bytes; fails, naming the file, when it cannot be opened or is shorter or longer
// than its entry says, or as `take` fails.
template <typename Take>
Result<Sha256Digest> read_file(const std::filesystem::path& folder, const Entry& e, const PackOptions& options,
                               std::vector<std::uint8_t>& buffer, Take take) {
  std::ifstream in(source_of(folder, e, options), std::ios::binary);
  if (!in) return std::unexpected("cannot open " + in_quotes(e.path));
  Sha256 hash;
  std::uint64_t left = e.size;
  while (left > 0) {
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size()));
    in.read(reinterpret_cast<char*>(buffer.data()), want);
    const std::streamsize got = in.gcount();
    if (got != want) return std::unexpected(in_quotes(e.path) + " became shorter while it was packed");
    const std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(got));
    if (auto r = take(chunk); !r) return std::unexpected(r.error());
    hash.update(chunk);
    left -= static_cast<std::uint64_t>(got);
  }
  if (in.peek() != std::ifstream::traits_type::eof()) return std::unexpected(in_quotes(e.path) + " grew while it was packed");
  return hash.finish();
}

// Gives every entry the SHA-256 of its file's bytes: the manifest, which carries the hashes, comes
// before the files in the payload.
Result<void> hash_files(const std::filesystem::path& folder, std::vector<Entry>& files, const PackOptions& options);

// Calls `write` with a file open under a temporary name beside `out`, then renames it to `out`.
// On any failure `out` is untouched and the temporary is removed.
Result<void> write_replacing(const std::filesystem::path& out, const std::function<Result<void>(std::FILE*)>& write);

}  // namespace qora::packer
