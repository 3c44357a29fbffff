#pragma once
// The page set that the programs carry: every file of the built setup pages, embedded at build
// time by the page embedder (tools/page-embedder), each stored xz-compressed or, when that would
// not be smaller, as it is.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace qora {

enum class PageEncoding : std::uint8_t { Stored, Xz };

struct EmbeddedPage {
  std::string_view path;  // relative to the page folder, "/"-separated: "assets/installer-1a2b.js"
  std::uint64_t size;     // bytes once decoded
  PageEncoding encoding;
  std::span<const unsigned char> data;
};

using PageSet = std::span<const EmbeddedPage>;

// A decoded page file, ready to serve.
struct Page {
  std::string path;
  std::string_view mime_type;
  std::string body;
};

// Decodes every file of the set and gives each its type. Fails with a text naming the file when a
// file does not decode to its recorded size or has a type the server cannot serve; the set is
// constant data, so either is a fault of the build.
Result<std::vector<Page>> decode_pages(PageSet set);

// The setup pages of the build (target/web-setup), from the library qora_setup_pages.
PageSet setup_pages();

}  // namespace qora
