// The relaunched uninstaller's exit-code report over arbitrary bytes. Only the first line counts;
// a code read from it is given back by its own decimal form in any spacing, and the code that the
// copy writes for any 32-bit number (the input's first four bytes) is read back exactly.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "uninstaller/relaunch_rules.hpp"

using qora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = qora::fuzz::as_text(data, size);
  const auto code = qora::parse_exit_code_report(line);
  const std::string_view first = line.substr(0, line.find('\n'));
  require(qora::parse_exit_code_report(first) == code, "only the first line of a report counts");
  if (code) {
    require(qora::parse_exit_code_report(" " + std::to_string(*code) + " \r\n") == code,
            "a code read is read again from its own decimal form");
    require(first.find_first_of("0123456789") != std::string_view::npos, "a code is read only from digits");
  }
  if (size >= 4) {
    std::int32_t written = 0;
    std::memcpy(&written, data, 4);
    // What the copy writes: the decimal code and a line feed, whatever follows in the pipe.
    const std::string report = std::to_string(written) + "\n" + std::string(line.substr(4));
    require(qora::parse_exit_code_report(report) == written, "a written code is read back exactly");
  }
  return 0;
}
