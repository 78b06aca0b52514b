/*
 * Shared test helpers find the source and build trees, make scratch directories and loopback
 * ports, run a program under a time limit, and give child processes their own home directories.
 * rerunTraced runs the current test again in a child with a trace library preloaded and returns
 * its log lines, which missingInOrder checks against wildcard patterns; the child finds its folder
 * through tracedFolder. FailingRandomSource makes OpenSSL's random calls fail for as long as it
 * exists.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

// The replaceable random method is deprecated, not gone; tests use it to
// make the source fail.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include "internal/base/digest.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

#ifndef WINVM_SOURCE_DIR_DEFAULT
#define WINVM_SOURCE_DIR_DEFAULT ""
#endif
#ifndef WINVM_BINARY_DIR_DEFAULT
#define WINVM_BINARY_DIR_DEFAULT ""
#endif

namespace testsupport {

std::string sourceDir() {
  // The environment variable wins over the build-time default, which is "" unless the build
  // defines it.
  if (const char* s = std::getenv("WINVM_SOURCE_DIR")) return s;
  return WINVM_SOURCE_DIR_DEFAULT;
}

std::string binaryDir() {
  if (const char* s = std::getenv("WINVM_BINARY_DIR")) return s;
  return WINVM_BINARY_DIR_DEFAULT;
}

TempDir::TempDir() {
  // Without a build directory the temp root is /var/tmp; each instance gets its own random-named
  // subdirectory, and failures throw rather than return a bad path.
  std::string root = binaryDir().empty() ? std::string("/var/tmp") : base::joinPath(binaryDir(), "testtmp");
  if (base::Error e = base::mkdirAll(root)) throw std::runtime_error(e.text());
  path_ = base::joinPath(root, "t-" + base::randomHex(8));
  if (base::Error e = base::mkdirAll(path_)) throw std::runtime_error(e.text());
}

// Removal errors are ignored.
TempDir::~TempDir() { (void)base::removeAll(path_); }

std::string TempDir::file(const std::string& name) const { return base::joinPath(path_, name); }

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = file(name);
  // Parent directories are made first, so names such as "sub/x.txt" work.
  if (base::Error e = base::mkdirAll(base::dirName(p))) throw std::runtime_error(e.text());
  if (base::Error e = base::writeFileAtomic(p, content)) throw std::runtime_error(e.text());
  return p;
}

int freeLoopbackPort() {
  base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = sock.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for any free port, which getsockname then reads back.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool tcpConnects(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

base::RunResult runWithTimeout(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit, const std::vector<std::string>& env) {
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), limit);
  base::SpawnOptions opts;
  opts.program = program;
  opts.args = args;
  opts.env = env;
  auto r = base::run(ctx, opts);
  cancel();
  // A spawn failure is reported as a run killed by SIGKILL with exit -1 and its error text as
  // output, so callers check it like any failed run.
  if (!r) return base::RunResult{base::ExitStatus{-1, SIGKILL, false}, r.error().text()};
  return *r;
}

std::vector<std::string> rerunTraced(const std::string& traceLibrary, const std::string& folder) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string log = base::joinPath(folder, "sync-trace.log");
  // The binary runs again, filtered to just the current test, with the trace library preloaded and
  // writing sync-trace.log into folder, limited to five minutes.
  auto r = runWithTimeout("/proc/self/exe", {fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())},
                          std::chrono::minutes(5),
                          {"LD_PRELOAD=" + traceLibrary, "SYNC_TRACE_LOG=" + log, "TESTSUPPORT_TRACED_FOLDER=" + folder});
  EXPECT_TRUE(r.status.success()) << r.status.text() << "\n" << r.output;
  return base::split(base::readFile(log).value_or(""), '\n');
}

std::string tracedFolder() {
  const char* f = std::getenv("TESTSUPPORT_TRACED_FOLDER");
  return f ? f : "";
}

std::string missingInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  auto matches = [](std::string_view line, const std::string& pattern) {
    std::vector<std::string> parts = base::split(pattern, '*');
    if (parts.size() == 1) return line == pattern;
    // Each '*' matches any run of characters: the first part must start the line, middle parts are
    // found left to right, and the last must end it.
    if (!base::startsWith(line, parts.front())) return false;
    size_t at = parts.front().size();
    for (size_t i = 1; i + 1 < parts.size(); i++) {
      at = line.find(parts[i], at);
      if (at == std::string_view::npos) return false;
      at += parts[i].size();
    }
    // The length check keeps the last part from overlapping what was matched before: "ab*ba" does
    // not match "aba".
    return line.size() >= at + parts.back().size() && base::endsWith(line, parts.back());
  };
  size_t at = 0;
  // Patterns must match in order on strictly later lines; lines between matches are skipped, and
  // "" means all were found.
  for (const auto& p : patterns) {
    while (at < lines.size() && !matches(lines[at], p)) at++;
    if (at == lines.size()) return fmt::format("no \"{}\" in its place among:\n{}", p, fmt::join(lines, "\n"));
    at++;
  }
  return "";
}

std::vector<std::string> childHomeEnv(const std::string& folder) {
  struct Dir {
    const char* var;
    const char* name;
    mode_t mode;
  } dirs[] = {{"HOME", "home", 0755},
              {"XDG_CONFIG_HOME", "home/.config", 0755},
              {"XDG_CACHE_HOME", "home/.cache", 0755},
              {"XDG_DATA_HOME", "home/.local/share", 0755},
              {"XDG_RUNTIME_DIR", "run", 0700}};  // the only mode its users accept
  std::vector<std::string> env;
  for (const Dir& d : dirs) {
    std::string path = base::joinPath(folder, d.name);
    if (base::Error e = base::mkdirAll(path, d.mode)) throw std::runtime_error(e.text());
    env.push_back(std::string(d.var) + "=" + path);
  }
  return env;
}

namespace {
int failRandom(unsigned char*, int) { return 0; }
int randomStatusBad() { return 0; }
// The bytes, pseudo-random and status entries all report failure; the seed, cleanup and add
// entries are left empty.
const RAND_METHOD kFailingRandom = {nullptr, failRandom, nullptr, nullptr, failRandom, randomStatusBad};
}  // namespace

// OpenSSL still takes a replaced method for every RAND_bytes call.
FailingRandomSource::FailingRandomSource() : previous_(RAND_get_rand_method()) {
  // The previous method is saved here and put back by the destructor, so the failure lasts only as
  // long as this object.
  RAND_set_rand_method(&kFailingRandom);
}

FailingRandomSource::~FailingRandomSource() {
  RAND_set_rand_method(static_cast<const RAND_METHOD*>(previous_));
}

void killAndReap(const std::shared_ptr<base::Process>& p) {
  if (!p) return;
  (void)p->signal(SIGKILL);  // fails only when it has ended already
  (void)p->wait(base::Context::background());
}

}  // namespace testsupport
