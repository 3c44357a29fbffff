#pragma once
// Test support: the starts that the stand-in browser (tools/browser-standin) appended to the file
// named by QORA_STANDIN_BROWSER_LOG, one line each, fields separated by tabs.
#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qora::testing {

struct StandinStart {
  std::string program;
  std::string working_folder;
  // The file behind the inheritance probe's handle value in the stand-in, or "none".
  std::string inherited_probe;
  std::vector<std::string> arguments;
};

// Every complete start in the log; none when there is no log yet.
inline std::vector<StandinStart> read_standin_starts(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::vector<StandinStart> starts;
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) break;  // a line still being written has no line end yet
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    if (fields.size() < 3) continue;
    starts.push_back({fields[0], fields[1], fields[2], {fields.begin() + 3, fields.end()}});
  }
  return starts;
}

// The starts once there are at least `count` of them, or what there is after `limit_ms`.
inline std::vector<StandinStart> wait_for_standin_starts(const std::filesystem::path& log, std::size_t count,
                                                         DWORD limit_ms) {
  std::vector<StandinStart> seen;
  for (DWORD waited = 0; (seen = read_standin_starts(log)).size() < count && waited < limit_ms; waited += 50) {
    ::Sleep(50);
  }
  return seen;
}

}  // namespace qora::testing
