/*
 * Orders two version texts without converting any part to an integer. prepare cuts each text into
 * core and pre-release parts, then compare_versions walks the cores, and only if those are equal
 * the pre-release parts, returning at the first difference. The parts are views into the caller's
 * texts, so they hold only as long as those do.
 */
#include "common/version_order.hpp"

#include <algorithm>
#include <vector>

namespace qora {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Without drop_empty an empty text still gives one empty part, so a core has at least one; with it
// the list can be empty.
std::vector<std::string_view> split(std::string_view text, bool drop_empty) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (!drop_empty || !part.empty()) parts.push_back(part);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Digits as a number of any length: leading zeros dropped, then the longer is the larger.
std::strong_ordering compare_numbers(std::string_view x, std::string_view y) {
  while (!x.empty() && x.front() == '0') x.remove_prefix(1);
  while (!y.empty() && y.front() == '0') y.remove_prefix(1);
  // With leading zeros gone, more digits means a larger number, and at equal length byte order is
  // numeric order. "007" and "7" both end as "7"; "0" ends empty, the same as a missing part.
  if (x.size() != y.size()) return x.size() <=> y.size();
  return x.compare(y) <=> 0;
}

// The leading digits of a core part ("" counts as 0).
std::string_view leading_digits(std::string_view part) {
  std::size_t n = 0;
  while (n < part.size() && is_digit(part[n])) ++n;
  return part.substr(0, n);
}

bool all_digits(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (!is_digit(c)) return false;
  }
  return true;
}

struct Prepared {
  std::vector<std::string_view> core;
  std::vector<std::string_view> pre;
};

Prepared prepare(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const std::size_t first = s.find_first_not_of(blanks);
  // A text of blanks only must be caught first, because substr throws when it starts at npos.
  s = first == std::string_view::npos ? std::string_view() : s.substr(first, s.find_last_not_of(blanks) - first + 1);
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  // The build number goes before the dash is looked for, so a dash inside it, as in "1.0+a-b",
  // starts no pre-release.
  s = s.substr(0, s.find('+'));
  const std::size_t dash = s.find('-');
  Prepared p;
  p.core = split(s.substr(0, dash), false);
  // "9.2.0-" leaves pre empty and therefore ranks as the release itself.
  if (dash != std::string_view::npos) p.pre = split(s.substr(dash + 1), true);
  return p;
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const Prepared x = prepare(a);
  const Prepared y = prepare(b);
  for (std::size_t i = 0; i < std::max(x.core.size(), y.core.size()); ++i) {
    const std::string_view p = i < x.core.size() ? leading_digits(x.core[i]) : std::string_view();
    const std::string_view q = i < y.core.size() ? leading_digits(y.core[i]) : std::string_view();
    if (auto c = compare_numbers(p, q); c != 0) return c;
  }
  // A release is later than any of its pre-releases.
  if (x.pre.empty() || y.pre.empty()) return x.pre.empty() <=> y.pre.empty();
  for (std::size_t i = 0; i < std::min(x.pre.size(), y.pre.size()); ++i) {
    const bool p_number = all_digits(x.pre[i]);
    const bool q_number = all_digits(y.pre[i]);
    if (p_number && q_number) {
      if (auto c = compare_numbers(x.pre[i], y.pre[i]); c != 0) return c;
    } else if (p_number != q_number) {
      // Only one side is a number here, and the number is the earlier: "9.2.0-1" comes before
      // "9.2.0-alpha".
      return p_number ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.pre[i].compare(y.pre[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared parts are equal, so the longer list is later: "beta" comes before "beta.1".
  return x.pre.size() <=> y.pre.size();
}

}  // namespace qora
