/*
 * Validates port-forward mappings and renders them as the text QEMU's hostfwd monitor commands
 * take. A Mapping is normalised (protocol lowercased and trimmed, guest address trimmed or
 * defaulted). It is then checked for protocol, ports and an IPv4 guest address, and turned into
 * add and remove arguments and a key built from protocol and host port. The JSON readers go field
 * by field and treat absent or null as keeping the default. The Build functions wrap a command
 * line in an execute request and marshal it compactly.
 */
#include "internal/portforward/portforward.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace portforward {
namespace {

// Ports 1 to 65535: 0 and anything beyond 16 bits are refused.
bool validPort(int64_t p) { return p >= 1 && p <= 65535; }

enum class AddrKind { Invalid, V4, V6 };

// inet_pton takes exactly the plain textual forms: dotted quads without
// leading zeros (QEMU would read "010" as octal) and IPv6 without a zone.
// It stops at a NUL, so text with one is refused before it is asked.
AddrKind addressKind(const std::string& s) {
  if (s.find('\0') != std::string::npos) return AddrKind::Invalid;
  // Sixteen bytes fit either address family. Only the kind is kept; the parsed bytes are
  // discarded.
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return AddrKind::V4;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return AddrKind::V6;
  return AddrKind::Invalid;
}

// An absent or null key leaves out unchanged and is no error; any other non-string value is an
// error that names the key.
base::Error readString(const base::json& v, const char* key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return {};
  if (!it->is_string()) return base::errorf("{} must be a string", key);
  out = it->get<std::string>();
  return {};
}

base::Error readPort(const base::json& v, const char* key, int64_t& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return {};
  auto got = base::readInt(v, key);
  if (!got) return got.error();
  // The result holds a value that may itself be empty; out changes only when it holds a number.
  if (*got) out = **got;
  return {};
}

}  // namespace

// For example, " TCP " becomes "tcp". Every comparison and rendering below goes through this, so
// case and surrounding spaces never matter.
std::string NormalizeProtocol(std::string_view protocol) { return base::toLower(base::trimSpace(protocol)); }

// Allows 1 to kMaxMappingIDLength bytes, not "." or "..", with no control byte, space, DEL, slash,
// backslash, '?', '#' or '%'. Bytes from 0x80 up pass, so UTF-8 text is accepted.
bool IsNameableMappingID(std::string_view id) {
  if (id.empty() || id.size() > kMaxMappingIDLength || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') return false;
  }
  return true;
}

void Mapping::Normalize(std::string_view defaultGuestAddress) {
  protocol = NormalizeProtocol(protocol);
  guestAddress = base::trimSpace(guestAddress);
  if (guestAddress.empty()) guestAddress = base::trimSpace(defaultGuestAddress);
}

// Works on normalised copies, so the verdict is the same whether or not Normalize ran. It does not
// apply a default address, though.
base::Error Mapping::Validate() const {
  std::string proto = NormalizeProtocol(protocol);
  if (proto != "tcp" && proto != "udp") {
    return base::errorf("protocol must be {} or {}", base::quote("tcp"), base::quote("udp"));
  }
  if (!validPort(hostPort)) return base::newError("hostPort must be between 1 and 65535");
  if (!validPort(guestPort)) return base::newError("guestPort must be between 1 and 65535");
  std::string addr = base::trimSpace(guestAddress);
  if (addr.empty()) return base::newError("guestAddress is required");
  switch (addressKind(addr)) {
    case AddrKind::Invalid:
      return base::newError("guestAddress must be a valid IP address");
    case AddrKind::V6:
      // QEMU's user network forwards to IPv4 guests only; hostfwd_add
      // refuses IPv6 (IPv4-mapped ones included).
      return base::newError("guestAddress must be an IPv4 address");
    case AddrKind::V4:
      break;
  }
  return {};
}

// Only protocol and host port, e.g. "tcp:8080", so mappings to different guests on the same host
// port share a key.
std::string Mapping::Key() const { return fmt::format("{}:{}", NormalizeProtocol(protocol), hostPort); }

std::string Mapping::AddArgument() const {
  return fmt::format("{}::{}-{}:{}", NormalizeProtocol(protocol), hostPort, base::trimSpace(guestAddress),
                     guestPort);
}

