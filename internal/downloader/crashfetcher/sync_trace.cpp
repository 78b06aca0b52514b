// Preloaded into the crash fetcher (LD_PRELOAD) by the download test: writes
// one line per truncate, flush and rename, in the order the process made
// them, to the file named by SYNC_TRACE_LOG, so the test can tell what was
// on disk before what. Descriptors are named by their path.
//   ftruncate <path> <length>
//   fsync <path>            (fdatasync too)
//   rename <from> <to>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string pathOf(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "fd " + std::to_string(fd);
}

std::string absolute(int dirfd, const char* path) {
  if (path[0] == '/') return path;
  if (dirfd != AT_FDCWD) return pathOf(dirfd) + "/" + path;
  char cwd[4096];
  return std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + path;
}

// One write per line: lines of several threads never mix.
void record(const std::string& line) {
  int saved = errno;
  static int fd = [] {
    const char* log = ::getenv("SYNC_TRACE_LOG");
    return log ? ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }();
  if (fd >= 0) {
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
  }
  errno = saved;
}

}  // namespace

extern "C" {

int ftruncate(int fd, off_t length) {
  static auto next = real<int (*)(int, off_t)>("ftruncate");
  int rc = next(fd, length);
  if (rc == 0) record("ftruncate " + pathOf(fd) + " " + std::to_string(length));
  return rc;
}

int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  int rc = next(fd);
  if (rc == 0) record("fsync " + pathOf(fd));
  return rc;
}

int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  int rc = next(fd);
  if (rc == 0) record("fsync " + pathOf(fd));
  return rc;
}

int rename(const char* from, const char* to) {
  static auto next = real<int (*)(const char*, const char*)>("rename");
  int rc = next(from, to);
  if (rc == 0) record("rename " + absolute(AT_FDCWD, from) + " " + absolute(AT_FDCWD, to));
  return rc;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  int rc = next(fromDir, from, toDir, to);
  if (rc == 0) record("rename " + absolute(fromDir, from) + " " + absolute(toDir, to));
  return rc;
}

}  // extern "C"
