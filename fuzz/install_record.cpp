// The install record's decoding over arbitrary bytes, and the clean-up rules that consume its
// list. An accepted record survives being written and read again; the stale paths of a list
// against nothing are exactly its safe paths, and against itself none; the folders to prune are
// safe, deepest first, each an ancestor of a listed file.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "fuzz_check.hpp"
#include "install/install_record.hpp"
#include "payload/path_rule.hpp"

using qora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = qora::parse_install_record(qora::fuzz::as_text(data, size));
  if (!record) return 0;
  const std::vector<std::string>& files = record->files;

  const auto again = qora::parse_install_record(qora::format_install_record(record->version, files));
  require(again == record, "a record reads back as it was written");

  std::vector<std::string> safe;
  std::unordered_set<std::string> ancestors;
  for (const std::string& file : files) {
    auto relative = qora::safe_relative_path(file);
    if (!relative) continue;
    for (std::size_t at = relative->find('\\'); at != std::string::npos; at = relative->find('\\', at + 1)) {
      ancestors.insert(relative->substr(0, at));
    }
    safe.push_back(std::move(*relative));
  }
  require(qora::stale_relative_paths(files, {}) == safe, "against an empty list every safe path is stale");
  require(qora::stale_relative_paths(files, files).empty(), "no path is stale against its own list");

  const auto folders = qora::folders_to_prune(files);
  std::size_t previous_depth = SIZE_MAX;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string& folder = folders[i];
    auto relative = qora::safe_relative_path(folder);
    require(relative.has_value() && *relative == folder, "a folder to prune is a safe relative path");
    require(ancestors.contains(folder), "a folder to prune is an ancestor of a listed file");
    const std::size_t depth = static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '\\')) + 1;
    require(depth <= previous_depth, "folders to prune come deepest first");
    require(i == 0 || folders[i - 1] != folder, "no folder to prune follows itself");
    previous_depth = depth;
  }
  return 0;
}
