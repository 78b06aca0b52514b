// Prepares one padded fake install ISO through the ISO service and with a
// shell script that runs the same command sequence (7z, wimlib-imagex, cp,
// genisoimage, then sync of the output), in one run, taking turns at going
// first; prints every time and the ratio of the medians.
//
//   iso_bench [padding bytes] [folder] [rounds]   (defaults: 1000000000, the current folder, 6)
//   ISO_BENCH_PHASES=1 also prints when the service reported each progress step.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/dockur/dockur.h"
#include "internal/events/events.h"
#include "internal/iso/iso.h"
#include "internal/iso/testdata/fixtures.h"

#ifndef WINVM_SOURCE_DIR
// Falls back to the current folder so define.sh and the assets are found when run from the source
// root.
#define WINVM_SOURCE_DIR "."
#endif

namespace {

using Seconds = std::chrono::duration<double>;

// The service's steps for win11x64 with the standard drivers archive.
constexpr const char* kScript = R"SH(set -euo pipefail
in=$1 work=$2 out=$3 answer=$4 drivers=$5
rm -rf "$work/unpack"; mkdir -p "$work/unpack"
7z x "$in" -o"$work/unpack" >/dev/null
cp "$answer" "$work/unpack/autounattend.xml"
wim="$work/unpack/sources/boot.wim"
wimlib-imagex info "$wim" 2 >/dev/null
rm -rf "$work/drivers"; mkdir -p "$work/drivers/stage" "$work/drivers/unpacked"
7z x -y "$drivers" -o"$work/drivers/stage" >/dev/null
7z x -y "$work/drivers/stage/drivers.tar" -o"$work/drivers/unpacked" >/dev/null
root="$work/drivers/unpacked/virtio-win" pe="$work/drivers/\$WinPEDriver\$"
mkdir -p "$pe"
for d in qxl viofs sriov smbus qxldod viorng viostor viomem NetKVM Balloon vioscsi pvpanic vioinput viogpudo vioserial qemupciserial; do
  if [ -d "$root/$d/w11/amd64" ]; then mkdir -p "$pe/$d"; cp -Lr "$root/$d/w11/amd64/." "$pe/$d"; fi
done
oem="$work/unpack/\$OEM\$/\$\$/Drivers"
mkdir -p "$oem"; cp -Lr "$pe/." "$oem"; rm -rf "$pe/viogpudo"
wimlib-imagex update "$wim" 2 --command "delete --force --recursive /\$WinPEDriver\$" >/dev/null 2>&1 || true
wimlib-imagex update "$wim" 2 --command "add $pe /\$WinPEDriver\$" >/dev/null
rm -f "$out"
genisoimage -o "$out" -b boot/etfsboot.com -no-emul-boot -c BOOT.CAT -iso-level 4 -J -l -D -N -joliet-long \
  -relaxed-filenames -V Windows -udf -boot-info-table -eltorito-alt-boot -eltorito-boot \
  efi/microsoft/boot/efisys_noprompt.bin -no-emul-boot -allow-limited-size -quiet "$work/unpack"
sync "$out"
)SH";

