#include "runlog/log_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/product.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

system_clock::time_point at(std::chrono::sys_days day, std::chrono::nanoseconds since_midnight) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(day.time_since_epoch() +
                                                                                      since_midnight));
}

// Catches local time instead of UTC, rounding up (999.9 ms must not become the next second),
// unpadded fields and a wrong calendar on a leap day.
TEST(LogRecord, UtcTimestamp) {
  using namespace std::chrono;
  const struct {
    system_clock::time_point time;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {at(2026y / December / 15, 12h + 3min + 4s + 5ms), "2026-12-15T12:03:04.005Z"},
      {at(2024y / February / 29, 23h + 59min + 59s + 999900us), "2024-02-29T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.time), c.text);
}

// Catches a record that spans lines (a line feed in a path or message written raw), an encoder
// that throws on bytes that are not UTF-8, a field that overrides the line's own members, and
// members out of order.
TEST(LogRecord, LineIsOneCompactObject) {
  LogFields fields;
  fields["text"] = "two\nlines \xFF";
  fields["event"] = "forged";
  fields["count"] = 3;
  const std::string line = encode_log_line(system_clock::time_point{} + 1500ms, 42, "failure", fields);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line,
            "{\"time\":\"1970-01-01T00:00:01.500Z\",\"pid\":42,\"event\":\"failure\",\"text\":\"two\\nlines "
            "\xEF\xBF\xBD\",\"count\":3}\n");
}

// Catches options left out of the start record, switches that are not set reported as set, and
// the raw command line altered.
TEST(LogRecord, StartFieldsNameTheOptionsRead) {
  RunOptions options;
  options.silent = options.purge = options.verify = true;
  options.parent_pid = 7u;
  options.installed_dir = "C:\\My  Apps\\QORA";
  options.log_file = "C:\\l.txt";
  const LogFields fields = start_fields("uninstall", "u.exe /S  \"/LOG=C:\\l.txt\"", options);
  EXPECT_EQ(fields.dump(),
            R"({"program":"uninstall","version":")" + std::string(product::version) +
                R"(","commandLine":"u.exe /S  \"/LOG=C:\\l.txt\"",)"
            R"("options":{"silent":true,"purge":true,"verify":true,"installedDir":"C:\\My  Apps\\QORA","parent":7,)"
            R"("log":"C:\\l.txt"}})");
}

// Records in order, with the times that the seam clock gives.
struct Recorded {
  std::vector<std::string> lines;
  LogWrite writer() {
    return [this](std::string_view event, LogFields fields) {
      lines.push_back(std::string(event) + " " + fields.dump());
    };
  }
};

// Catches a stage left without its duration (the last one above all, which no next stage ends),
// durations measured from the wrong stage, files reports taken for stages, a files count that
// counts reports instead of files, events not passed on, and a second finish writing again.
TEST(StageLog, StagesWithDurationsAndTheFilesSummary) {
  Recorded recorded;
  std::chrono::steady_clock::time_point now{};
  StageLog stages(recorded.writer(), [&] { return now; });
  std::vector<ProgressEvent> passed;
  const ProgressSink sink = stages.wrap([&](ProgressEvent e) { passed.push_back(std::move(e)); });

  const std::vector<ProgressEvent> events = {
      StageEvent{SetupStage::Preparing}, StageEvent{SetupStage::Copying}, FilesEvent{10, 30, "a.exe"},
      FilesEvent{20, 30, "a.exe"},       FilesEvent{25, 30, "b/c.txt"},   FilesEvent{30, 30, ""},
      StageEvent{SetupStage::Finishing}};
  const std::chrono::milliseconds steps[] = {0ms, 5ms, 1ms, 1ms, 1ms, 1ms, 1200ms};
  for (std::size_t i = 0; i < events.size(); ++i) {
    now += steps[i];
    sink(events[i]);
  }
  now += 3ms;
  stages.finish();
  stages.finish();

  EXPECT_EQ(recorded.lines, (std::vector<std::string>{
                                R"(stage {"stage":"preparing"})",
                                R"(stageEnd {"stage":"preparing","durationMs":5})",
                                R"(stage {"stage":"copying"})",
                                R"(stageEnd {"stage":"copying","durationMs":1204})",
                                R"(stage {"stage":"finishing"})",
                                R"(stageEnd {"stage":"finishing","durationMs":3})",
                            }));
  EXPECT_EQ(passed, events);
  ASSERT_TRUE(stages.last_files());
  EXPECT_EQ(*stages.last_files(), (FilesEvent{30, 30, ""}));
  EXPECT_EQ(stages.distinct_files(), 2u);
}

}  // namespace
}  // namespace qora
