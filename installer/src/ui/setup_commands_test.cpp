#include "ui/setup_commands.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "common/system.hpp"
#include "common/win_text.hpp"
#include "install/scratch_folder.hpp"
#include "install/test_payloads.hpp"
#include "processes/running_copies.hpp"
#include "processes/standin_process.hpp"
#include "registry/registry.hpp"
#include "registry/registry_names.hpp"
#include "registry/scratch_registry_root.hpp"
#include "shortcuts/scratch_known_folders.hpp"
#include "webview/page_client.hpp"
#include "webview/page_server.hpp"

namespace qora {
namespace {

namespace fs = std::filesystem;
using namespace qora::testing;
using json = nlohmann::json;

const auto* const known_folders = ::testing::AddGlobalTestEnvironment(new ScratchKnownFolders);

// Both executables are the stand-in application, so that installed copies can really run.
const Files& payload_files() {
  static const Files files = [] {
    const std::string standin = read_file(standin_app());
    return Files{{"QORA.exe", standin}, {"uninstall.exe", standin}, {"themes/dark.css", content("css", 5000)}};
  }();
  return files;
}

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> blob = pack(payload_files());
  return blob;
}

// What a run sent, in order: stage names, and "files" events as "done/total file".
struct Events {
  std::vector<std::string> stages;
  std::vector<std::string> all;
  int opened = 0;

  OpenProgress open() {
    return [this]() -> ProgressSink {
      ++opened;
      return [this](ProgressEvent event) {
        if (const auto* stage = std::get_if<StageEvent>(&event)) {
          stages.emplace_back(setup_stage_name(stage->stage));
          all.emplace_back(setup_stage_name(stage->stage));
        } else {
          const auto& files = std::get<FilesEvent>(event);
          all.push_back("files " + std::to_string(files.done) + "/" + std::to_string(files.total) + " " + files.file);
        }
      };
    };
  }
};

// A reply as one readable text: the JSON, or "error: " and the failure text.
std::string reply_text(const CommandReply& reply) { return reply ? *reply : "error: " + reply.error(); }

std::optional<std::uint32_t> start_minimized_value() {
  auto key = open_user_key(registry_names::product_key(), KEY_READ);
  if (!key) return std::nullopt;
  auto value = read_dword_value(key->get(), registry_names::start_minimized);
  if (!value) return std::nullopt;
  return *value;
}

class SetupCommandsTest : public ::testing::Test {
 protected:
  fs::path dir() const { return scratch_.path() / L"Apps" / L"QORA"; }
  RunOptions install_options() const {
    RunOptions options;
    options.dir_override = path_to_utf8(dir());
    return options;
  }
  Context install_context() const { return {InstallTarget{payload()}, install_options()}; }
  Result<std::string> install(Context& context, Shortcuts request = {}, Events* events = nullptr) {
    Events ignored;
    return setup_install(context, request, (events ? events : &ignored)->open());
  }

