#include "ui/window_host.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "browser/browser_window.hpp"
#include "common/product.hpp"
#include "common/system.hpp"
#include "common/win_text.hpp"
#include "ui/context.hpp"
#include "ui/setup_commands.hpp"
#include "webview/page_server.hpp"
#include "webview/page_set.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;

// How long a started browser may take to show the page before the run counts as having no window.
constexpr auto page_deadline = 60s;
// How long a browser may take to end by itself once its page has closed its window.
constexpr auto browser_close_grace = 5s;

std::function<void(PageServer&)>& extra_window_commands() {
  static std::function<void(PageServer&)> add;
  return add;
}

std::string window_failure(const std::string& reason) { return "Setup could not open its window: " + reason; }

// One window run: the page server, the browser that shows its page, and what the page's going
// means. Everything here runs on the main thread, which runs the server's loop.
class WindowRun {
 public:
  WindowRun(Context& context, PageServer& server, std::filesystem::path data_folder)
      : context_(context), server_(server), data_folder_(std::move(data_folder)) {}

  // Opens the first window. The error is the sentence after "Setup could not open its window: ".
  Result<void> open() {
    auto window = open_browser_window(server_.new_page_address(), data_folder_);
    if (!window) return std::unexpected(std::move(window.error()));
    browser_ = std::move(*window);
    server_.set_window_kind(browser_.has_process() ? WindowKind::AppWindow : WindowKind::Page);
    server_.await_page(page_deadline, [this] {
      failure_ = window_failure("the browser did not show the setup page within " +
                                std::to_string(page_deadline.count()) + " seconds.");
      server_.exit(1);
    });
    return {};
  }

  // The page has gone for good (its window was closed). Without a run in progress that ends the
  // window run. During a run the run goes on and the window opens again on it, once the old browser
  // has let go of the data folder that both would use; the new page re-attaches to the run. A
  // window that cannot open again, or whose page does not come, is tried again after the deadline,
  // so that a run that has ended meanwhile still ends the program.
  void page_gone() {
    if (!context_.busy) {
      server_.exit(0);
      return;
    }
    browser_.close(browser_close_grace);
    if (auto window = open_browser_window(server_.new_page_address(), data_folder_)) browser_ = std::move(*window);
    server_.await_page(page_deadline, [this] { page_gone(); });
  }

  // After the loop: the page has been asked to close its window; the browser gets a moment to end
  // by itself and is then ended, so that it no longer holds the data folder.
  void close_browser() { browser_.close(browser_close_grace); }

  const std::optional<std::string>& failure() const { return failure_; }

 private:
  Context& context_;
  PageServer& server_;
  std::filesystem::path data_folder_;
  BrowserWindow browser_;
  std::optional<std::string> failure_;
};

}  // namespace

void set_extra_window_commands(std::function<void(PageServer&)> add) { extra_window_commands() = std::move(add); }

WindowOutcome run_setup_window(const SetupTarget& target, const RunOptions& options, RunLog& log,
                               std::optional<std::uint32_t> spared_process_id) {
  UninstallOutcome cleanup;
  const std::filesystem::path data_folder =
      temporary_folder() / path_from_utf8(std::string(product::short_name) + "-setup-" + new_random_id());
  cleanup.leftover_paths.push_back(data_folder);
  Context context(target, options, std::move(cleanup), spared_process_id);

  auto fail = [&context, &log](const std::string& reason) {
    log.failure(window_failure(reason));
    show_message(window_failure(reason), true);
    return WindowOutcome{1, context.take_cleanup()};
  };

  PageServerOptions server_options;
  server_options.pages = setup_pages();
  auto started = PageServer::start(std::move(server_options));
  if (!started) return fail(started.error());
  PageServer& server = **started;
  add_setup_commands(server, context, log);
  if (extra_window_commands()) extra_window_commands()(server);

  WindowRun window(context, server, data_folder);
  server.on_page_gone([&window] { window.page_gone(); });
  if (auto opened = window.open(); !opened) return fail(opened.error());

  int exit_code = server.run();
  window.close_browser();
  // Pool commands still running (an install or uninstall among them) finish before the context
  // they use goes, and before the after-exit lists are taken.
  started->reset();
  if (window.failure()) {
    log.failure(*window.failure());
    show_message(*window.failure(), true);
  }
  // Whoever starts a passive run reads its exit code; a window that closes after a failed run
  // must not report success.
  if (exit_code == 0 && options.passive && context.last_run_failed) exit_code = 1;
  return WindowOutcome{exit_code, context.take_cleanup()};
}

}  // namespace qora
