/*
 * Finds an installed browser and works out the window bounds and arguments for opening a page in
 * it as an app window. The search reaches the machine only through the lookup it is given, and no
 * state is kept between calls. Products are tried in list order, and one product's registrations
 * and folders are all checked before the next product is considered.
 */
#include "browser/browser_rules.hpp"

#include <algorithm>

namespace qora {

namespace {

// Trailing separators are dropped first, so a root such as "C:\" doesn't produce a doubled
// backslash.
std::string join_folder(std::string root, std::string_view folder, std::string_view executable) {
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root + "\\" + std::string(folder) + "\\" + std::string(executable);
}

std::optional<std::string> find_product(const BrowserLookup& lookup, const BrowserProduct& product) {
  // The current user's registration wins over the machine's. One that points to a file that is
  // gone is passed over, and the search goes on to the folders.
  for (const auto hive : {AppPathsHive::CurrentUser, AppPathsHive::LocalMachine}) {
    auto registered = lookup.app_path(hive, product.executable);
    if (registered && !registered->empty() && lookup.is_file(*registered)) return registered;
  }
  for (const auto variable : browser_folder_roots) {
    const auto root = lookup.environment(variable);
    if (!root || root->empty()) continue;
    auto candidate = join_folder(*root, product.folder, product.executable);
    if (lookup.is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Divides with rounding to the nearest whole number (halves away from zero).
int scale_down(int pixels, unsigned dpi) {
  // Widening before the multiplication keeps large coordinates from overflowing. At 144 dpi, 100
  // becomes (9600 + 72) / 144 = 67, and -100 is negated first so that it mirrors this as -67. The
  // dpi must not be zero.
  const long long scaled = static_cast<long long>(pixels) * 96;
  const long long half = dpi / 2;
  return static_cast<int>(scaled >= 0 ? (scaled + half) / dpi : -((-scaled + half) / dpi));
}

// A window larger than the available space starts at the area's edge instead of before it.
int centred(int start, int available, int size) { return start + std::max(0, (available - size) / 2); }

}  // namespace

std::optional<std::string> find_browser(const BrowserLookup& lookup) {
  for (const auto& product : browser_products) {
    if (auto found = find_product(lookup, product)) return found;
  }
  return std::nullopt;
}

std::string app_path_program(std::string_view value, bool expand,
                             const std::function<std::optional<std::string>(std::string_view)>& environment) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  // Quotes are removed only as a pair around the whole value; the size check keeps a single quote
  // character from counting as both ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (!expand) return std::string(value);

  std::string out;
  std::size_t at = 0;
  while (at < value.size()) {
    const auto open = value.find('%', at);
    const auto close = open == std::string_view::npos ? open : value.find('%', open + 1);
    // A percent sign without a partner ends the expansion, and the rest of the text is copied as
    // it stands.
    if (close == std::string_view::npos) break;
    out.append(value.substr(at, open - at));
    const auto name = value.substr(open + 1, close - open - 1);
    // An empty name ("%%") or an unknown variable keeps its original text, percent signs included.
    // Replacement text is not scanned again.
    const auto replacement = name.empty() ? std::nullopt : environment(name);
    out += replacement ? *replacement : std::string(value.substr(open, close - open + 1));
    at = close + 1;
  }
  out.append(value.substr(std::min(at, value.size())));
  return out;
}

WindowBounds centred_window_bounds(const ScreenArea& area) {
  // A dpi of zero is treated as 96, which means no scaling and avoids a division by zero.
  const unsigned dpi = area.dpi == 0 ? 96 : area.dpi;
  const int left = scale_down(area.left, dpi);
  const int top = scale_down(area.top, dpi);
  // The origin is kept apart from the size because a screen left of the primary one has negative
  // coordinates: -3840 to 0 at 192 dpi gives left -1920 and width 1920.
  const int width = scale_down(area.right, dpi) - left;
  const int height = scale_down(area.bottom, dpi) - top;

  WindowBounds bounds;
  bounds.width = window_content_width + window_frame_width;
  bounds.height = window_content_height + window_frame_height;
  bounds.x = centred(left, width, bounds.width);
  bounds.y = centred(top, height, bounds.height);
  return bounds;
}

std::vector<std::string> browser_arguments(std::string_view url, std::string_view data_folder,
                                           const WindowBounds& bounds) {
  // Each entry is one complete argument with no quoting added, even when the data folder contains
  // spaces.
  return {
      "--app=" + std::string(url),
      "--user-data-dir=" + std::string(data_folder),
      "--window-size=" + std::to_string(bounds.width) + "," + std::to_string(bounds.height),
      "--window-position=" + std::to_string(bounds.x) + "," + std::to_string(bounds.y),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-features=Translate",
  };
}

}  // namespace qora