  ScratchFolder scratch_;
  ScratchRegistryRoot registry_;
};

// Catches a reply without the folder or with other members, events missing or out of order
// (closingApp must come first, from the command), a "StartMinimized" that ignores the request or
// is not 1 when the page left it out, a last install not remembered, and `busy` left set.
TEST_F(SetupCommandsTest, InstallRepliesWithItsFolderAfterEveryStage) {
  Context context = install_context();
  Events events;
  auto reply = install(context, Shortcuts{true, false, false}, &events);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(json::parse(*reply), (json{{"dir", path_to_utf8(dir())}, {"warnings", json::array()}}));
  EXPECT_EQ(*reply, R"({"dir":)" + json(path_to_utf8(dir())).dump() + R"(,"warnings":[]})");
  EXPECT_EQ(events.opened, 1);
  EXPECT_EQ(events.stages,
            (std::vector<std::string>{"closingApp", "preparing", "copying", "registering", "shortcuts", "finishing"}));
  // File progress lies between copying and registering and closes with total of total, no name.
  const auto copying = std::ranges::find(events.all, "copying");
  const auto registering = std::ranges::find(events.all, "registering");
  ASSERT_TRUE(copying < registering - 1);
  for (auto e = copying + 1; e < registering; ++e) EXPECT_TRUE(e->starts_with("files ")) << *e;
  const std::uint64_t total = payload_files()[0].second.size() * 2 + 5000;
  EXPECT_EQ(*(registering - 1), "files " + std::to_string(total) + "/" + std::to_string(total) + " ");

  EXPECT_EQ(folder_files(dir()).at("themes\\dark.css"), payload_files()[2].second);
  EXPECT_EQ(start_minimized_value(), 1u);
  EXPECT_EQ(context.last_install(), dir() / L"QORA.exe");
  EXPECT_FALSE(context.busy);

  ASSERT_TRUE(install(context, Shortcuts{false, false, false, false}).has_value());
  EXPECT_EQ(start_minimized_value(), 0u);
}

// Catches a refusal that takes or clears the busy guard (the mode is checked first), a second run
// let in while one is busy, and a refused run that declares itself to the page (opens its progress)
// or touches the folder.
TEST_F(SetupCommandsTest, WrongModeAndBusyAreRefusedBeforeAnythingHappens) {
  enum class Mode { Install, Uninstall };
  struct Case {
    Mode mode;
    bool command_is_install;
    bool busy;
    std::string_view expected;
  } cases[] = {
      {Mode::Uninstall, true, false, "This is the uninstaller."},
      {Mode::Uninstall, true, true, "This is the uninstaller."},
      {Mode::Install, false, false, "This is the installer."},
      {Mode::Install, false, true, "This is the installer."},
      {Mode::Install, true, true, "Setup is already working."},
      {Mode::Uninstall, false, true, "Setup is already working."},
  };
  for (const Case& c : cases) {
    const SetupTarget target = c.mode == Mode::Install ? SetupTarget{InstallTarget{payload()}} : UninstallTarget{dir()};
    Context context(target, install_options());
    context.busy = c.busy;
    Events events;
    auto reply = c.command_is_install ? setup_install(context, Shortcuts{}, events.open())
                                      : setup_uninstall(context, UninstallRequest{}, events.open());
    ASSERT_FALSE(reply.has_value()) << c.expected;
    EXPECT_EQ(reply.error(), c.expected);
    EXPECT_EQ(context.busy, c.busy) << c.expected;
    EXPECT_EQ(events.opened, 0) << c.expected;
    EXPECT_FALSE(fs::exists(dir())) << c.expected;
  }
}

// Catches `busy` left set after a failed or abnormally ended run (no second run could start),
// programs closed in a folder that holds no installation of ours (there they are someone else's),
// and a failed run that a passive window would report as success.
TEST_F(SetupCommandsTest, FailedRunsReleaseTheGuard) {
  StandIn other(dir() / L"helper.exe", L"--no-window");
  ASSERT_TRUE(other.running());
  Context context = install_context();
  auto refused = install(context);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "QORA is still running. Close it and try again.");
  EXPECT_TRUE(other.running());
  EXPECT_FALSE(context.busy);
  EXPECT_EQ(context.last_run, RunResult::Failed);
  EXPECT_EQ(context.last_install(), std::nullopt);

  const OpenProgress throwing = [] { return [](ProgressEvent) { throw std::runtime_error("page bridge broke"); }; };
  EXPECT_THROW((void)setup_install(context, Shortcuts{}, throwing), std::runtime_error);
  EXPECT_FALSE(context.busy);

  other.end(0);
  auto reply = install(context);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(context.last_run, RunResult::Succeeded);
  EXPECT_THROW((void)setup_install(context, Shortcuts{}, throwing), std::runtime_error);
  EXPECT_EQ(context.last_run, RunResult::Failed);
}

// Catches an install over a running application that does not close it first (the run would
// refuse), and the grace or the close applied to the wrong folder.
TEST_F(SetupCommandsTest, InstallClosesTheInstalledApplication) {
  Context context = install_context();
  ASSERT_TRUE(install(context).has_value());
  StandIn app(dir() / L"QORA.exe", L"");
  ASSERT_TRUE(app.running());
  auto reply = install(context);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_FALSE(app.running());
}

