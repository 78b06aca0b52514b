// Child processes: posix_spawn with an argument vector (never a shell; fork
// and exec for a child that must end with its parent thread),
// liveness and signals through a pidfd (never a bare pid that may have been
// reused), reaping with waitid(P_PIDFD) only. In the child: standard input
// from /dev/null, an empty signal mask and default dispositions, and every
// descriptor from 3 up closed (sockets opened without O_CLOEXEC do not leak).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/fd.h"

namespace base {

struct ExitStatus {
  int code = -1;    // exit code when the child exited, -1 when a signal ended it
  int signal = 0;   // the signal that ended it, 0 when it exited
  bool coreDumped = false;

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string text() const;
  // The empty error on success, otherwise an error with text().
  Error error() const;
};

enum class OutputMode {
  Discard,       // standard output and error to /dev/null
  Capture,       // both on one pipe, read into memory (see Process::output)
  AppendToFile,  // both appended to logPath (created with mode 0644)
  Inherit,       // the parent's standard output and error
};

struct SpawnOptions {
  std::string program;            // looked up in PATH when it has no "/"
  std::vector<std::string> args;  // the arguments after argv[0]
  std::string argv0;              // argv[0]; the program when empty
  std::string dir;                // working directory; the parent's when empty
  std::vector<std::string> env;   // "K=V" entries set on top of the parent's environment
  OutputMode output = OutputMode::Discard;
  std::string logPath;            // for AppendToFile
  bool newProcessGroup = false;   // child leads its own process group
  // The child gets SIGKILL when the thread that spawned it ends, so also
  // when this process ends, however it ends (PR_SET_PDEATHSIG, kept across
  // exec). Spawn it from a thread that outlives the child: run() waits on
  // the calling thread. posix_spawn has no hook for this, so such a child
  // starts through fork and exec, with the same setup.
  bool dieWithParentThread = false;
};

// Finds an executable: a name with "/" is checked as it is; otherwise PATH
// is searched. Error: exec: "name": executable file not found in $PATH.
Result<std::string> lookPath(const std::string& name);

class Process {
 public:
  // Starts the program. Errors name the program ("fork/exec <path>: <errno text>").
  static Result<std::shared_ptr<Process>> spawn(const SpawnOptions& opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The argument vector as started, argv[0] first.
  const std::vector<std::string>& argv() const { return argv_; }

  // Sends sig through the pidfd. Fails once the child has been reaped.
  Error signal(int sig);
  // Signals the child's process group (spawned with newProcessGroup).
  Error signalGroup(int sig);
  // True while the child has not exited.
  bool alive();

  // Waits for the exit and reaps the child. Any number of threads may wait;
  // each gets the same status. Returns ctx.err() when ctx ends first (the
  // child keeps running).
  Result<ExitStatus> wait(const Context& ctx);
  // Waits at most d; nullopt when it is still running.
  std::optional<ExitStatus> waitFor(Duration d);
  // The status once reaped.
  std::optional<ExitStatus> exitStatus() const;

  // Capture mode: everything the child wrote, once it has exited and the
  // pipe is drained (waits for that).
  std::string output();

  struct Impl;

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::vector<std::string> argv_;
  std::shared_ptr<Impl> impl_;
};

// A process this program did not start, found by its argument vector and
// held through a pidfd: signals and the exit wait reach that process only,
// never one that took its pid after it ended.
class ForeignProcess {
 public:
  ForeignProcess(const ForeignProcess&) = delete;
  ForeignProcess& operator=(const ForeignProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The argument vector as read when it was found, argv[0] first.
  const std::vector<std::string>& argv() const { return argv_; }
  // Sends sig through the pidfd. Fails once the process has exited.
  Error signal(int sig);
  // True while the process has not exited.
  bool alive();
  // True once the process has exited; waits at most d, less when ctx ends.
  bool waitExit(const Context& ctx, Duration d);

 private:
  friend Result<std::vector<std::unique_ptr<ForeignProcess>>> findProcesses(
      const std::function<bool(const std::vector<std::string>&)>& matches);
  ForeignProcess() = default;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::vector<std::string> argv_;
};

// Every other process whose argument vector (/proc/<pid>/cmdline) matches.
// The pidfd is opened after a first match and the vector read and matched
// again with it held, so a process that ended, or whose pid went to another
// program meanwhile, is left out. Fails only when /proc cannot be listed.
Result<std::vector<std::unique_ptr<ForeignProcess>>> findProcesses(
    const std::function<bool(const std::vector<std::string>&)>& matches);

struct RunResult {
  ExitStatus status;
  std::string output;  // standard output and error together
};

// Runs the program to its end with combined output captured. When ctx ends
// first the child is killed (SIGKILL), reaped, and ctx.err() is returned.
// A child that exits non-zero is not an error here: look at status.
Result<RunResult> run(const Context& ctx, SpawnOptions opts);

}  // namespace base
