// The disk of a stopped machine: reset and internal snapshots through
// qemu-img. The list takes no lock and reads the disk shared, so it also
// answers while QEMU holds the image locked.
#include <cerrno>
#include <cstdio>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/vm/manager.h"
#include "internal/vm/qemu_img.h"

namespace vm {

// One snapshot action for changeSnapshot: the qemu-img operation to run, plus the event type and
// message that are published only after that run succeeds. CreateSnapshot, DeleteSnapshot and
// RestoreSnapshot each pass their own.
struct SnapshotChange {
  QEMUImgSnapshotOp op;
  const char* event;  // published on success, with the data {"name"}
  const char* message;
};

const base::Error ErrCannotDeleteDiskWhileRunning = base::sentinel("cannot delete disk while vm is running");
// ResetDisk and changeSnapshot return these sentinels themselves rather than wrapped, so a caller
// can tell the running-machine refusal from other failures.
const base::Error ErrCannotManageSnapshotsWhileRunning = base::sentinel("cannot manage snapshots while vm is running");

namespace {

// Checks ASCII ranges only, so the result does not depend on the C locale the way std::isalnum
// does, and bytes of 0x80 and above are always rejected.
bool isASCIIAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Folds nsec into the range 0 to 999999999 and carries the rest into sec. For example, sec 5 and
// nsec 2500000000 become 7 and 500000000, while sec 10 and nsec -1 become 9 and 999999999.
base::Time snapshotTime(int64_t sec, int64_t nsec) {
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return base::Time{sec, static_cast<int32_t>(nsec), 0};
}

}  // namespace

// createdAt goes out as RFC 3339 text, and vmClock is the nanosecond count built in ListSnapshots.
base::json toJSON(const Snapshot& s) {
  return base::json{{"id", s.id},         {"name", s.name},       {"createdAt", base::formatRFC3339(s.createdAt)},
                    {"vmSize", s.vmSize}, {"vmClock", s.vmClock}, {"icount", s.icount}};
}

// An empty list gives the JSON array "[]", never null.
base::json toJSON(const std::vector<Snapshot>& list) {
  base::json out = base::json::array();
  for (const auto& s : list) out.push_back(toJSON(s));
  return out;
}

// The name must be non-empty, start with an ASCII letter or digit, and contain only those
// characters or '-', '.' and '_' after that. For example, "-x" fails the first-character check and
// "a b" fails in the loop. Trimming is left to the caller.
base::Error validateSnapshotName(std::string_view name) {
  if (name.empty()) return base::newError("snapshot name is required");
  if (!isASCIIAlnum(static_cast<unsigned char>(name[0]))) {
    return base::newError("snapshot name must start with a letter or number");
  }
  for (unsigned char c : name.substr(1)) {
    if (!isASCIIAlnum(c) && c != '-' && c != '.' && c != '_') {
      return base::newError("snapshot name may only contain letters, numbers, '-', '_' and '.'");
    }
  }
  return {};
}

// The name is checked before the lock is taken. mu is then held through the running check, the
// disk check and the whole qemu-img run, and the event is published only when qemu-img succeeds.
base::Error Manager::changeSnapshot(const base::Context& ctx, const std::string& rawName,
                                    const SnapshotChange& change) {
  // Surrounding spaces are dropped, so " base " acts on the snapshot "base", and "  " becomes
  // empty and is refused.
  std::string name = base::trimSpace(rawName);
  if (base::Error err = validateSnapshotName(name)) return err;

  std::lock_guard g(mu);
  if (isRunningLocked()) return ErrCannotManageSnapshotsWhileRunning;
  std::string disk = DiskPath();
  // Unlike ListSnapshots, a missing disk is an error here, and qemu-img is never started for it.
  if (auto st = base::statPath(disk); !st) return st.error();
  config::Config c = configCopy();
  if (base::Error err = runQEMUImgSnapshot(ctx, c.vm.qemuImgBinary, change.op, name, disk)) return err;
  publish(change.event, change.message, base::json{{"name", name}});
  return {};
}

// Deleting a disk that is already gone counts as success with deleted false and publishes nothing.
// Any other remove failure is returned with its errno, and only an actual deletion publishes
// vm.disk.reset.
base::Result<ResetDiskResult> Manager::ResetDisk() {
  std::lock_guard g(mu);
  if (isRunningLocked()) return base::fail(ErrCannotDeleteDiskWhileRunning);
  std::string path = DiskPath();
  if (std::remove(path.c_str()) != 0) {
    if (errno == ENOENT) return ResetDiskResult{path, false};
    return base::fail(base::sysError("remove", path, errno));
  }
  publish("vm.disk.reset", "vm disk deleted", base::json{{"path", path}});
  return ResetDiskResult{path, true};
}

// Takes no lock on mu. A missing disk gives an empty list instead of an error, and so does a disk
// that vanishes before qemu-img reads it.
base::Result<std::vector<Snapshot>> Manager::ListSnapshots(const base::Context& ctx) {
  std::vector<Snapshot> out;
  std::string disk = DiskPath();
  if (auto st = base::statPath(disk); !st) {
    if (base::isNotExist(st.error())) return out;
    return base::fail(st.error());
  }
  config::Config c = configCopy();
  auto info = readQEMUImgInfo(ctx, c.vm.qemuImgBinary, disk);
  if (!info) {
    // The disk went away between the check and the run.
    if (info.error().text().find("No such file or directory") != std::string::npos) return out;
    return base::fail(info.error());
  }
  for (const auto& s : info->snapshots) {
    Snapshot snap;
    // Both id and tag are trimmed, so " 1 " and " base " come back as "1" and "base".
    snap.id = base::trimSpace(s.id);
    snap.name = base::trimSpace(s.tag);
    snap.createdAt = snapshotTime(s.dateSec, s.dateNsec);
    snap.vmSize = s.vmSize;
    // The two clock fields become one nanosecond count: 3 s and 5 ns give 3000000005.
    snap.vmClock = s.vmClockSec * 1000000000 + s.vmClockNsec;
    snap.icount = s.icount;
    out.push_back(std::move(snap));
  }
  return out;
}

base::Error Manager::CreateSnapshot(const base::Context& ctx, const std::string& name) {
  return changeSnapshot(ctx, name, {QEMUImgSnapshotOp::Create, "vm.snapshot.create", "snapshot created"});
}

base::Error Manager::DeleteSnapshot(const base::Context& ctx, const std::string& name) {
  return changeSnapshot(ctx, name, {QEMUImgSnapshotOp::Delete, "vm.snapshot.delete", "snapshot deleted"});
}

base::Error Manager::RestoreSnapshot(const base::Context& ctx, const std::string& name) {
  return changeSnapshot(ctx, name, {QEMUImgSnapshotOp::Apply, "vm.snapshot.restore", "snapshot restored"});
}

}  // namespace vm