// Catches the uninstall replacing the after-exit lists instead of appending, its lists lost, and
// the waiting installed uninstaller closed with the application (or listed as running).
TEST_F(SetupCommandsTest, UninstallAppendsItsLeftoversAndSparesTheWaitingUninstaller) {
  {
    Context installer = install_context();
    ASSERT_TRUE(install(installer).has_value());
  }
  StandIn app(dir() / L"QORA.exe", L"");
  // It waits for the report and so outlives the quit event sent to the application.
  StandIn waiting(dir() / L"uninstall.exe", L"--ignore-quit");
  ASSERT_TRUE(app.running() && waiting.running());

  const fs::path seed = scratch_.path() / L"data-folder";
  Context context(UninstallTarget{dir()}, RunOptions{}, UninstallOutcome{{seed}, {}, {}}, waiting.id());
  EXPECT_EQ(reply_text(setup_running(context, path_to_utf8(dir()))), R"(["QORA.exe"])");

  UninstallSeams seams;
  seams.data_folder_bases = [this] {
    return DataFolderBases{scratch_.path() / L"Roaming", scratch_.path() / L"Local", scratch_.path() / L"Temp"};
  };
  seams.running_executable = [] { return fs::path(); };
  Events events;
  auto reply = setup_uninstall(context, UninstallRequest{false}, events.open(), seams);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, "null");
  EXPECT_EQ(events.stages,
            (std::vector<std::string>{"closingApp", "preparing", "shortcuts", "removingFiles", "registering", "finishing"}));
  EXPECT_FALSE(app.running());
  EXPECT_TRUE(waiting.running());
  EXPECT_FALSE(context.busy);

  const UninstallOutcome cleanup = context.take_cleanup();
  EXPECT_EQ(cleanup.leftover_paths, (std::vector<WidePath>{seed, dir() / L"uninstall.exe"}));
  ASSERT_FALSE(cleanup.folders_to_prune.empty());
  EXPECT_EQ(cleanup.folders_to_prune.front(), dir());
  EXPECT_EQ(cleanup.install_folder, dir());
}

// Catches names listed twice, unsorted or with their folder, a spared process listed, a folder
// without programs answered with anything but an empty list, and programs listed in a folder that
// holds no installation (no run closes them there, so "Close it and continue" could only fail).
TEST_F(SetupCommandsTest, RunningListsEachProgramOnce) {
  StandIn tool(dir() / L"tools" / L"tool.exe", L"--no-window");
  StandIn first(dir() / L"QORA.exe", L"--no-window");
  StandIn second(dir() / L"QORA.exe", L"--no-window");
  StandIn spared(dir() / L"uninstall.exe", L"--no-window");
  const fs::path foreign = scratch_.path() / L"Work";
  StandIn helper(foreign / L"tools" / L"helper.exe", L"--no-window");
  const Context context(InstallTarget{payload()}, RunOptions{}, {}, spared.id());
  EXPECT_EQ(reply_text(setup_running(context, path_to_utf8(dir()))), R"(["QORA.exe","tool.exe"])");
  EXPECT_EQ(reply_text(setup_running(context, " " + path_to_utf8(dir()) + "\t")), R"(["QORA.exe","tool.exe"])");
  fs::create_directories(scratch_.path() / L"Empty");
  EXPECT_EQ(reply_text(setup_running(context, path_to_utf8(scratch_.path() / L"Empty"))), "[]");
  ASSERT_TRUE(helper.running());
  EXPECT_EQ(reply_text(setup_running(context, path_to_utf8(foreign))), "[]");
}

// Catches white space around the folder text counted as part of it (also beyond ASCII), and a
// refused folder answered with anything but the rule's own message.
TEST_F(SetupCommandsTest, CheckFolderTrimsAndPassesTheRuleOn) {
  const std::string folder = path_to_utf8(dir());
  struct Case {
    std::string dir;
    std::string_view expected;
  } cases[] = {
      {folder, "null"},
      {"  " + folder + "\t", "null"},
      {"\u3000" + folder + "\u00a0", "null"},
      {" C:\\ ", "error: Choose a full folder path, not a drive root."},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_text(setup_check_folder(c.dir)), c.expected) << c.dir;
}

