#include "ui/window_host.hpp"

#include <chrono>
#include <cstdint>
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

// How long a started browser (or whatever reads the URL file) may take to show the page before the
// run counts as having no window.
constexpr auto page_deadline = 60s;
// How long the default browser may take: past it, the machine counts as having no browser at all.
constexpr auto tab_page_deadline = 20s;
// How long the page may still come after the started browser has ended without showing it: some
// browsers hand the address to a process of their own and exit.
constexpr auto handed_over_grace = 5s;
// How long a browser may take to end by itself once its page has closed its window.
constexpr auto browser_close_grace = 5s;

std::function<void(PageServer&)>& extra_window_commands() {
  static std::function<void(PageServer&)> add;
  return add;
}

std::string window_failure(const std::string& reason) { return "Setup could not open its window: " + reason; }

WindowKind window_kind(BrowserRoad road) {
  switch (road) {
    case BrowserRoad::AppWindow:
      return WindowKind::AppWindow;
    case BrowserRoad::DefaultBrowser:
      return WindowKind::Tab;
    case BrowserRoad::UrlFile:
      break;
  }
  return WindowKind::Page;
}

// One window run: the page server, the browser that shows its page, and what the page's going
// means. Everything here runs on the main thread, which runs the server's loop; the waits on the
// browser's process run on the system's pool and only post their outcome to the loop.
class WindowRun {
 public:
  WindowRun(Context& context, PageServer& server, WidePath data_folder)
      : context_(context), server_(server), data_folder_(std::move(data_folder)) {}
  WindowRun(const WindowRun&) = delete;
  WindowRun& operator=(const WindowRun&) = delete;

  // Opens the first window.
  std::expected<void, BrowserFailure> open() {
    auto window = open_browser_window(server_.new_page_address(), data_folder_);
    if (!window) return std::unexpected(std::move(window.error()));
    show(std::move(*window));
    if (browser_.road() == BrowserRoad::DefaultBrowser) {
      server_.await_page(tab_page_deadline, [this] {
        fail({"the default browser did not show the setup page within " + std::to_string(tab_page_deadline.count()) +
                  " seconds.",
              true});
      });
    } else {
      server_.await_page(page_deadline, [this] {
        fail({"the browser did not show the setup page within " + std::to_string(page_deadline.count()) +
                  " seconds.",
              false});
      });
    }
    // A browser that ends before its page has come fails the run at once, not at the deadline.
    watch_browser(0ms, [this](bool) {
      if (!first_window_ || server_.has_page()) return;
      server_.await_page(handed_over_grace, [this] {
        if (first_window_) fail({"the browser ended before it showed the setup page.", false});
      });
    });
    return {};
  }

  // The page has gone for good (its window or tab was closed). Without a run in progress that
  // ends the window run. During a run the run goes on and the window opens again on it (a new
  // address), once the old browser has let go of the data folder that both would use; the new
  // page re-attaches to the run. A window that cannot open again, or whose page does not come, is
  // tried again after the deadline; a run that ends meanwhile ends the program at once.
  void page_gone() {
    first_window_ = false;
    if (!context_.busy) {
      server_.exit(0);
      return;
    }
    reopening_ = true;
    // Whatever deadline was set before stands for a window that is no longer awaited.
    server_.await_page(page_deadline, [this] { page_gone(); });
    after_browser_ended([this] {
      if (!context_.busy) {
        server_.exit(0);
        return;
      }
      if (auto window = open_browser_window(server_.new_page_address(), data_folder_)) show(std::move(*window));
      server_.await_page(page_deadline, [this] { page_gone(); });
    });
  }

  // A browser start's address has opened the page: its code is used up, and an address file has
  // done its work.
  void address_used() { browser_.page_opened(); }

  // A run has ended (loop thread). When its window had gone and none has come back, nothing else
  // can end the program.
  void run_ended() {
    if (reopening_ && !server_.has_page() && !context_.busy) server_.exit(0);
  }

  // After the loop: the page has been asked to close its window; the browser gets a moment to end
  // by itself and is then ended with everything it started, so that nothing holds the data folder.
  // A tab of the user's own browser is left alone.
  void close_browser() {
    watch_ = ExitWatch();
    browser_.close(browser_close_grace);
  }

  const std::optional<BrowserFailure>& failure() const { return failure_; }

 private:
  void show(BrowserWindow window) {
    ++generation_;
    watch_ = ExitWatch();
    browser_ = std::move(window);
    server_.set_window_kind(window_kind(browser_.road()));
  }

  void fail(BrowserFailure failure) {
    if (!failure_) failure_ = std::move(failure);
    server_.exit(1);
  }

