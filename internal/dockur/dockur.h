// Runs one shell function of dockur's define.sh per call, each in a fresh
// bash process, and returns what it printed. User values reach the functions
// only as positional parameters ($3 onwards), never as script text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace dockur {

struct Shim {
  std::string DefinePath;  // path of define.sh
  std::string Platform;    // handed to the script as PLATFORM

  // Runs `script` after the fixed prefix that sources define.sh, with the
  // values as $3, $4, ... Returns the combined output, trimmed, on exit
  // status 0; otherwise "dockur shim failed (args=[..]): <cause>: <output>".
  // A value holding a NUL byte is refused before anything runs.
  base::Result<std::string> run(std::string_view script, const std::vector<std::string>& values) const;

  base::Result<std::string> NormalizeVersion(const std::string& version) const;
  base::Result<std::string> ParseLanguage(const std::string& language) const;
  // The language's culture code, possibly empty.
  base::Result<std::string> Culture(const std::string& language) const;
  base::Result<std::string> LanguageName(const std::string& language) const;
  base::Result<std::string> PrintEdition(const std::string& version) const;
  // True exactly when the function's test printed "yes".
  base::Result<bool> IsMido(const std::string& a, const std::string& b) const;
  base::Result<bool> IsESD(const std::string& a, const std::string& b) const;
  base::Result<bool> ValidVersion(const std::string& a, const std::string& b) const;
  base::Result<std::string> GetMido(const std::string& a, const std::string& b, const std::string& c) const;
  // The index is passed as decimal text in $3.
  base::Result<std::string> GetLink(int index, const std::string& a, const std::string& b) const;
  base::Result<std::string> GetHash(int index, const std::string& a, const std::string& b) const;
  base::Result<std::string> GetSize(int index, const std::string& a, const std::string& b) const;
};

// A shim for define.sh at definePath, platform "x64". One serves the whole
// server; any number of threads may call it at once.
Shim NewShim(std::string definePath);

}  // namespace dockur
