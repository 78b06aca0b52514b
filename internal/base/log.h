// The one logger: each call writes one line to standard error as
// "YYYY/MM/DD HH:MM:SS.ffffff text" in local time. Safe from many threads;
// a line is never interleaved with another.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests: receive every line's text (without the time prefix) in addition to
// standard error. Pass nullptr to remove. Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

}  // namespace base
