/*
 * Turns the embedded table into servable pages in one pass, keeping the set's order; the first
 * file that fails ends the pass, so the caller gets either the whole set or one error text.
 */
#include "webview/page_set.hpp"

#include <lzma.h>

#include "webview/mime_types.hpp"

namespace qora {

Result<std::vector<Page>> decode_pages(PageSet set) {
  std::vector<Page> pages;
  pages.reserve(set.size());
  for (const auto& file : set) {
    Page page{std::string(file.path), mime_type_for(file.path), {}};
    if (page.mime_type.empty()) return std::unexpected("The page file " + page.path + " has no known type.");
    if (file.encoding == PageEncoding::Stored) {
      if (file.data.size() != file.size) return std::unexpected("The page file " + page.path + " is damaged.");
      page.body.assign(reinterpret_cast<const char*>(file.data.data()), file.data.size());
    } else {
      // The decoder writes straight into the body, so the body needs its full decoded size
      // beforehand.
      page.body.resize(file.size);
      // The embedder sizes the dictionary to the file, so a small limit suffices.
      std::uint64_t memory_limit = 64u << 20;
      std::size_t in_pos = 0;
      std::size_t out_pos = 0;
      const lzma_ret ret = lzma_stream_buffer_decode(
          &memory_limit, 0, nullptr, file.data.data(), &in_pos, file.data.size(),
          reinterpret_cast<std::uint8_t*>(page.body.data()), &out_pos, page.body.size());
      // LZMA_OK alone is not enough: a stream giving 99 bytes for a recorded 100 leaves out_pos at
      // 99, and bytes after the stream leave in_pos short.
      if (ret != LZMA_OK || out_pos != page.body.size() || in_pos != file.data.size()) {
        return std::unexpected("The page file " + page.path + " is damaged.");
      }
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace qora
