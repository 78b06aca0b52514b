/*
 * Tests spawning, running, waiting on and signalling child processes, usually once for each way a
 * child starts, and finding foreign processes by argument vector. The poll defined here lets a
 * test inject EINTR on the calling thread so that retry paths can be checked. The helpers sh and
 * procExists build shell commands and check whether a pid still has a /proc entry.
 */
#include "internal/base/process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "tests/support/support.h"

// A signal landing during poll, made to order: while pollInterruptions is
// above 0, poll on this thread fails with EINTR and counts it down.
thread_local int pollInterruptions = 0;
// Defining poll in the test executable interposes it over the C library's; the real one is looked
// up once through RTLD_NEXT and kept in the function-local static.
extern "C" int poll(struct pollfd* fds, nfds_t n, int timeout) {
  using Poll = int (*)(struct pollfd*, nfds_t, int);
  static const Poll real = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
  // The counter is thread_local, so injected interruptions hit only the thread that set them, and
  // each call uses up one.
  if (pollInterruptions > 0) {
    --pollInterruptions;
    errno = EINTR;
    return -1;
  }
  return real(fds, n, timeout);
}

namespace base {
namespace {

using namespace std::chrono_literals;

// The script becomes the single argument after -c, so sh parses it, not Process.
SpawnOptions sh(const std::string& script, bool dieWithParentThread = false) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  o.dieWithParentThread = dieWithParentThread;
  return o;
}

// Both ways a child starts (posix_spawn, and fork and exec for one bound to
// its thread) give it the same setup.
constexpr bool kBothStarts[] = {false, true};

// A zombie still has a /proc entry, so false here means the child was reaped, not just that it
// exited.
bool procExists(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

TEST(Process, RunCapturesCombinedOutputAndStatus) {
  for (bool bound : kBothStarts) {
    SCOPED_TRACE(bound);
    // One line per check: standard output, standard error and the target of descriptor 0.
    // Expecting them in this order on one string shows both streams share one pipe and that input
    // is /dev/null.
    auto r = run(Context::background(), sh("echo out; echo err >&2; readlink /proc/self/fd/0; exit 3", bound));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->output, "out\nerr\n/dev/null\n");
    EXPECT_EQ(r->status.text(), "exit status 3");
    EXPECT_EQ(r->status.error().text(), "exit status 3");
    auto ok = run(Context::background(), sh("true", bound));
    EXPECT_TRUE(ok->status.success());
    EXPECT_FALSE(ok->status.error());
  }
}

// The child of a thread that ends is killed with it, as it is when the
// whole process ends; an ordinary child lives on.
TEST(Process, AChildBoundToItsThreadEndsWithIt) {
  // The spawning thread ends at join(), which should deliver SIGKILL to the bound child only.
  std::shared_ptr<Process> bound, free;
  std::thread([&] {
    auto b = Process::spawn(sh("sleep 600", true));
    auto f = Process::spawn(sh("sleep 600"));
    ASSERT_TRUE(b && f);
    bound = *b;
    free = *f;
  }).join();
  ASSERT_TRUE(bound && free);
  auto st = bound->waitFor(30s);
  ASSERT_TRUE(st) << "the bound child outlived its thread";
  EXPECT_EQ(st->text(), "signal: killed");
  EXPECT_TRUE(free->alive());
  ASSERT_FALSE(free->signal(SIGKILL));
  EXPECT_TRUE(free->waitFor(30s));
}

TEST(Process, ABoundChildThatCannotStartIsAnError) {
  testsupport::TempDir dir;
  // An executable file that is not a valid program makes exec fail with ENOEXEC, which the fork
  // and exec path must carry back to the parent as the spawn error.
  std::string bad = dir.write("bad-program", "\x7f" "ELF not really");
  ASSERT_EQ(::chmod(bad.c_str(), 0755), 0);
  SpawnOptions o;
  o.program = bad;
  o.dieWithParentThread = true;
  auto p = Process::spawn(o);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "fork/exec " + bad + ": exec format error");
  o = sh("true", true);
  // A missing working directory fails the child's chdir before exec, which must also surface as a
  // spawn error.
  o.dir = dir.file("missing");
  auto noDir = Process::spawn(o);
  ASSERT_FALSE(noDir);
  EXPECT_NE(noDir.error().text().find("no such file or directory"), std::string::npos) << noDir.error().text();
}