// Catches a launch without an install that starts something, a start failure without the fixed
// prefix and the system's reason, and a reply sent before the application's window is there.
TEST_F(SetupCommandsTest, LaunchStartsTheLastInstallAndWaitsForItsWindow) {
  for (const SetupTarget& target : {SetupTarget{InstallTarget{payload()}}, SetupTarget{UninstallTarget{dir()}}}) {
    const Context context(target, RunOptions{});
    EXPECT_EQ(reply_text(setup_launch(context)), "error: Nothing was installed yet.");
  }

  Context context(InstallTarget{payload()}, RunOptions{});
  context.set_last_install(scratch_.path() / L"gone" / L"QORA.exe");
  auto missing = setup_launch(context);
  ASSERT_FALSE(missing.has_value());
  const std::string prefix = "The app could not be started: ";
  EXPECT_TRUE(missing.error().starts_with(prefix) && missing.error().size() > prefix.size()) << missing.error();

  const fs::path app = scratch_.path() / L"Launch" / L"QORA.exe";
  write_file(app, read_file(standin_app()));
  context.set_last_install(app);
  EXPECT_EQ(reply_text(setup_launch(context)), "null");
  const auto started = find_running_copies(app.parent_path());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(has_visible_window(started[0].process_id));
  EXPECT_TRUE(close_running_copies(app.parent_path(), std::chrono::seconds(0)).has_value());
}

}  // namespace
}  // namespace qora

namespace qora {
namespace {

// Catches an exit request that ends the window while a run is busy (the process would end in the
// middle of placing files), or one that does not end it once the run is over.
TEST(SetupExitCommand, IsIgnoredWhileBusyAndEndsTheLoopAfterwards) {
  Context context{InstallTarget{}, RunOptions{}};
  PageServerOptions options;
  options.pages = setup_pages();
  options.random = random_bytes;
  auto started = PageServer::start(std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error();
  PageServer& server = **started;
  add_setup_commands(server, context);
  // A plain thread and atomics: futures would pull in type information that this build cannot link.
  std::atomic<int> exit_code{-1};
  std::thread loop([&server, &exit_code] { exit_code = server.run(); });
  // Ends the loop (a no-op once it has ended) and joins it, also when an assertion returns early.
  struct Join {
    PageServer& server;
    std::thread& loop;
    ~Join() {
      server.exit(1);
      loop.join();
    }
  } join{server, loop};
  const auto loop_ended = [&exit_code](std::chrono::milliseconds limit) {
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(20)) {
      if (exit_code != -1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code != -1;
  };

  const std::string url = server.page_url();
  const auto token_start = url.find('/', std::string("http://").size());
  const std::string bridge = url.substr(token_start, url.rfind('/') - token_start) + "/bridge";
  const testing::OpenedPage opened = testing::open_page(server.new_page_address());
  testing::PageClient page;
  ASSERT_FALSE(page.connect(server.port(), bridge, "http://127.0.0.1:" + std::to_string(server.port()), {}, opened.cookie));

  context.busy = true;
  page.request(1, "setup_exit");
  const nlohmann::json refused = page.next_frame();
  EXPECT_EQ(refused, nlohmann::json::parse(R"({"id":1,"ok":true,"value":null})"));
  EXPECT_FALSE(loop_ended(std::chrono::milliseconds(1500))) << "the loop ended while busy";

  context.busy = false;
  page.request(2, "setup_exit");
  EXPECT_EQ(page.next_frame(), nlohmann::json::parse(R"({"id":2,"ok":true,"value":null})"));
  EXPECT_EQ(page.next_frame(), nlohmann::json::parse(R"({"notice":"close"})"));
  page.close();
  EXPECT_TRUE(loop_ended(std::chrono::seconds(10)));
  EXPECT_EQ(exit_code, 0);
}

}  // namespace
}  // namespace qora
