// The checks of the machine operations that need no running machine:
// snapshot names, monitor output, forward mappings and the answer records.
#include <gtest/gtest.h>

#include <shared_mutex>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/vm/manager.h"
#include "internal/vm/testdata/manager_peer.h"
#include "tests/support/support.h"

namespace vm {
namespace {

// Builds an enabled mapping with id "fwd". An empty guest address leaves it to the normaliser to
// fill in.
portforward::Mapping mapping(std::string protocol, int64_t hostPort, std::string guestAddress = "",
                             int64_t guestPort = 80) {
  portforward::Mapping m;
  m.id = "fwd";
  m.protocol = std::move(protocol);
  m.hostPort = hostPort;
  m.guestAddress = std::move(guestAddress);
  m.guestPort = guestPort;
  m.enabled = true;
  return m;
}

// Shared expected error texts: the first character is checked before the rest.
const char* kStartRule = "snapshot name must start with a letter or number";
const char* kCharRule = "snapshot name may only contain letters, numbers, '-', '_' and '.'";

// The first character must be an ASCII letter or digit, the rest ASCII letters, digits, '-', '_'
// or '.'. A non-ASCII letter fails the start rule or the character rule depending on its position,
// and an empty name has its own message.
TEST(SnapshotName, Rules) {
  struct Case {
    std::string name;
    std::string want;  // "" for valid
  } cases[] = {
      {"a", ""},
      {"Base_1-2.3", ""},
      {"9lives", ""},
      {"", "snapshot name is required"},
      {"-x", kStartRule},
      {".x", kStartRule},
      {"_x", kStartRule},
      {"\xc3\xa9t\xc3\xa9", kStartRule},  // a letter outside ASCII
      {"my snap", kCharRule},
      {"a/b", kCharRule},
      {"caf\xc3\xa9", kCharRule},
      {"a\n", kCharRule},
  };
  for (const auto& c : cases) {
    base::Error err = validateSnapshotName(c.name);
    EXPECT_EQ(err.text(), c.want) << base::quote(c.name);
  }
}

// Words such as "Could not", "invalid", "unknown command", "Error", "FAILED", "can't" and "in use"
// mark an error whatever their case. Blank output and a plain success message do not.
TEST(MonitorOutput, ErrorWords) {
  struct Case {
    std::string output;
    bool error;
  } cases[] = {
      {"", false},
      {"  \r\n", false},
      {"host forwarding rule for tcp::8080 removed", false},
      {"Could not set up host forwarding rule 'tcp::8080-20.20.20.21:80'", true},
      {"invalid format", true},
      {"unknown command: 'foo'", true},
      {"Error: device not found", true},
      {"migration FAILED", true},
      {"can't open file", true},
      {"device is in use", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hmpOutputLooksLikeError(c.output), c.error) << base::quote(c.output);
}

class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = config::Default(dir_.path());
    // With display 3, the cases below expect tcp 5903 and 5703 to be reserved, while udp 5903 and
    // tcp 5900 are not.
    cfg_.vm.vncDisplay = 3;
    m_ = NewManager(lockedConfig(cfg_, cfgMu_), events::NewHub());
  }
  testsupport::TempDir dir_;
  config::Config cfg_;
  std::shared_mutex cfgMu_;
  std::shared_ptr<Manager> m_;
};

// The protocol is trimmed and lower-cased and a blank guest address is replaced by the default
// guest, all in place. A null mapping is refused with its own message.
TEST_F(MappingTest, NormalisesInPlaceWithTheDefaultGuest) {
  EXPECT_EQ(m_->DefaultGuestAddress(), "20.20.20.21");
  portforward::Mapping mp = mapping(" TCP ", 8080, "  ");
  EXPECT_FALSE(m_->NormalizeAndValidateMapping(&mp));
  EXPECT_EQ(mp.protocol, "tcp");
  EXPECT_EQ(mp.guestAddress, "20.20.20.21");
  EXPECT_EQ(m_->NormalizeAndValidateMapping(nullptr).text(), "mapping is required");
}

// 3389 is reserved for both protocols, 5903 and 5703 only for tcp. The error carries
// ErrHostPortReserved and the port in its text.
TEST_F(MappingTest, RefusesReservedHostPorts) {
  struct Case {
    std::string protocol;
    int64_t port;
    bool reserved;
  } cases[] = {
      {"tcp", 3389, true},  {"udp", 3389, true},  {"tcp", 5903, true},  {"tcp", 5703, true},
      {"udp", 5903, false}, {"tcp", 5900, false}, {"tcp", 3390, false},
  };
  for (const auto& c : cases) {
    portforward::Mapping mp = mapping(c.protocol, c.port);
    base::Error err = m_->NormalizeAndValidateMapping(&mp);
    EXPECT_EQ(base::is(err, ErrHostPortReserved), c.reserved) << c.protocol << " " << c.port << ": " << err.text();
    EXPECT_EQ(err.text(), c.reserved ? fmt::format("host port is reserved: {}", c.port) : "");
  }
}

// An invalid guest address is reported even when the host port is also reserved, so a caller
// checking ErrHostPortReserved does not see it here.
TEST_F(MappingTest, ValidationComesBeforeTheReservedPorts) {
  portforward::Mapping mp = mapping("tcp", 3389, "example.org");
  base::Error err = m_->NormalizeAndValidateMapping(&mp);
  EXPECT_EQ(err.text(), "guestAddress must be a valid IP address");
  EXPECT_FALSE(base::is(err, ErrHostPortReserved));
}

// Keys follow field order, and createdAt is UTC with milliseconds, e.g. 1700000000123000000 ns
// gives 22:13:20.123Z. An empty list marshals to "[]", and a default result to zero values and an
// empty mode.
TEST(AnswerRecords, KeysInFieldOrder) {
  Snapshot s{.id = "1",
             .name = "base",
             .createdAt = base::fromUnixNanos(1700000000123000000),
             .vmSize = 0,
             .vmClock = 3000000005,
             .icount = -1};
  EXPECT_EQ(base::marshalCompact(toJSON(s)),
            R"({"id":"1","name":"base","createdAt":"2023-11-14T22:13:20.123Z","vmSize":0,"vmClock":3000000005,)"
            R"("icount":-1})");
  EXPECT_EQ(base::marshalCompact(toJSON(std::vector<Snapshot>{})), "[]");
  EXPECT_EQ(base::marshalCompact(toJSON(ForcePowerOffResult{true, true, "sigkill", 2004})),
            R"({"stopped":true,"forced":true,"mode":"sigkill","durationMs":2004})");
  EXPECT_EQ(base::marshalCompact(toJSON(ForcePowerOffResult{})),
            R"({"stopped":false,"forced":false,"mode":"","durationMs":0})");
}

}  // namespace
}  // namespace vm
