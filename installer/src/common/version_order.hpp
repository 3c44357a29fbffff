#pragma once
// The order of product versions, the same as the setup pages' (web/src/rules.ts): numeric parts
// compare as numbers (9.10.0 is later than 9.9.1), a pre-release comes before its release
// (9.2.0-beta.1 before 9.2.0), and a build number ("+7") does not count. Platform-free.
#include <compare>
#include <string_view>

namespace qora {

// Compares two version texts. Each is trimmed of white space and of one leading "v" or "V", cut at
// its first "+", and split at its first "-" into a core and a pre-release part. Core parts
// (dot-separated) count as the number their leading digits spell (0 without digits; any length),
// a missing part as 0. With equal cores, a version without pre-release parts is later than one
// with; otherwise the pre-release parts (dot-separated, empty ones dropped) compare in turn: two
// numbers as numbers, a number before a text, two texts by their bytes; then the longer list is
// later.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace qora
