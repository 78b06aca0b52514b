/*
 * Exercises the port-forward model through its public functions only. Table cases check that
 * Validate reports the first failing rule, in the order protocol, hostPort, guestPort, address
 * presence, address form. Other tests pin what Normalize changes, the key and monitor argument
 * strings, the blacklist's range filter and protocol lookup, the QMP payload builders' trimming,
 * joining and escaping, and how strictly the JSON readers check types. Each mapping comes from one
 * helper, so only the fields under test vary.
 */
#include "internal/portforward/portforward.h"

#include <gtest/gtest.h>

namespace portforward {
namespace {

// Sets a fixed id "pf-1" and enabled true, so round-trip tests know what to expect back. Protocol
// and address go in as given, so untrimmed and upper-case text reaches Validate and the argument
// builders.
Mapping mapping(std::string proto, int64_t host, std::string addr, int64_t guest) {
  Mapping m;
  m.id = "pf-1";
  m.protocol = std::move(proto);
  m.hostPort = host;
  m.guestAddress = std::move(addr);
  m.guestPort = guest;
  m.enabled = true;
  return m;
}

// The empty error's text is what the table's "" rows expect for a valid mapping.
std::string validateText(const Mapping& m) { return m.Validate().text(); }

TEST(MappingTest, ValidateTable) {
  const std::string proto = R"(protocol must be "tcp" or "udp")";
  const std::string host = "hostPort must be between 1 and 65535";
  const std::string guest = "guestPort must be between 1 and 65535";
  const std::string required = "guestAddress is required";
  const std::string badIP = "guestAddress must be a valid IP address";
  const std::string notV4 = "guestAddress must be an IPv4 address";
  struct Case {
    Mapping m;
    std::string want;  // "" for valid
  } cases[] = {
      {mapping("tcp", 8080, "10.0.2.15", 80), ""},
      {mapping(" TCP ", 8080, "10.0.2.15", 80), ""},
      {mapping("udp", 1, " 10.0.2.15 ", 65535), ""},
      {mapping("UDP\t", 65535, "0.0.0.0", 1), ""},
      {mapping("sctp", 8080, "10.0.2.15", 80), proto},
      {mapping("", 8080, "10.0.2.15", 80), proto},
      {mapping("tcp6", 0, "", 0), proto},  // protocol checked first
      {mapping("tcp", 0, "10.0.2.15", 0), host},
      {mapping("tcp", 65536, "10.0.2.15", 70000), host},
      {mapping("tcp", -1, "", 80), host},
      {mapping("tcp", 8080, "10.0.2.15", 0), guest},
      {mapping("tcp", 8080, "", 65536), guest},
      {mapping("tcp", 8080, "", 80), required},
      {mapping("tcp", 8080, " \t", 80), required},
      {mapping("tcp", 8080, "guest.local", 80), badIP},
      {mapping("tcp", 8080, "localhost", 80), badIP},
      {mapping("tcp", 8080, "010.0.2.15", 80), badIP},
      {mapping("tcp", 8080, "10.0.2.015", 80), badIP},
      {mapping("tcp", 8080, "256.0.0.1", 80), badIP},
      {mapping("tcp", 8080, "10.0.2", 80), badIP},
      {mapping("tcp", 8080, "10.0.2.15:80", 80), badIP},
      {mapping("tcp", 8080, "fe80::1%eth0", 80), badIP},
      {mapping("tcp", 8080, "::ffff:010.0.2.15", 80), badIP},
      // A NUL must not hide the rest of the text from the address check.
      {mapping("tcp", 8080, std::string("10.0.2.15\0:22 x", 15), 80), badIP},
      {mapping("tcp", 8080, std::string("10.0.2.15\0", 10), 80), badIP},
      {mapping("tcp", 8080, "::1", 80), notV4},
      {mapping("tcp", 8080, "fd00::15", 80), notV4},
      {mapping("tcp", 8080, "::ffff:10.0.2.15", 80), notV4},
  };
  // The failure message prints every varied field, since a row is known only by its values.
  for (const auto& c : cases) {
    EXPECT_EQ(validateText(c.m), c.want)
        << "protocol=" << c.m.protocol << " host=" << c.m.hostPort << " addr=" << c.m.guestAddress
        << " guest=" << c.m.guestPort;
  }
}

// Validate reads through the whitespace without writing the trimmed forms back.
TEST(MappingTest, ValidateLeavesTheMappingAlone) {
  Mapping m = mapping(" TCP ", 8080, " 10.0.2.15 ", 80);
  ASSERT_FALSE(m.Validate());
  EXPECT_EQ(m.protocol, " TCP ");
  EXPECT_EQ(m.guestAddress, " 10.0.2.15 ");
}

TEST(MappingTest, NormalizeFillsTheDefaultAddress) {
  Mapping m = mapping(" TcP ", 8080, "  ", 80);
  EXPECT_EQ(validateText(m), "guestAddress is required");
  m.Normalize(" 20.20.20.21 ");
  EXPECT_EQ(m.protocol, "tcp");
  EXPECT_EQ(m.guestAddress, "20.20.20.21");
  EXPECT_FALSE(m.Validate());
  EXPECT_EQ(m.id, "pf-1");
  EXPECT_EQ(m.hostPort, 8080);

  // A non-blank address wins over the default and is only trimmed.
  Mapping kept = mapping("udp", 53, " 10.0.2.3 ", 53);
  kept.Normalize("20.20.20.21");
  EXPECT_EQ(kept.guestAddress, "10.0.2.3");
}

// Key and both arguments normalise the protocol and address themselves, so a mapping never passed
// to Normalize still gives lower-case, trimmed forms. The host address between the two colons is
// left empty.
TEST(MappingTest, MonitorArguments) {
  Mapping m = mapping(" TCP ", 8080, " 10.0.2.15 ", 80);
  EXPECT_EQ(m.Key(), "tcp:8080");
  EXPECT_EQ(m.AddArgument(), "tcp::8080-10.0.2.15:80");
  EXPECT_EQ(m.RemoveArgument(), "tcp::8080");
  Mapping u = mapping("UDP", 5353, "10.0.2.15", 53);
  EXPECT_EQ(u.Key(), "udp:5353");
  EXPECT_EQ(u.AddArgument(), "udp::5353-10.0.2.15:53");
}

// NewBlacklist drops 0, -5 and 70000 and collapses the rest into sorted sets. Contains trims and
// lower-cases the protocol, so " TCP " hits. A protocol other than tcp or udp, such as sctp,
// matches no port at all.
TEST(BlacklistTest, ReservedPorts) {
  Blacklist b = NewBlacklist({0, 3389, 70000, 5901, 5701}, {3389, -5});
  EXPECT_EQ(b.tcp, (std::set<int64_t>{3389, 5701, 5901}));
  EXPECT_EQ(b.udp, (std::set<int64_t>{3389}));
  EXPECT_TRUE(b.Contains("tcp", 3389));
  EXPECT_TRUE(b.Contains(" TCP ", 5901));
  EXPECT_TRUE(b.Contains("udp", 3389));
  EXPECT_FALSE(b.Contains("udp", 5901));
  EXPECT_FALSE(b.Contains("tcp", 8080));
  EXPECT_FALSE(b.Contains("tcp", 0));
  EXPECT_FALSE(b.Contains("tcp", 70000));
  for (int64_t p : {3389, 5701, 5901, 0}) EXPECT_FALSE(b.Contains("sctp", p)) << p;
}

TEST(MonitorPayloadTest, Lines) {
  auto line = BuildHumanMonitorLine("  info usernet \n");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"execute":"human-monitor-command","arguments":{"command-line":"info usernet"}})");

