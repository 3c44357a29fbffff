#pragma once
// The fuzz targets' invariant check: a broken invariant ends the run like a crash, naming the
// invariant and where it is checked, so that libFuzzer keeps the input that broke it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>
#include <string_view>

namespace qora::fuzz {

inline void require(bool holds, const char* invariant,
                    std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken at %s:%u: %s\n", where.file_name(), static_cast<unsigned>(where.line()),
               invariant);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qora::fuzz
