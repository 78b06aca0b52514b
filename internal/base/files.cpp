/*
 * Implements the file helpers on raw POSIX calls, reporting failures as sysError values. Atomic
 * writes share one path. createTemp makes an exclusive temporary file beside the target with the
 * exact mode, and the content goes into it. finishTemp then fsyncs and closes it and calls
 * renameDurably, which renames and then fsyncs the folder; each failure on the way unlinks the
 * temporary file. removeTempFiles and removeStaleTempFiles sweep leftovers of that naming pattern,
 * the latter once per path and only for files older than the process.
 */
#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "internal/base/digest.h"
#include "internal/base/fd.h"
#include "internal/base/paths.h"

namespace base {

namespace {

// write may take fewer bytes than asked, so the loop steps past what was taken and retries after a
// signal interrupt. It returns when all of data is written or at the first other failure.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// Creates a uniquely named temporary file beside path.
Result<std::pair<UniqueFd, std::string>> createTemp(const std::string& path, mode_t mode) {
  std::string dir = dirName(path);
  std::string base = baseName(path);
  // Each name is "." plus the base name plus ".tmp-" plus 12 hex digits. O_EXCL refuses an
  // existing name, and only that EEXIST case leads to another try, up to 100 tries.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = joinPath(dir, "." + base + ".tmp-" + randomHex(6));
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd) {
      // The umask must not narrow or widen what the caller asked for.
      if (::fchmod(fd.get(), mode) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(sysError("chmod", tmp, e));
      }
      return std::make_pair(std::move(fd), tmp);
    }
    // Any other open failure, such as a missing folder, ends at once.
    if (errno != EEXIST) return fail(sysError("open", tmp, errno));
  }
  return fail(newError("create temporary file for " + path + ": too many attempts"));
}

// Flushes and closes fd (tmp's) and renames tmp over path durably; tmp is
// removed when it was not renamed.
Error finishTemp(UniqueFd fd, const std::string& tmp, const std::string& path) {
  // The data is flushed before the rename, so the new name never points at bytes still only in
  // memory.
  if (::fsync(fd.get()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sysError("sync", tmp, e);
  }
  // close is checked because it can report a late write failure; fd holds nothing afterwards
  // either way.
  if (Error e = fd.close(tmp)) {
    ::unlink(tmp.c_str());
    return e;
  }
  if (Error e = renameDurably(tmp, path)) {
    ::unlink(tmp.c_str());  // no such name any more once the rename is made
    return e;
  }
  return {};
}

}  // namespace

Error UniqueFd::close(const std::string& path) {
  int fd = release();
  // release comes first, so the owner is empty whatever close returns, and the destructor cannot
  // close the number again.
  if (fd >= 0 && ::close(fd) != 0) return sysError("close", path, errno);
  return {};
}

Error readChunks(const std::string& path, size_t chunkSize, const std::function<void(std::string_view)>& chunk) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysError("open", path, errno);
  // One buffer is reused for every read, so the view handed to chunk is valid only during that
  // call.
  std::string buf(chunkSize, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    // A read of zero bytes marks the end; for an empty file, chunk is never called.
    if (n == 0) return {};
    chunk(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto t = createTemp(path, mode);
  if (!t) return t.error();
  auto& [fd, tmp] = *t;
  if (Error e = writeAll(fd.get(), data, tmp)) {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  }
  return finishTemp(std::move(fd), tmp, path);
}

Error copyFileAtomic(const std::string& src, const std::string& dst, mode_t mode) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return sysError("open", src, errno);
  auto t = createTemp(dst, mode);
  if (!t) return t.error();
  auto& [fd, tmp] = *t;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = sysError("read", src, errno);
      fd.reset();
      ::unlink(tmp.c_str());
      return e;
    }
    if (n == 0) break;
    if (Error e = writeAll(fd.get(), std::string_view(buf, static_cast<size_t>(n)), tmp)) {
      fd.reset();
      ::unlink(tmp.c_str());
      return e;
    }
  }
  return finishTemp(std::move(fd), tmp, dst);
}

Error renameDurably(const std::string& from, const std::string& to) {
  // A failed rename leaves both names as they were. The folder sync afterwards is what lets the
  // new name survive a power cut.
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from + " " + to, errno);
  return syncDir(dirName(to));
}

Result<std::string> createTempFile(const std::string& path, mode_t mode) {
  auto t = createTemp(path, mode);
  if (!t) return fail(t.error());
  // The descriptor in the pair closes when t goes. The file stays, empty and with the requested
  // mode, and only its name is returned.
  return t->second;
}