  auto escaped = BuildHumanMonitorLine("echo a&b <c> \"q\"");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(*escaped,
            R"({"execute":"human-monitor-command","arguments":{"command-line":"echo a\u0026b \u003cc\u003e \"q\""}})");

  auto blank = BuildHumanMonitorLine(" \t\n");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().text(), "command line is required");
}

// The command is trimmed, but each argument is joined verbatim after one blank. So "
// ctrl-alt-delete" yields two blanks and "a b " keeps its trailing blank. A command holding a
// space, such as "info status", passes through whole.
TEST(MonitorPayloadTest, Commands) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string wantLine;
  } cases[] = {
      {"hostfwd_remove", {"tcp::8080"}, "hostfwd_remove tcp::8080"},
      {" hostfwd_add ", {"tcp::8080-10.0.2.15:80"}, "hostfwd_add tcp::8080-10.0.2.15:80"},
      {"info status", {}, "info status"},
      {"sendkey", {" ctrl-alt-delete", "a b "}, "sendkey  ctrl-alt-delete a b "},
      {"x", {"&"}, "x &"},
  };
  // Each result is parsed back and its command-line value compared, so these rows do not depend on
  // escaping; the exact escaped text is checked once below for "&".
  for (const auto& c : cases) {
    auto got = BuildHumanMonitorCommand(c.command, c.args);
    ASSERT_TRUE(got.has_value()) << c.command;
    auto parsed = base::parseJSON(*got);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)["arguments"]["command-line"], c.wantLine);
    EXPECT_EQ((*parsed)["execute"], "human-monitor-command");
  }
  auto amp = BuildHumanMonitorCommand("x", {"&"});
  EXPECT_EQ(*amp, R"({"execute":"human-monitor-command","arguments":{"command-line":"x \u0026"}})");
  auto blank = BuildHumanMonitorCommand("  ", {"tcp::1"});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().text(), "command is required");
}