TEST(Process, AnInterruptedPollIsNoExit) {
  SpawnOptions o;
  o.program = "sleep";
  o.args = {"30"};
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().text();
  // Three injected EINTRs: alive() must retry through each and still report a running child; a
  // counter left at 0 shows it reached poll three times.
  pollInterruptions = 3;
  EXPECT_TRUE((*p)->alive());
  EXPECT_EQ(pollInterruptions, 0) << "alive() did not reach its poll";
  pollInterruptions = 0;
  ASSERT_FALSE((*p)->signal(SIGKILL));
  ASSERT_TRUE((*p)->wait(Context::background()));
  EXPECT_FALSE((*p)->alive());
}

TEST(Process, KilledChildTextAndNoSignalAfterReap) {
  auto p = Process::spawn(sh("sleep 30"));
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->alive());
  EXPECT_FALSE((*p)->signal(SIGKILL));
  auto st = (*p)->wait(Context::background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "signal: killed");
  EXPECT_FALSE((*p)->alive());
  // An Error converts to true when it holds an error, so this expects signal() to refuse once the
  // child is reaped.
  EXPECT_TRUE((*p)->signal(SIGTERM)) << "a reaped child is never signalled";
  EXPECT_FALSE(procExists((*p)->pid())) << "reaped, no zombie";
  // Aggregate order is code, signal, coreDumped.
  EXPECT_EQ(ExitStatus({-1, SIGSEGV, true}).text(), "signal: segmentation fault (core dumped)");
}

