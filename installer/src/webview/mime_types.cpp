/*
 * Finds the content type of a path by comparing the text after its last dot with a fixed table.
 */
#include "webview/mime_types.hpp"

#include <array>
#include <utility>

namespace qora {

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> table{{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension and gets an
  // empty result.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  const std::string_view extension = path.substr(dot + 1);
  for (const auto& [known, type] : table) {
    if (known.size() != extension.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < known.size() && same; ++i) {
      // Just the path's letters are lowered, so the table's extensions must be written in lower
      // case. "app.min.JS" gives "JS", which matches "js".
      char c = extension[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == known[i];
    }
    if (same) return type;
  }
  return {};
}

}  // namespace qora
