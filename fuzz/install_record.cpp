// The install record's decoding over arbitrary bytes (its hashes one per file or none), and the clean-up rules that consume its
// list. An accepted record survives being written and read again; the stale paths of a list
// against nothing are exactly its safe paths, and against itself none; the folders to prune are
// walked once each, every one an ancestor of a listed file and left after its subfolders.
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

  require(record->sha256.empty() || record->sha256.size() == files.size(),
          "the hashes are one per file or all unknown");
  require(record->sizes.empty() || record->sizes.size() == files.size(), "the sizes are one per file or all unknown");
  const auto again =
      qora::parse_install_record(qora::format_install_record(record->version, files, record->sha256, record->sizes));
  require(again == record, "a record reads back as it was written, its hashes and sizes too");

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

  // The walk rebuilds each folder's path from its components: every one is an ancestor of a
  // listed file, entered once and left once, after everything below it.
  const qora::FolderTree tree(files);
  std::vector<std::string> open;
  std::unordered_set<std::string> seen;
  std::size_t entered = 0;
  tree.walk(
      [&](std::string_view name, std::size_t depth) {
        require(depth == open.size() + 1, "a folder is entered one level below the one that holds it");
        std::string path = open.empty() ? std::string(name) : open.back() + "\\" + std::string(name);
        require(ancestors.contains(path), "a folder to prune is an ancestor of a listed file");
        require(seen.insert(path).second, "no folder is entered twice");
        open.push_back(std::move(path));
        ++entered;
        return true;
      },
      [&] {
        require(!open.empty(), "a folder is left only once entered");
        open.pop_back();
      });
  require(open.empty(), "every folder entered is left");
  require(entered == tree.size() && entered == ancestors.size(), "every ancestor folder is walked");
  return 0;
}
