/*
 * Builds a local-time prefix with microseconds, writes the whole line to standard error under one
 * mutex, and passes the bare text to the optional sink set by setLogSink.
 */
#include "internal/base/log.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace base {

namespace {
// Allocated once and never freed, so logging from static destructors still finds it.
std::mutex& logMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
LogSink& sinkRef() {
  static LogSink* s = new LogSink();
  return *s;
}
}  // namespace

void logLine(std::string_view text) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm lt;
  localtime_r(&tv.tv_sec, &lt);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", lt.tm_year + 1900, lt.tm_mon + 1,
                                 lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, tv.tv_usec);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> g(logMutex());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A short write resumes with the rest of the line; a failing write drops what is left.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The sink runs with the lock still held, so it must not log or replace the sink itself.
  if (sinkRef()) sinkRef()(text);
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> g(logMutex());
  LogSink old = std::move(sinkRef());
  sinkRef() = std::move(sink);
  return old;
}

}  // namespace base