  // Runs `then(ended)` on the loop once the current browser's process has ended (or `timeout`, 0
  // for none, has passed), unless another browser has been shown meanwhile. Replaces the watch
  // before it. False without a process of ours, or when the system cannot watch it.
  bool watch_browser(std::chrono::milliseconds timeout, std::function<void(bool)> then) {
    watch_ = ExitWatch();
    if (!browser_.has_process()) return false;
    const std::uint64_t generation = generation_;
    auto watch = ExitWatch::start(browser_.process(), timeout == 0ms ? std::chrono::milliseconds(INFINITE) : timeout,
                                  [this, generation, then = std::move(then)](bool ended) {
                                    server_.post([this, generation, then, ended] {
                                      if (generation == generation_) then(ended);
                                    });
                                  });
    if (!watch) return false;
    watch_ = std::move(*watch);
    return true;
  }

  // Runs `next` on the loop once the current browser and what it started are gone: it gets the
  // grace to end by itself, then it is ended. Never blocks the loop while the system can watch.
  void after_browser_ended(std::function<void()> next) {
    if (!browser_.running()) {
      browser_.terminate();  // what it started, if anything still runs
      next();
      return;
    }
    const bool watching = watch_browser(browser_close_grace, [this, next](bool) {
      browser_.terminate();
      // Terminating only starts the end; the process lets go of its files once it has gone.
      if (!watch_browser(browser_close_grace, [next](bool) { next(); })) next();
    });
    if (!watching) {
      browser_.end();
      next();
    }
  }

  Context& context_;
  PageServer& server_;
  WidePath data_folder_;
  BrowserWindow browser_;
  ExitWatch watch_;
  std::uint64_t generation_ = 0;  // one more for each browser shown
  bool first_window_ = true;      // no page has gone yet: the first window is still awaited
  bool reopening_ = false;        // the page went during a run and the window was opened again
  std::optional<BrowserFailure> failure_;
};

std::string window_title(const SetupTarget& target) {
  if (std::holds_alternative<UninstallTarget>(target)) return "Uninstall " + std::string(product::short_name);
  return std::string(product::short_name) + " Setup";
}

}  // namespace

void set_extra_window_commands(std::function<void(PageServer&)> add) { extra_window_commands() = std::move(add); }

WindowOutcome run_setup_window(const SetupTarget& target, const RunOptions& options, RunLog& log,
                               std::optional<std::uint32_t> spared_process_id, NoWindow no_window) {
  UninstallOutcome cleanup;
  const WidePath data_folder =
      temporary_folder() / path_from_utf8(std::string(product::short_name) + "-setup-" + new_random_id());
  cleanup.leftover_paths.push_back(data_folder);
  Context context(target, options, std::move(cleanup), spared_process_id);

  // Without any browser the caller may have a road of its own: then it is told, and no box shows.
  auto fail = [&context, &log, no_window](const BrowserFailure& failure) {
    if (failure.no_browser && no_window == NoWindow::Report) {
      LogFields fields;
      fields["text"] = window_failure(failure.reason);
      log.write("noWindow", std::move(fields));
      return WindowOutcome{1, context.take_cleanup(), true};
    }
    log.failure(window_failure(failure.reason));
    show_message(window_failure(failure.reason), true);
    return WindowOutcome{1, context.take_cleanup()};
  };

  PageServerOptions server_options;
  server_options.pages = setup_pages();
  server_options.title = window_title(target);
  server_options.random = random_bytes;
  auto started = PageServer::start(std::move(server_options));
  if (!started) return fail({started.error(), false});
  PageServer& server = **started;
  add_setup_commands(server, context, log);
  if (extra_window_commands()) extra_window_commands()(server);

  WindowRun window(context, server, data_folder);
  server.on_page_gone([&window] { window.page_gone(); });
  server.on_address_used([&window] { window.address_used(); });
  context.set_run_ended([&server, &window] { server.post([&window] { window.run_ended(); }); });
  if (auto opened = window.open(); !opened) return fail(opened.error());

  const int loop_code = server.run();
  window.close_browser();
  // A run that ends from now on has no loop to tell.
  context.set_run_ended(nullptr);
  // Pool commands still running (an install or uninstall among them) finish before the context
  // they use goes, and before the after-exit lists are taken.
  started->reset();
  if (window.failure() && loop_code != 0) return fail(*window.failure());
  // Whoever starts a window run reads its exit code: a window that closes after a failed run, or
  // a passive one that closes without a successful run, must not report success.
  const WindowExit exit = window_exit(loop_code, options.passive, context.last_run,
                                      std::holds_alternative<UninstallTarget>(target));
  if (exit.reason) log.failure(*exit.reason);
  return WindowOutcome{exit.code, context.take_cleanup()};
}

}  // namespace qora
