#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/server/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = server::run(args);
  // Connection threads may still run after the shutdown; end without
  // unwinding static state under them.
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(code);
}
