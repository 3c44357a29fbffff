#include "common/wide_path.hpp"

namespace qora {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// How a path's text divides: an optional root name ("X:"), an optional root directory (one
// separator), then the relative part, which starts after any further separators.
struct Root {
  std::size_t name_length = 0;  // 2 for "X:", else 0
  bool has_directory = false;   // the separator at name_length
  std::size_t relative_start = 0;
};

Root split_root(std::wstring_view text) {
  Root root;
  if (text.size() >= 2 && text[1] == L':' && !is_separator(text[0])) root.name_length = 2;
  root.has_directory = text.size() > root.name_length && is_separator(text[root.name_length]);
  std::size_t at = root.name_length;
  while (at < text.size() && is_separator(text[at])) ++at;
  root.relative_start = at;
  return root;
}

// The start of the text's last name (its end when the text ends with a separator).
std::size_t last_name_start(std::wstring_view text, std::size_t relative_start) {
  std::size_t at = text.size();
  while (at > relative_start && !is_separator(text[at - 1])) --at;
  return at;
}

// The next name of the relative part at `at` (which is not a separator), and where the one after
// it starts: past its separators. A relative part that ends with a separator ends with an empty
// name, as the standard path's iteration does.
std::wstring_view next_name(std::wstring_view text, std::size_t& at, bool& trailing_empty) {
  const std::size_t start = at;
  while (at < text.size() && !is_separator(text[at])) ++at;
  const std::wstring_view name = text.substr(start, at - start);
  if (at < text.size()) {
    while (at < text.size() && is_separator(text[at])) ++at;
    if (at == text.size()) trailing_empty = true;
  }
  return name;
}

}  // namespace

WidePath& WidePath::operator/=(const WidePath& name) {
  const Root mine = split_root(text_);
  const Root theirs = split_root(name.text_);
  const std::wstring_view their_name = std::wstring_view(name.text_).substr(0, theirs.name_length);
  const bool absolute = theirs.name_length != 0 && theirs.has_directory;
  if (absolute || text_.empty() ||
      (theirs.name_length != 0 && their_name != std::wstring_view(text_).substr(0, mine.name_length))) {
    text_ = name.text_;
    return *this;
  }
  if (theirs.has_directory) {
    text_.resize(mine.name_length);
  } else if (!filename().empty()) {
    text_ += L'\\';
  }
  text_.append(name.text_, theirs.name_length);
  return *this;
}

WidePath WidePath::parent_path() const {
  const std::wstring_view text = text_;
  const Root root = split_root(text);
  if (root.relative_start == text.size()) return *this;
  // After a trailing separator the last name is the empty one at the end: the parent then ends
  // with the name before it.
  const std::size_t start = last_name_start(text, root.relative_start);
  if (start == root.relative_start) return WidePath(text.substr(0, root.name_length + (root.has_directory ? 1 : 0)));
  std::size_t end = start;
  while (is_separator(text[end - 1])) --end;
  return WidePath(text.substr(0, end));
}

WidePath WidePath::filename() const {
  const std::wstring_view text = text_;
  const Root root = split_root(text);
  if (root.relative_start == text.size() || is_separator(text.back())) return WidePath();
  return WidePath(text.substr(last_name_start(text, root.relative_start)));
}

int WidePath::compare_text(std::wstring_view a, std::wstring_view b) noexcept {
  if (a == b) return 0;
  const Root ra = split_root(a);
  const Root rb = split_root(b);
  if (const int c = a.substr(0, ra.name_length).compare(b.substr(0, rb.name_length)); c != 0) return c < 0 ? -1 : 1;
  if (ra.has_directory != rb.has_directory) return ra.has_directory ? 1 : -1;
  std::size_t at_a = ra.relative_start;
  std::size_t at_b = rb.relative_start;
  bool empty_a = false;
  bool empty_b = false;
  for (;;) {
    const bool done_a = at_a == a.size() && !empty_a;
    const bool done_b = at_b == b.size() && !empty_b;
    if (done_a || done_b) return done_a == done_b ? 0 : (done_a ? -1 : 1);
    // A name at the end of the text is the trailing empty one (taken once).
    const std::wstring_view name_a = at_a == a.size() ? (empty_a = false, std::wstring_view()) : next_name(a, at_a, empty_a);
    const std::wstring_view name_b = at_b == b.size() ? (empty_b = false, std::wstring_view()) : next_name(b, at_b, empty_b);
    if (const int c = name_a.compare(name_b); c != 0) return c < 0 ? -1 : 1;
  }
}

}  // namespace qora
