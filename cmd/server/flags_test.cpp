/*
 * Checks parseFlags against a table of argument lists with the expected addr, config, error text,
 * leftovers and help outcome; then that overriding config-base-dir moves no other default; then
 * that usage prints each flag's entry with its exact formatting.
 */
#include "cmd/server/flags.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(FlagsTest, Parse) {
  // One row: the arguments, the expected addr, config and error text, the expected leftovers, and
  // whether a help request is expected; help defaults to false so most rows leave it out.
  struct Case {
    std::vector<std::string> args;
    std::string addr, config, error;
    std::vector<std::string> rest;
    bool help = false;
  } cases[] = {
      {{}, ":8080", "", "", {}},
      {{"-addr", ":9"}, ":9", "", "", {}},
      {{"--addr", ":9"}, ":9", "", "", {}},
      {{"-addr=:9"}, ":9", "", "", {}},
      {{"--addr=:9", "--config=c.yaml"}, ":9", "c.yaml", "", {}},
      // The next argument is the value even when it starts with a dash.
      {{"-config", "-addr"}, ":8080", "-addr", "", {}},
      {{"-addr="}, "", "", "", {}},
      {{"-addr=:1", "-addr=:2"}, ":2", "", "", {}},
      {{"-config", ""}, ":8080", "", "", {}},
      // Parsing stops at the first non-flag and after "--".
      {{"-addr", ":9", "extra", "-config", "c"}, ":9", "", "", {"extra", "-config", "c"}},
      {{"--", "-addr", ":9"}, ":8080", "", "", {"-addr", ":9"}},
      {{"-", "-addr", ":9"}, ":8080", "", "", {"-", "-addr", ":9"}},
      {{"-nope"}, "", "", "flag provided but not defined: -nope", {}},
      {{"--nope=1"}, "", "", "flag provided but not defined: -nope", {}},
      {{"-ad", ":9"}, "", "", "flag provided but not defined: -ad", {}},
      {{"-addr"}, "", "", "flag needs an argument: -addr", {}},
      {{"---addr=x"}, "", "", "bad flag syntax: ---addr=x", {}},
      {{"-=x"}, "", "", "bad flag syntax: -=x", {}},
      {{"-h"}, "", "", "", {}, true},
      {{"--help"}, "", "", "", {}, true},
      {{"-addr", ":1", "-help"}, "", "", "", {}, true},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the row's first argument; the empty argument list gets its own
    // label.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    ParseResult r = parseFlags(c.args);
    EXPECT_EQ(r.error, c.error) << name;
    EXPECT_EQ(r.help, c.help) << name;
    // On an error or help request the parser returns before filling flags and rest, so for those
    // rows only error and help are compared.
    if (!c.error.empty() || c.help) continue;
    EXPECT_EQ(r.flags.addr, c.addr) << name;
    EXPECT_EQ(r.flags.config, c.config) << name;
    EXPECT_EQ(r.rest, c.rest) << name;
  }
}

// config stays empty instead of following the new base directory, and the defaults that share its
// path prefix keep their fixed values.
TEST(FlagsTest, DefaultsAreIndependentOfConfigBaseDir) {
  ParseResult r = parseFlags({"-config-base-dir", "/elsewhere"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.flags.configBaseDir, "/elsewhere");
  EXPECT_EQ(r.flags.config, "");
  EXPECT_EQ(r.flags.statePath, "/rodizu/var/config/runtime.json");
  EXPECT_EQ(r.flags.baseDir, "/app");
  EXPECT_EQ(r.flags.vmImageDir, "/rodizu/var/images");
  EXPECT_EQ(r.flags.isoCacheDir, "/rodizu/cache/iso");
  EXPECT_EQ(r.flags.driversArchive, "/rodizu/share/virtio/drivers.txz");
}

TEST(FlagsTest, UsageListsEveryFlagWithTextAndDefault) {
  std::string u = usage("server");
  // Each expected string is a whole two-line entry with its trailing newline, so usage text, tab
  // indentation and quoted default must all match; config has no default clause because its
  // default is empty.
  for (std::string line : {"  -addr string\n    \thttp listen address (default \":8080\")\n",
                           "  -base-dir string\n    \tdockur assets base directory (default \"/app\")\n",
                           "  -config string\n    \tconfig file path\n",
                           "  -config-base-dir string\n    \tbase directory used for default config paths (default \"/rodizu/var/config\")\n",
                           "  -state-path string\n    \truntime state file path (default \"/rodizu/var/config/runtime.json\")\n",
                           "  -vm-image-dir string\n    \tVM image storage directory (default \"/rodizu/var/images\")\n",
                           "  -iso-cache-dir string\n    \tISO download cache directory (default \"/rodizu/cache/iso\")\n",
                           "  -drivers-archive string\n    \tshared VirtIO drivers archive path (default \"/rodizu/share/virtio/drivers.txz\")\n"}) {
    // Only presence is checked, not the order of the entries.
    EXPECT_NE(u.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace server