TEST(Process, CancelKillsAndReaps) {
  // The 100ms deadline ends long before the 30s sleep; the 10s bound only leaves slack for a slow
  // machine.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 100ms);
  auto start = Clock::now();
  auto r = run(ctx, sh("sleep 30"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, 10s);
  cancel();
}

TEST(Process, DroppedHandleStillReaps) {
  pid_t pid;
  {
    // The handle goes out of scope while the child still runs; the child's /proc entry must still
    // disappear, so something must reap it without a waiter.
    auto p = Process::spawn(sh("sleep 0.1"));
    ASSERT_TRUE(p);
    pid = (*p)->pid();
  }
  EXPECT_TRUE(testsupport::eventually([&] { return !procExists(pid); }));
}

TEST(Process, ChildHoldsNoInheritedDescriptors) {
  for (bool bound : kBothStarts) {
    SCOPED_TRACE(bound);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    // Without close-on-exec this descriptor would pass through exec unless the child closes
    // descriptors from 3 up.
    UniqueFd plain(::socket(AF_INET, SOCK_STREAM, 0));  // deliberately without close-on-exec
    ASSERT_GE(plain.get(), 0);
    auto r = run(Context::background(), sh("ls /proc/self/fd", bound));
    // Closed only after run(), so it is open during the spawn.
    plain.reset();
    ASSERT_TRUE(r);
    // ls itself opens one descriptor for the listing.
    std::vector<std::string> fds;
    std::string cur;
    // ls ends every name with a newline, so no partial entry remains in cur after the loop.
    for (char c : r->output) {
      if (c == '\n') {
        fds.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    // Descriptors 0 to 2 plus the one ls opens, which gets the lowest free number, 3; any
    // inherited descriptor would show as a fifth entry or a number above 3.
    EXPECT_LE(fds.size(), 4u) << r->output;
    for (const auto& fd : fds) EXPECT_LE(std::stoi(fd), 3) << r->output;
  }
}

// The server ignores SIGPIPE and keeps its shutdown signals blocked in its
// threads; a child gets neither: a pipeline of it ends as usual.
TEST(Process, ChildStartsWithDefaultSignalsAndNoneBlocked) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // exec keeps SIG_IGN and the blocked mask, so the child only gets defaults if the start code
  // resets them.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t block, was;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &was), 0);
  for (bool bound : kBothStarts) {
    SCOPED_TRACE(bound);
    auto r = run(Context::background(), sh("grep -E '^Sig(Ign|Blk):' /proc/self/status", bound));
    ASSERT_TRUE(r) << r.error().text();
    // Each line is a hexadecimal mask, bit n-1 for signal n.
    auto mask = [&](const std::string& name) {
      size_t at = r->output.find(name + ":\t");
      // 16 hexadecimal digits are read after "Name:" and a tab (hence the +2); a missing line
      // gives all bits set, so the check fails.
      return at == std::string::npos ? ~0ull : std::stoull(r->output.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    // SIGPIPE is signal 13, so bit 12 of SigIgn.
    EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << r->output;
    EXPECT_EQ(mask("SigBlk"), 0u) << r->output;
  }
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(Process, LookPathAndStartErrors) {
  auto missing = lookPath("no-such-program-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec: \"no-such-program-here\": executable file not found in $PATH");
  SpawnOptions o;
  o.program = "no-such-program-here";
  // spawn rejects an unknown program too, before any child starts.
  EXPECT_FALSE(Process::spawn(o));
  EXPECT_TRUE(lookPath("sh"));
}

TEST(Process, AppendsToLogAndSetsEnvironmentAndDirectory) {
  for (bool bound : kBothStarts) {
    SCOPED_TRACE(bound);
    testsupport::TempDir dir;
    std::string log = dir.write("x.log", "first\n");
    // Prints the variable and the working directory on standard output, then a line on standard
    // error, both into the log.
    SpawnOptions o = sh("echo \"$WINVM_T\" $(pwd); echo e >&2", bound);
    o.output = OutputMode::AppendToFile;
    o.logPath = log;
    o.env = {"WINVM_T=value"};
    o.dir = dir.path();
    auto p = Process::spawn(o);
    ASSERT_TRUE(p);
    auto st = (*p)->wait(Context::background());
    ASSERT_TRUE(st && st->success());
    // The existing line stays first (append, not truncate), then the output line and the error
    // line.
    EXPECT_EQ(*readFile(log), "first\nvalue " + dir.path() + "\ne\n");
  }
}

TEST(Process, WaitForTimesOutThenManyWaitersSeeOneStatus) {
  auto p = Process::spawn(sh("sleep 0.2; exit 7"));
  ASSERT_TRUE(p);
  // 10ms is far shorter than the 0.2s sleep, so the child is still running.
  EXPECT_EQ((*p)->waitFor(10ms), std::nullopt);
  std::vector<std::thread> ts;
  std::atomic<int> sevens{0};
  // Four concurrent waiters: each must get the same exit code 7, although the child is reaped only
  // once.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto st = (*p)->wait(Context::background());
      if (st && st->code == 7) sevens++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(sevens, 4);
}

// A process is found by its argument vector; once it has exited, the handle
// reports it gone and signals nothing, whatever now holds its pid.
TEST(ForeignProcess, FoundByCommandLineSignalledThroughItsPidfd) {
  testsupport::TempDir dir;
  const std::string marker = dir.file("marker");
  // The marker is a path in a fresh temporary directory, so only this test's child matches.
  auto mine = [&](const std::vector<std::string>& argv) {
    return std::find(argv.begin(), argv.end(), marker) != argv.end();
  };
  SpawnOptions o;
  o.program = "sleep";
  // argv0 carries the marker into /proc/<pid>/cmdline; b runs sleep without it and must not be
  // found.
  o.argv0 = marker;
  o.args = {"600"};
  auto a = Process::spawn(o);
  auto b = Process::spawn(sh("exec sleep 601"));
  ASSERT_TRUE(a && b);
  std::vector<std::unique_ptr<ForeignProcess>> found;
  // Retried because the new child may not have reached exec yet when the first listing runs.
  ASSERT_TRUE(testsupport::eventually([&] {
    auto f = findProcesses(mine);
    if (!f || f->empty()) return false;
    found = std::move(*f);
    return true;
  }));
  ASSERT_EQ(found.size(), 1u);
  ForeignProcess& p = *found.front();
  EXPECT_EQ(p.pid(), (*a)->pid());
  EXPECT_EQ(p.argv(), (std::vector<std::string>{marker, "600"}));
  EXPECT_TRUE(p.alive());
  EXPECT_FALSE(p.waitExit(Context::background(), 10ms));

  ASSERT_FALSE(p.signal(SIGTERM));
  EXPECT_TRUE(p.waitExit(Context::background(), 30s));
  // After the reap the pid may be reused; the handle must still see the old process through its
  // pidfd.
  ASSERT_TRUE((*a)->waitFor(30s));  // reaped: the pid is free for reuse
  EXPECT_FALSE(p.alive());
  EXPECT_EQ(p.signal(SIGKILL).text(), "os: process already finished");
  auto again = findProcesses(mine);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // Signalling the found process must not have touched b.
  EXPECT_TRUE((*b)->alive());
  ASSERT_FALSE((*b)->signal(SIGKILL));
}

}  // namespace
}  // namespace base
