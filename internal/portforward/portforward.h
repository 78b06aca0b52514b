// One host-to-guest port forward through QEMU's user network: its model,
// normalisation and validation, the human-monitor arguments that add and
// remove it, the reserved host ports, and the QMP payloads that carry a
// human-monitor command line. No state, no I/O.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace portforward {

struct Mapping {
  std::string id;            // identity chosen by the API
  std::string protocol;      // "tcp" or "udp"
  int64_t hostPort = 0;      // 1..65535 once valid
  std::string guestAddress;  // guest IPv4 address
  int64_t guestPort = 0;     // 1..65535 once valid
  bool enabled = false;      // applied to the running machine

  // Normalises the protocol, trims the guest address and fills in the
  // trimmed default when it is empty. Nothing else changes.
  void Normalize(std::string_view defaultGuestAddress);
  // The first failing check's error, or the empty error. Does not change
  // the mapping.
  base::Error Validate() const;
  // "tcp:8080": two forwards with one key cannot coexist.
  std::string Key() const;
  // "tcp::8080-10.0.2.15:80", the argument of "hostfwd_add".
  std::string AddArgument() const;
  // "tcp::8080", the argument of "hostfwd_remove".
  std::string RemoveArgument() const;

  bool operator==(const Mapping&) const = default;
};

// JSON form with the keys id, protocol, hostPort, guestAddress, guestPort,
// enabled in that order (the state file's and the API's).
base::json toJSON(const Mapping& m);
// Reads that form. Missing or null keys keep their zero value; a wrong type
// or a non-integer port (4.7) is an error. Ranges are left to Validate.
base::Result<Mapping> mappingFromJSON(const base::json& v);

// Trimmed and lower-cased.
std::string NormalizeProtocol(std::string_view protocol);

// The longest mapping id, in bytes.
inline constexpr size_t kMaxMappingIDLength = 64;
// True when a removal's request path can name id as it stands: 1 to
// kMaxMappingIDLength bytes, neither "." nor "..", and no "/", "\", "?",
// "#", "%", blank or control character (path cleaning, the query, the
// fragment and percent-decoding would each change it on the way).
bool IsNameableMappingID(std::string_view id);

// Host ports that may not be forwarded, per protocol.
struct Blacklist {
  std::set<int64_t> tcp;
  std::set<int64_t> udp;

  // True when the normalised protocol's set holds port; other protocols
  // are never contained.
  bool Contains(std::string_view protocol, int64_t port) const;
};

// Keeps only the ports between 1 and 65535.
Blacklist NewBlacklist(const std::vector<int64_t>& tcp, const std::vector<int64_t>& udp);

// {"execute":"human-monitor-command","arguments":{"command-line":..}}.
struct HMPExecuteRequest {
  std::string execute = "human-monitor-command";
  std::string commandLine;  // arguments.command-line
};
base::json toJSON(const HMPExecuteRequest& r);

// The QMP reply: {"id":..,"return":"monitor output"}.
struct HMPExecuteResult {
  std::string id;
  std::string output;  // "return"
};
// Missing keys stay empty; a member of the wrong type is an error.
base::Result<HMPExecuteResult> hmpExecuteResultFromJSON(const base::json& v);

// Compact JSON of the request for the trimmed line; "command line is
// required" when it is blank.
base::Result<std::string> BuildHumanMonitorLine(std::string_view line);
// The trimmed command and its arguments joined by single blanks (arguments
// are neither trimmed nor quoted); "command is required" when blank.
base::Result<std::string> BuildHumanMonitorCommand(std::string_view command,
                                                   const std::vector<std::string>& args);

}  // namespace portforward
