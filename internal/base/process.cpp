/*
 * Starts and watches child processes, and finds other processes in /proc, holding each one through
 * a pidfd so a handle never acts on a reused pid. Process::spawn resolves the program, builds argv
 * and the merged environment, then starts the child with posix_spawn, or with fork and exec when
 * the child must die with the calling thread. The child's pidfd goes into a shared Impl that also
 * holds the exit status and the captured output. The Process, the capture thread and any reaper
 * thread share Impl, whose mutex guards status, out and outDone. wait, waitFor and alive poll the
 * pidfd, and reap records the status once. findProcesses returns ForeignProcess handles that can
 * signal and wait but never reap.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

extern char** environ;

namespace base {

namespace {

// Raw system calls for pidfd_open and pidfd_send_signal; both return -1 and set errno on failure.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A normal exit fills code. A kill or a core dump fills signal instead, so SIGKILL gives signal 9
// and leaves code as it was.
ExitStatus statusFrom(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
    s.coreDumped = info.si_code == CLD_DUMPED;
  }
  return s;
}

// Keeps environ's key order, replaces a value in place when an override names an existing key, and
// appends new keys at the end. With environ PATH, HOME and overrides "HOME=/x" and "A=1", the
// result is PATH, HOME=/x, A=1. For a repeated key the later entry wins, and an entry without '='
// uses its whole text as the key.
std::vector<std::string> mergedEnv(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> byKey;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    std::string k = kv.substr(0, kv.find('='));
    if (!byKey.count(k)) order.push_back(k);
    byKey[k] = kv;
  }
  for (const auto& kv : overrides) {
    std::string k = kv.substr(0, kv.find('='));
    if (!byKey.count(k)) order.push_back(k);
    byKey[k] = kv;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(byKey[k]);
  return out;
}

// An eventfd that turns readable when ctx ends, to poll beside the
// descriptor waited for; an invalid one (fd() < 0, errno kept in err())
// when none could be made.
class cancelEvent {
 public:
  // Members are initialized in declaration order, so err_ reads errno right after eventfd. It
  // matters only when fd_ is invalid.
  explicit cancelEvent(const Context& ctx) : ctx_(ctx), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), err_(errno) {
    if (!fd_) return;
    // The callback holds only the descriptor number and adds 1 to the counter, which is all a
    // poller needs. A failed nonblocking write is ignored.
    id_ = ctx_.onCancel([fd = fd_.get()] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  // The callback goes before the descriptor it writes to.
  ~cancelEvent() {
    // Removing the callback first means a late cancel cannot write to a number that was closed and
    // handed to another descriptor.
    if (fd_) ctx_.removeCallback(id_);
  }
  cancelEvent(const cancelEvent&) = delete;
  cancelEvent& operator=(const cancelEvent&) = delete;
  int fd() const { return fd_.get(); }
  int err() const { return err_; }

 private:
  // Held by reference, so the Context must outlive this object.
  const Context& ctx_;
  UniqueFd fd_;
  int err_;
  uint64_t id_ = 0;
};

}  // namespace

std::string ExitStatus::text() const {
  // A zero signal means a normal exit, giving text such as "exit status 3".
  if (signal == 0) return "exit status " + std::to_string(code);
  std::string t = "signal: " + signalDescription(signal);
  if (coreDumped) t += " (core dumped)";
  return t;
}

Error ExitStatus::error() const {
  if (success()) return {};
  return newError(text());
}

// A name containing a slash is checked as given and never searched. Its two errors tell a missing
// file apart from one that exists but is not a runnable regular file. Otherwise each PATH entry is
// tried in order, an empty entry meaning the current directory, with a fixed list used when PATH
// is unset. An empty name is not searched and reports not found.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return fail(sysError("exec: " + quote(name) + ": stat", "", errno));
    return fail(newError("exec: " + quote(name) + ": permission denied"));
  }
  if (!name.empty()) {
    const char* p = ::getenv("PATH");
    std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
    for (const auto& dir : split(path, ':')) {
      std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (isExecutable(cand)) return cand;
    }
  }
  return fail(newError("exec: " + quote(name) + ": executable file not found in $PATH"));
}

struct Process::Impl {
  UniqueFd pidfd;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ExitStatus> status;

  // Capture mode.
  UniqueFd outFd;  // the reading thread's own
  std::string out;
  // Stays true unless capturing, so output() returns at once in the other modes.
  bool outDone = true;

  // Reaps the child once the pidfd is readable. Caller holds no lock.
  void reap() {
    std::lock_guard<std::mutex> g(mu);
    if (status) return;
    siginfo_t info{};
    // waitid with P_PIDFD reaps exactly the child this pidfd holds; EINTR retries.
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0) {
      if (errno != EINTR) {
        // Nothing to reap (should not happen: nobody else reaps our children).
        status = ExitStatus{};
        cv.notify_all();
        return;
      }
    }
    status = statusFrom(info);
    cv.notify_all();
  }

  // Waits until the child exits, ctx ends (cancelFd readable) or timeoutMs
  // passes (-1: no limit). True when the child has exited and been reaped.
  bool waitExit(int cancelFd, int timeoutMs) {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (status) return true;
      }
      struct pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
      // With a negative cancelFd, only the pidfd is polled.
      int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, timeoutMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;
      if (fds[0].revents) {
        reap();
        return true;
      }
      return false;  // cancelled
    }
  }
};

namespace {

// What the child is given, prepared before it starts (the forked child may
// not allocate).
struct childPlan {
  const SpawnOptions& opts;
  const char* path;
  char* const* argv;
  char* const* envp;
  int outFd;  // Capture mode: the pipe's write end
};

// Standard input always comes from /dev/null. The child gets an empty signal mask and default
// handling for every signal, and a process group of 0 makes the child's own pid its group id.
// Returns 0 or an error number, as posix_spawn does.
int spawnWithPosixSpawn(const childPlan& c, pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  switch (c.opts.output) {
    case OutputMode::Discard:
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      break;
    case OutputMode::Capture:
      // dup2 does not carry close-on-exec to the new descriptor, so 1 and 2 stay open across exec
      // while the original pipe end does not survive.
      posix_spawn_file_actions_adddup2(&fa, c.outFd, 1);
      posix_spawn_file_actions_adddup2(&fa, c.outFd, 2);
      break;
    case OutputMode::AppendToFile:
      posix_spawn_file_actions_addopen(&fa, 1, c.opts.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      break;
    case OutputMode::Inherit:
      break;
  }
  // Nothing of ours beyond the standard three reaches the child, whether or
  // not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!c.opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, c.opts.dir.c_str());

  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (c.opts.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  return ::posix_spawn(pid, c.path, &fa, &attr, c.argv, c.envp);
}

// In the forked child: only async-signal-safe calls until exec. A failure
// is written to errFd as an errno value.
[[noreturn]] void execForkedChild(const childPlan& c, pid_t parent, int errFd, const char* logPath, const char* dir) {
  auto fail = [errFd](int err) {
    (void)!::write(errFd, &err, sizeof err);
    ::_exit(127);
  };
  auto openAt = [&](int target, const char* file, int flags, mode_t mode) {
    int fd = ::open(file, flags, mode);
    if (fd < 0) fail(errno);
    if (fd != target) {
      if (::dup2(fd, target) < 0) fail(errno);
      ::close(fd);
    }
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent ended before the hook was set: nobody would end this child.
  if (::getppid() != parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Handlers are inherited from the parent. exec resets caught signals but keeps ignored ones, so
  // each is set to default explicitly.
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) fail(errno);
  if (c.opts.newProcessGroup && ::setpgid(0, 0) != 0) fail(errno);
  openAt(0, "/dev/null", O_RDONLY, 0);
  switch (c.opts.output) {
    case OutputMode::Discard:
      openAt(1, "/dev/null", O_WRONLY, 0);
      if (::dup2(1, 2) < 0) fail(errno);
      break;
    case OutputMode::Capture:
      if (::dup2(c.outFd, 1) < 0 || ::dup2(c.outFd, 2) < 0) fail(errno);
      break;
    case OutputMode::AppendToFile:
      openAt(1, logPath, O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (::dup2(1, 2) < 0) fail(errno);
      break;
    case OutputMode::Inherit:
      break;
  }
  // As posix_spawn's closefrom, except the error pipe (close-on-exec).
  if (errFd > 3) (void)::syscall(SYS_close_range, 3u, static_cast<unsigned>(errFd - 1), 0u);
  (void)::syscall(SYS_close_range, static_cast<unsigned>(errFd + 1), ~0u, 0u);
  // An empty dir keeps the parent's directory. chdir comes after the descriptors are set up, so a
  // relative logPath was already opened from the parent's directory; the posix_spawn path orders
  // its actions the same way.
  if (dir[0] != '\0' && ::chdir(dir) != 0) fail(errno);
  ::execve(c.path, c.argv, c.envp);
  fail(errno);
  ::_exit(127);  // fail never returns
}

// The error pipe is close-on-exec. A successful exec closes the child's end and read sees end of
// file, while a failure arrives as the bytes of one errno value.
int spawnWithFork(const childPlan& c, pid_t* pid) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return errno;
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  const pid_t parent = ::getpid();
  // The pointers are taken before fork, so the child only reads memory that already exists.
  const char* logPath = c.opts.logPath.c_str();
  const char* dir = c.opts.dir.c_str();
  pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) execForkedChild(c, parent, errWrite.get(), logPath, dir);
  // The parent's own write end must close first, or read would never see end of file.
  errWrite.reset();
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(errRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  // A child that sent an error exited before exec, so it is reaped here and no pid is handed out.
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // It never ran the program; it is ours alone to reap.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return childErr;
  }
  *pid = child;
  return 0;
}

}  // namespace

// argv owns the strings that cargv points to and is kept in argv_ afterwards. cargv and cenv must
// stay alive until the spawn call returns. argv0, when set, changes only what the child sees as
// argv[0]; path still picks the file to run.
Result<std::shared_ptr<Process>> Process::spawn(const SpawnOptions& opts) {
  auto resolved = lookPath(opts.program);
  if (!resolved) return fail(resolved.error());
  const std::string& path = *resolved;

  std::vector<std::string> argv;
  argv.push_back(opts.argv0.empty() ? opts.program : opts.argv0);
  argv.insert(argv.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  std::vector<std::string> env = mergedEnv(opts.env);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  UniqueFd outRead, outWrite;
  if (opts.output == OutputMode::Capture) {
    if (int fds[2]; ::pipe2(fds, O_CLOEXEC) == 0) {
      outRead.reset(fds[0]);
      outWrite.reset(fds[1]);
    } else {
      return fail(sysError("pipe", "", errno));
    }
  }
  childPlan plan{opts, path.c_str(), cargv.data(), cenv.data(), outWrite.get()};
  pid_t pid = -1;
  int rc = opts.dieWithParentThread ? spawnWithFork(plan, &pid) : spawnWithPosixSpawn(plan, &pid);
  // The parent's write end closes right after spawning, so the capture thread sees end of file
  // once the child, and anything it passed the pipe to, has closed it.
  outWrite.reset();
  if (rc != 0) return fail(sysError("fork/exec", path, rc));

  auto impl = std::make_shared<Impl>();
  // An unreaped child keeps its pid until it is waited for, so this pidfd cannot name another
  // process.
  impl->pidfd.reset(pidfdOpen(pid));
  if (!impl->pidfd) {
    // Without a pidfd we cannot watch it safely; reap it here.
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(sysError("pidfd_open", path, e));
  }
  if (outRead) {
    impl->outFd = std::move(outRead);
    impl->outDone = false;
    // The thread holds the shared Impl, so reading can outlive the Process. It reads 64 KiB at a
    // time and appends under mu. A read error ends the capture the same way end of file does.
    std::thread([impl] {
      std::string buf(1 << 16, '\0');
      for (;;) {
        ssize_t n = ::read(impl->outFd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(impl->mu);
        impl->out.append(buf.data(), static_cast<size_t>(n));
      }
      impl->outFd.reset();
      std::lock_guard<std::mutex> g(impl->mu);
      impl->outDone = true;
      impl->cv.notify_all();
    }).detach();
  }

  auto p = std::shared_ptr<Process>(new Process());
  p->pid_ = pid;
  p->argv_ = std::move(argv);
  p->impl_ = std::move(impl);
  return p;
}

// The reaper thread waits with no time limit and keeps Impl alive through its own shared_ptr.
Process::~Process() {
  if (!impl_) return;
  bool reaped;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    reaped = impl_->status.has_value();
  }
  if (!reaped) {
    // Never leave a zombie behind: whoever drops the last handle hands the
    // child to a reaper.
    auto impl = impl_;
    std::thread([impl] { impl->waitExit(-1, -1); }).detach();
  }
}

Error Process::signal(int sig) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // status is set only under this same lock, so no signal goes out after a reap has been recorded.
  // ESRCH covers a child that has exited but is not yet reaped.
  if (impl_->status) return newError("os: process already finished");
  if (pidfdSendSignal(impl_->pidfd.get(), sig) != 0) {
    if (errno == ESRCH) return newError("os: process already finished");
    return sysError("signal", "", errno);
  }
  return {};
}

Error Process::signalGroup(int sig) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->status) return newError("os: process already finished");
  // A negative pid targets the process group whose id is pid_. That group is the child's own only
  // when newProcessGroup was set.
  if (::kill(-pid_, sig) != 0) return sysError("kill", "", errno);
  return {};
}

bool Process::alive() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (impl_->status) return false;
  }
  struct pollfd fd = {impl_->pidfd.get(), POLLIN, 0};
  int n;
  // A signal landing on this thread must not read as an exit.
  while ((n = ::poll(&fd, 1, 0)) < 0 && errno == EINTR) {
  }
  // A poll result of 0 means the pidfd is not readable, so the child is still running. This check
  // does not reap.
  return n == 0;
}

Result<ExitStatus> Process::wait(const Context& ctx) {
  bool exited;
  {
    // Scoped so the cancel callback is removed before the status is read or an error is returned.
    cancelEvent cancel(ctx);
    if (cancel.fd() < 0) return fail(sysError("eventfd", "", cancel.err()));
    exited = impl_->waitExit(cancel.fd(), -1);
  }
  if (!exited) {
    // A poll failure that is not a cancellation is reported as interrupted.
    if (Error e = ctx.err()) return fail(e);
    return fail(newError("wait: interrupted"));
  }
  std::lock_guard<std::mutex> g(impl_->mu);
  return *impl_->status;
}

// waitExit returns false early on a poll error, so the loop retries with the time left. With d of
// 500 ms and 200 ms gone, the next poll gets 300.
std::optional<ExitStatus> Process::waitFor(Duration d) {
  auto until = Clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left < 0) left = 0;
    if (impl_->waitExit(-1, static_cast<int>(left))) break;
    if (Clock::now() >= until) return std::nullopt;
  }
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->status;
}

std::optional<ExitStatus> Process::exitStatus() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->status;
}

std::string Process::output() {
  std::unique_lock<std::mutex> lk(impl_->mu);
  // Blocks until the capture thread reaches end of file, which needs every copy of the write end
  // closed, including copies held by the child's own children. Without Capture it returns an empty
  // string at once.
  impl_->cv.wait(lk, [&] { return impl_->outDone; });
  return impl_->out;
}

Result<RunResult> run(const Context& ctx, SpawnOptions opts) {
  // An ended context fails before anything is started.
  if (Error e = ctx.err()) return fail(e);
  opts.output = OutputMode::Capture;
  auto p = Process::spawn(opts);
  if (!p) return fail(p.error());
  auto st = (*p)->wait(ctx);
  if (!st) {
    // The scope's end is the error to report; the kill and the reap only
    // make sure nothing is left behind.
    if (opts.newProcessGroup) (void)(*p)->signalGroup(SIGKILL);
    (void)(*p)->signal(SIGKILL);
    (void)(*p)->wait(Context::background());
    return fail(st.error());
  }
  // output waits for end of file on the pipe, so it can finish later than the exit.
  return RunResult{*st, (*p)->output()};
}

// ---- Processes found in /proc.

namespace {

// The argument vector of pid; empty for a kernel thread, a zombie or a
// process that is gone or not ours to read.
std::vector<std::string> readCommandLine(pid_t pid) {
  // cmdline holds NUL-terminated arguments, so "a\0b\0" gives ["a", "b"]. Text with no final NUL
  // keeps its last piece whole.
  auto raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  if (!raw || raw->empty()) return argv;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    argv.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return argv;
}

// True when fd is readable within timeoutMs (-1: no limit) and before ctx ends.
bool waitReadable(int fd, const Context& ctx, int timeoutMs) {
  cancelEvent cancel(ctx);
  // Without an eventfd this returns false, the same as an expired timeout.
  if (cancel.fd() < 0) return false;
  bool readable = false;
  auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A negative timeoutMs goes to poll unchanged, meaning no limit. Otherwise the time left is
    // worked out again after an interrupted poll.
    int left = timeoutMs;
    if (timeoutMs >= 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      left = ms < 0 ? 0 : static_cast<int>(ms);
    }
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, left);
    if (n < 0 && errno == EINTR) continue;
    // Counts as readable only when fd itself has events; a cancel alone returns false.
    readable = n > 0 && fds[0].revents != 0;
    break;
  }
  return readable;
}

}  // namespace

Error ForeignProcess::signal(int sig) {
  if (pidfdSendSignal(pidfd_.get(), sig) != 0) {
    if (errno == ESRCH) return newError("os: process already finished");
    return sysError("signal", "", errno);
  }
  return {};
}

// A zero timeout only looks, and a pidfd turns readable when its process exits.
bool ForeignProcess::alive() { return !waitReadable(pidfd_.get(), Context::background(), 0); }

bool ForeignProcess::waitExit(const Context& ctx, Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A negative duration becomes 0, which is a single check.
  return waitReadable(pidfd_.get(), ctx, ms < 0 ? 0 : static_cast<int>(ms));
}

Result<std::vector<std::unique_ptr<ForeignProcess>>> findProcesses(
    const std::function<bool(const std::vector<std::string>&)>& matches) {
  auto entries = listDir("/proc");
  if (!entries) return fail(entries.error());
  const pid_t self = ::getpid();
  std::vector<std::unique_ptr<ForeignProcess>> found;
  for (const DirEntry& ent : *entries) {
    // Only all-digit names are processes, and this process itself is skipped.
    if (ent.name.empty() || ent.name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::strtol(ent.name.c_str(), nullptr, 10));
    if (pid <= 0 || pid == self) continue;
    std::vector<std::string> argv = readCommandLine(pid);
    if (argv.empty() || !matches(argv)) continue;
    std::unique_ptr<ForeignProcess> p(new ForeignProcess());
    p->pid_ = pid;
    p->pidfd_.reset(pidfdOpen(pid));
    // The process may have exited between the listing and here.
    if (!p->pidfd_) continue;  // gone already
    // Read again with the pidfd held: while it reports the process alive
    // afterwards, this pid still names the process the pidfd holds.
    p->argv_ = readCommandLine(pid);
    if (p->argv_.empty() || !matches(p->argv_) || !p->alive()) continue;
    found.push_back(std::move(p));
  }
  return found;
}

}  // namespace base