// Needs at least one value; for an even count it takes the upper middle, e.g. with 6 rounds the
// fourth smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Returns -1 when the file is missing, which the round line prints as the size.
int64_t fileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t padding = argc > 1 ? std::stoll(argv[1]) : 1000000000;
  std::string folder = base::absPath(argc > 2 ? argv[2] : ".");
  int rounds = argc > 3 ? std::stoi(argv[3]) : 6;
  std::string dir = base::joinPath(folder, "iso-bench");
  // e is reassigned inside the condition, so a failed removal or a failed mkdirAll both reach the
  // same message.
  if (base::Error e = base::removeAll(dir); e || (e = base::mkdirAll(dir))) {
    fmt::print(stderr, "{}\n", e.text());
    return 1;
  }
  std::string input = base::joinPath(dir, "input.iso");
  std::string drivers = base::joinPath(dir, "drivers.txz");
  fmt::print("building a fake ISO with {} bytes of padding in {}\n", padding, dir);
  if (base::Error e = iso::testdata::makeFakeISO(base::joinPath(dir, "fixture"), input, {.padding = padding})) {
    fmt::print(stderr, "fixture: {}\n", e.text());
    return 1;
  }
  if (base::Error e = iso::testdata::makeDriversArchive(dir, drivers, iso::testdata::standardDrivers())) {
    fmt::print(stderr, "drivers: {}\n", e.text());
    return 1;
  }
  (void)base::removeAll(base::joinPath(dir, "fixture"));  // only the ISO is needed now
  std::string assets = base::joinPath(WINVM_SOURCE_DIR, "internal/dockur/assets");
  std::string scriptPath = base::joinPath(dir, "prepare.sh");
  if (base::Error e = base::writeFileAtomic(scriptPath, kScript)) {
    fmt::print(stderr, "{}\n", e.text());
    return 1;
  }

  // The hub is only handed to the service; nothing here subscribes to it.
  auto hub = events::NewHub();
  auto svc = iso::NewService(dockur::NewShim(base::joinPath(WINVM_SOURCE_DIR, "internal/dockur/define.sh")), hub);
  std::string output = base::joinPath(dir, "images/windows.boot.iso");
  std::vector<double> scriptTimes, serviceTimes;
  std::string phases;
  // Arguments follow the script's $1 to $5: input, work folder, output, answer file, drivers
  // archive.
  auto runScript = [&]() -> base::Error {
    base::SpawnOptions opts;
    opts.program = "bash";
    opts.args = {scriptPath, input, base::joinPath(dir, "script-work"), base::joinPath(dir, "script.iso"),
                 base::joinPath(assets, "win11x64.xml"), drivers};
    auto r = base::run(base::Context::background(), opts);
    if (!r) return r.error();
    if (!r->status.success()) return base::errorf("script failed: {}", r->output);
    return {};
  };
  // start is taken inside, so progress times are relative to this run, and phases is cleared so
  // only the latest service run's steps print.
  auto runService = [&]() -> base::Error {
    auto start = std::chrono::steady_clock::now();
    iso::Request req;
    req.InputISO = input;
    req.OutputISO = output;
    req.Version = "win11x64";
    req.Language = "en";
    req.Username = "Docker";
    req.Password = "secret";
    req.DriversArchivePath = drivers;
    req.AssetsDir = assets;
    req.WorkingDir = base::joinPath(dir, "service-work");
    phases.clear();
    req.OnProgress = [&](const iso::ProgressUpdate& u) {
      phases += fmt::format(" {}@{:.2f}", u.Percent, Seconds(std::chrono::steady_clock::now() - start).count());
    };
    return svc->Prepare(base::Context::background(), req);
  };
  // The time is recorded even when f fails; the pending writeback is flushed first, as in the
  // script's own final sync.
  auto timed = [&](auto& f, std::vector<double>& times) {
    ::sync();
    auto start = std::chrono::steady_clock::now();
    base::Error err = f();
    times.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
    return err;
  };
  for (int round = 0; round < rounds; ++round) {
    // Whichever goes second finds the page cache fuller: the order alternates.
    base::Error err;
    if (round % 2 == 0) {
      // The second of the pair runs only if the first succeeded, so a failed round has no second
      // time.
      if (!(err = timed(runScript, scriptTimes))) err = timed(runService, serviceTimes);
    } else {
      if (!(err = timed(runService, serviceTimes))) err = timed(runScript, scriptTimes);
    }
    if (err) {
      fmt::print(stderr, "{}\n", err.text());
      return 1;
    }
    fmt::print("round {} ({} first): script {:.3f} s ({} bytes), service {:.3f} s ({} bytes)\n", round + 1,
               round % 2 == 0 ? "script" : "service", scriptTimes.back(), fileSize(base::joinPath(dir, "script.iso")),
               serviceTimes.back(), fileSize(output));
    if (std::getenv("ISO_BENCH_PHASES")) fmt::print("  service progress (percent@seconds):{}\n", phases);
  }
  // Medians resist one slow round; e.g. script 50 s and service 45 s print 0.900, so below 1 the
  // service is faster.
  double s = median(scriptTimes), v = median(serviceTimes);
  fmt::print("median: script {:.3f} s, service {:.3f} s, service/script {:.3f}\n", s, v, v / s);
  (void)base::removeAll(dir);
  return 0;
}
