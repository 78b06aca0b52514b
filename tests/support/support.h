// Helpers for tests: scratch folders on a real file system, free loopback
// ports, programs run with a time limit, and the checkout's paths.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"

namespace testsupport {

// A fresh folder under the build tree (a real file system, not tmpfs),
// removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const;
  // Writes a file under the folder (creating parents) and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();
// True when a TCP connection to 127.0.0.1:port is accepted.
bool tcpConnects(int port);

// Runs a program with a time limit, env ("K=V") on top of the test's
// environment; fails the test's expectations nowhere, the caller checks
// status and output.
base::RunResult runWithTimeout(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit, const std::vector<std::string>& env = {});

// HOME and the XDG folders for a child program of a test (a browser, an
// interpreter), created inside folder, so that it writes nothing under the
// user's own home: entries for runWithTimeout's env.
std::vector<std::string> childHomeEnv(const std::string& folder);

// Ends p with SIGKILL and reaps it: clean-up, where it may have ended
// already. A null p is fine.
void killAndReap(const std::shared_ptr<base::Process>& p);

// The source checkout and the build folder (from the test's environment,
// falling back to the compiled-in paths).
std::string sourceDir();
std::string binaryDir();

// While it lives, the process's secure random source fails every request.
class FailingRandomSource {
 public:
  FailingRandomSource();
  ~FailingRandomSource();
  FailingRandomSource(const FailingRandomSource&) = delete;
  FailingRandomSource& operator=(const FailingRandomSource&) = delete;

 private:
  const void* previous_;  // the method in place before
};

// Runs the running test once more in a child of this test program with the
// library traceLibrary preloaded (the download module's sync trace), which
// logs the child's flushes and renames; returns the log's lines. The child
// sees tracedFolder() == folder and does there what the test then looks at.
// The test fails when the child fails.
std::vector<std::string> rerunTraced(const std::string& traceLibrary, const std::string& folder);
// In the child that rerunTraced starts, the folder it was given; "" in the
// test itself.
std::string tracedFolder();
// "" when each pattern in turn matches a line after the one the pattern
// before matched (each "*" stands for any text); else the first one missing and
// the lines, for a test's message.
std::string missingInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& patterns);

// Waits until pred() holds or limit passes; returns pred().
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace testsupport