Error commitTempFile(const std::string& tmp, const std::string& path) {
  // tmp is opened only to have a descriptor for finishTemp's fsync. A tmp that cannot be opened is
  // unlinked as well.
  UniqueFd fd(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sysError("open", tmp, e);
  }
  return finishTemp(std::move(fd), tmp, path);
}

namespace {

// Removes the temporary files of path's pattern for which keep(lstat) is false.
template <typename Keep>
Error removeTempFilesUnless(const std::string& path, Keep keep) {
  std::string dir = dirName(path);
  std::string prefix = "." + baseName(path) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return sysError("open", dir, errno);
  }
  Error first;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    // The name must be longer than the prefix, so the bare prefix is skipped. It must also start
    // with the prefix, so "x.tmp-1" without the leading dot is left alone.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string p = joinPath(dir, name);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;  // gone meanwhile
    if (keep(st)) continue;
    // Removal goes on after a failure and only the first error is kept; a file that someone else
    // removed meanwhile does not count as a failure.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && !first) first = sysError("remove", p, errno);
  }
  ::closedir(d);
  return first;
}

// When this process started, on the coarse clock the kernel stamps file
// times with: a file written after the start is never stamped before it.
const struct timespec kProcessStart = [] {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts;
}();

std::mutex sweptMu;
std::set<std::string> swept;  // guarded by sweptMu

}  // namespace

Error removeTempFiles(const std::string& path) {
  return removeTempFilesUnless(path, [](const struct stat&) { return false; });
}

Error removeStaleTempFiles(const std::string& path) {
  {
    std::lock_guard<std::mutex> g(sweptMu);
    // The path is marked before the sweep runs, so a later call returns at once even when this
    // sweep failed. The set is keyed by the string as given, so two spellings of one path each get
    // a sweep.
    if (!swept.insert(path).second) return {};
  }
  return removeTempFilesUnless(path, [](const struct stat& st) {
    const struct timespec& m = st.st_mtim;
    // A file is kept when its mtime is at or after the start. For a start at 100 s plus 500 ms, a
    // file stamped at 100 s plus 400 ms is removed, while one stamped at 100 s plus 500 ms stays.
    return m.tv_sec > kProcessStart.tv_sec || (m.tv_sec == kProcessStart.tv_sec && m.tv_nsec >= kProcessStart.tv_nsec);
  });
}

Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(sysError("open", dir, errno));
  std::vector<DirEntry> out;
  int err = 0;
  for (;;) {
    // readdir tells its end from its failure only through errno, which the
    // lstat below may have set.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      // /proc gives a process that ended while it was listed this way; an
      // entry that is gone by now is no longer in the folder.
      struct stat st;
      // When lstat fails for any reason other than ENOENT, the entry is kept as a non-directory.
      if (::lstat(joinPath(dir, name).c_str(), &st) == 0) {
        isDir = S_ISDIR(st.st_mode);
      } else if (errno == ENOENT) {
        continue;
      }
    }
    out.push_back({std::string(name), isDir});
  }
  ::closedir(d);
  if (err != 0) return fail(sysError("read", dir, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> readFile(const std::string& path) {
  std::string out;
  if (Error e = readChunks(path, 1 << 16, [&](std::string_view chunk) { out.append(chunk); })) return fail(e);
  return out;
}

Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  // The recursion climbs to the first existing ancestor and stops at "/", at "." or when dirName
  // gives path back unchanged, so parents are made before path.
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = mkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may create path between the stat and the mkdir; a directory found there then
    // counts as success.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, e);
  }
  return {};
}

Error syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sysError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return sysError("sync", dir, errno);
  return {};
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  return st;
}

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("lstat", path, errno));
  return st;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<uint64_t> availableBytes(const std::string& dir) {
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) return fail(sysError("statvfs", dir, errno));
  // This is the blocks free to unprivileged writers times the fragment size: 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Error checkFreeSpace(const std::string& dir, uint64_t need) {
  auto have = availableBytes(dir);
  if (!have) return have.error();
  // Exactly need bytes free passes.
  if (*have < need) return errorf("not enough free space in {}: need {} bytes, have {}", dir, need, *have);
  return {};
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  return {};
}

Error removeAll(const std::string& path) {
  struct stat st;
  // lstat comes first so that a missing path returns the empty error before nftw runs.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return sysError("lstat", path, errno);
  }
  // FTW_DEPTH visits children before their folder, so each folder is already empty when remove
  // reaches it. FTW_PHYS removes links themselves rather than their targets, and at most 64
  // descriptors are held at once. An entry already gone counts as removed.
  int rc = ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 || errno == ENOENT ? 0 : -1; },
      64, FTW_DEPTH | FTW_PHYS);
  if (rc != 0) return sysError("remove", path, errno);
  return {};
}

}  // namespace base
