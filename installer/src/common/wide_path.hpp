#pragma once
// A Windows path as a value: its UTF-16 text exactly as given, plus the few path operations the
// programs use, each answering as the standard library's path does on Windows (a root name is
// "X:", a root directory is one leading separator, "/" and "\" both separate names, and runs of
// separators count as one). It never touches the file system and builds on every platform.
#include <compare>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace qora {

class WidePath;

// A standard path type whose text is wide (what tests hold on Windows): converts to and from
// WidePath without this header including it.
template <class P>
concept WideNativePath = !std::same_as<std::remove_cvref_t<P>, WidePath> && requires(const P& p) {
  { p.native() } -> std::same_as<const std::wstring&>;
};

class WidePath {
 public:
  WidePath() = default;
  WidePath(std::wstring text) : text_(std::move(text)) {}
  WidePath(std::wstring_view text) : text_(text) {}
  WidePath(const wchar_t* text) : text_(text) {}
  template <WideNativePath P>
  WidePath(const P& path) : text_(path.native()) {}

  // To a standard path type (tests): any type built from a wide string that names its string type.
  template <class P>
    requires(!std::same_as<P, WidePath> && requires { typename P::string_type; } &&
             std::constructible_from<P, const std::wstring&>)
  operator P() const {
    return P(text_);
  }

  const std::wstring& native() const noexcept { return text_; }
  std::wstring wstring() const { return text_; }
  const wchar_t* c_str() const noexcept { return text_.c_str(); }
  bool empty() const noexcept { return text_.empty(); }
  void clear() noexcept { text_.clear(); }

  // Appends `name` after a separator: an absolute `name`, or one on another drive, replaces the
  // path; a rooted one ("\x") keeps only this path's drive; no separator is doubled or added after
  // a bare drive ("C:" / "x" is "C:x"). An empty `name` adds a separator after a file name.
  WidePath& operator/=(const WidePath& name);
  WidePath operator/(const WidePath& name) const {
    WidePath joined = *this;
    joined /= name;
    return joined;
  }
  // A standard path on the right still joins as a WidePath (not as the standard type).
  template <WideNativePath P>
  WidePath operator/(const P& name) const {
    return *this / WidePath(name);
  }

  // Plain text concatenation, no separator.
  WidePath& operator+=(const WidePath& text) {
    text_ += text.text_;
    return *this;
  }
  WidePath& operator+=(wchar_t c) {
    text_ += c;
    return *this;
  }

  // The path without its last name ("C:\a\b" -> "C:\a", "C:\a\" -> "C:\a", "C:\a" -> "C:\");
  // a path that is only a root ("C:\", "C:", "\") is its own parent; a single relative name has
  // an empty one.
  WidePath parent_path() const;
  // The last name; empty when the path ends with a separator or is only a root.
  WidePath filename() const;
  bool has_parent_path() const { return !parent_path().empty(); }

  // Compares name by name: separator kind and runs of separators do not matter; case does.
  int compare(const WidePath& other) const noexcept { return compare_text(text_, other.text_); }

  friend bool operator==(const WidePath& a, const WidePath& b) noexcept { return a.compare(b) == 0; }
  friend std::strong_ordering operator<=>(const WidePath& a, const WidePath& b) noexcept {
    return a.compare(b) <=> 0;
  }
  // Exact matches for a standard path on either side, so that neither type's operator is ambiguous.
  template <WideNativePath P>
  friend bool operator==(const WidePath& a, const P& b) noexcept {
    return compare_text(a.text_, b.native()) == 0;
  }
  template <WideNativePath P>
  friend std::strong_ordering operator<=>(const WidePath& a, const P& b) noexcept {
    return compare_text(a.text_, b.native()) <=> 0;
  }

 private:
  static int compare_text(std::wstring_view a, std::wstring_view b) noexcept;

  std::wstring text_;
};

}  // namespace qora
