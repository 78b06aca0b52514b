// Tests: a wrapper script that runs fake_qemu (fake_qemu.cpp, whose header
// comment lists the FAKE_QEMU_* settings) with chosen settings. Name the
// script as vm.qemuBinary. The test target needs vm_use_fake_qemu() in
// CMake, which defines FAKE_QEMU_PATH.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>

#include "tests/support/support.h"

namespace vm::testing {

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Writes <dir>/<name>, an executable script that execs fake_qemu with the
// settings in its environment, and returns its path. The stand-in keeps the
// script's path as its argv[0], as a QEMU started by that name would.
inline std::string writeFakeQEMU(const testsupport::TempDir& dir, const std::map<std::string, std::string>& settings,
                                 const std::string& name = "fake-qemu") {
  std::string script = "#!/bin/bash\n";
  for (const auto& [k, v] : settings) script += "export " + shellQuote(k + "=" + v) + "\n";
  script += "exec -a \"$0\" " + shellQuote(FAKE_QEMU_PATH) + " \"$@\"\n";
  std::string path = dir.write(name, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace vm::testing