// Key order in the reply does not matter. A "return" that is an object rather than a string fails
// the whole read.
TEST(MonitorPayloadTest, ResultFromJSON) {
  auto r = hmpExecuteResultFromJSON(base::json::parse(R"({"return":"Hub 0 (net0):\r\n","id":"7"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, "7");
  EXPECT_EQ(r->output, "Hub 0 (net0):\r\n");
  EXPECT_FALSE(hmpExecuteResultFromJSON(base::json::parse(R"({"return":{}})")).has_value());
}

// Keys come out in field order, not sorted, and the round trip keeps id, enabled and every field
// the key and add argument are built from.
TEST(MappingJSONTest, KeysInFieldOrder) {
  Mapping m = mapping("tcp", 8080, "10.0.2.15", 80);
  EXPECT_EQ(base::marshalCompact(toJSON(m)),
            R"({"id":"pf-1","protocol":"tcp","hostPort":8080,"guestAddress":"10.0.2.15","guestPort":80,"enabled":true})");
  auto back = mappingFromJSON(toJSON(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Key(), "tcp:8080");
  EXPECT_EQ(back->AddArgument(), m.AddArgument());
  EXPECT_EQ(back->id, "pf-1");
  EXPECT_TRUE(back->enabled);
}

// mappingFromJSON checks types only. Missing, null and unknown keys pass, and so do out-of-range
// integers. A fraction, a number too large for an integer (1e30), a quoted port, a numeric
// protocol, a string flag and a non-object are each refused.
TEST(MappingJSONTest, StrictReads) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"hostPort":null,"id":null})", true},
      {R"({"hostPort":70000,"guestPort":-1,"extra":"ignored"})", true},
      {R"({"hostPort":4.7})", false},
      {R"({"guestPort":"80"})", false},
      {R"({"hostPort":1e30})", false},
      {R"({"protocol":6})", false},
      {R"({"enabled":"yes"})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    auto got = mappingFromJSON(base::json::parse(c.text));
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
  }
  // Out-of-range ports reach Validate and its messages.
  auto wide = mappingFromJSON(base::json::parse(R"({"protocol":"tcp","hostPort":70000,"guestPort":80})"));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->hostPort, 70000);
  EXPECT_EQ(validateText(*wide), "hostPort must be between 1 and 65535");
}

}  // namespace
}  // namespace portforward