// Removal needs only protocol and host port, e.g. "tcp::8080", the same pair that Key uses.
std::string Mapping::RemoveArgument() const {
  return fmt::format("{}::{}", NormalizeProtocol(protocol), hostPort);
}

// Writes the fields as stored, without normalising, so a round trip through mappingFromJSON keeps
// them exactly.
base::json toJSON(const Mapping& m) {
  base::json out = base::json::object();
  out["id"] = m.id;
  out["protocol"] = m.protocol;
  out["hostPort"] = m.hostPort;
  out["guestAddress"] = m.guestAddress;
  out["guestPort"] = m.guestPort;
  out["enabled"] = m.enabled;
  return out;
}

// Fields are read in order and the first error skips the rest. Absent or null fields keep
// Mapping's defaults.
base::Result<Mapping> mappingFromJSON(const base::json& v) {
  if (!v.is_object()) return base::fail(base::newError("decode port forward: not an object"));
  Mapping m;
  base::Error err;
  if (!err) err = readString(v, "id", m.id);
  if (!err) err = readString(v, "protocol", m.protocol);
  if (!err) err = readPort(v, "hostPort", m.hostPort);
  if (!err) err = readString(v, "guestAddress", m.guestAddress);
  if (!err) err = readPort(v, "guestPort", m.guestPort);
  if (!err) {
    auto it = v.find("enabled");
    if (it != v.end() && !it->is_null()) {
      if (!it->is_boolean()) {
        err = base::newError("enabled must be a boolean");
      } else {
        m.enabled = it->get<bool>();
      }
    }
  }
  if (err) return base::fail(base::wrap(err, "decode port forward"));
  return m;
}

// Any protocol other than tcp or udp is never contained.
bool Blacklist::Contains(std::string_view protocol, int64_t port) const {
  std::string proto = NormalizeProtocol(protocol);
  if (proto == "tcp") return tcp.contains(port);
  if (proto == "udp") return udp.contains(port);
  return false;
}

// Out-of-range ports are dropped without an error, so Contains can never match them.
Blacklist NewBlacklist(const std::vector<int64_t>& tcp, const std::vector<int64_t>& udp) {
  Blacklist b;
  for (int64_t p : tcp)
    if (validPort(p)) b.tcp.insert(p);
  for (int64_t p : udp)
    if (validPort(p)) b.udp.insert(p);
  return b;
}

base::json toJSON(const HMPExecuteRequest& r) {
  base::json args = base::json::object();
  args["command-line"] = r.commandLine;
  base::json out = base::json::object();
  out["execute"] = r.execute;
  out["arguments"] = std::move(args);
  return out;
}

// A missing "return" leaves output empty rather than failing.
base::Result<HMPExecuteResult> hmpExecuteResultFromJSON(const base::json& v) {
  if (!v.is_object()) return base::fail(base::newError("decode human monitor reply: not an object"));
  HMPExecuteResult r;
  base::Error err = readString(v, "id", r.id);
  if (!err) err = readString(v, "return", r.output);
  if (err) return base::fail(base::wrap(err, "decode human monitor reply"));
  return r;
}

// Only surrounding space is trimmed; the inner text reaches the monitor as given.
base::Result<std::string> BuildHumanMonitorLine(std::string_view line) {
  std::string trimmed = base::trimSpace(line);
  if (trimmed.empty()) return base::fail(base::newError("command line is required"));
  HMPExecuteRequest req;
  req.commandLine = std::move(trimmed);
  return base::marshalCompact(toJSON(req));
}

// Arguments are appended after single spaces, without quoting or trimming, so an argument that
// holds spaces reaches the monitor as several words.
base::Result<std::string> BuildHumanMonitorCommand(std::string_view command, const std::vector<std::string>& args) {
  std::string line = base::trimSpace(command);
  if (line.empty()) return base::fail(base::newError("command is required"));
  for (const auto& a : args) {
    line += ' ';
    line += a;
  }
  HMPExecuteRequest req;
  req.commandLine = std::move(line);
  return base::marshalCompact(toJSON(req));
}

}  // namespace portforward
