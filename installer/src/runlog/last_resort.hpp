#pragma once
// The process's last line of defence against an exception that nothing catches.
#include "runlog/run_log.hpp"

namespace qora {

// While it lives, an exception that nothing catches, on any thread (the main thread, the
// window's server loop or a command's worker), ends the process with exit code 1 (never the C
// runtime's abort code 3, which callers read as "another setup is running"): a "failure" record
// with the message and an "exit" record go into `log`, and unless `silent` the message box shows
// the message first. A second thread that fails meanwhile waits for the first to end the process.
// One per process, made by the process entry; `log` must outlive it. After it has gone, such an
// exception still ends the process with 1, without log or box.
class LastResort {
 public:
  LastResort(RunLog& log, bool silent);
  LastResort(const LastResort&) = delete;
  LastResort& operator=(const LastResort&) = delete;
  ~LastResort();
};

}  // namespace qora
