// The ISO service: turns a Windows install ISO into an unattended one. It
// unpacks the ISO with 7z, writes autounattend.xml from a dockur template and
// the install settings, puts the VirtIO drivers into the boot image (and, for
// the versions that need it, into the OEM folder) and builds a new bootable
// ISO with genisoimage. One Service per workspace; it holds no state between
// runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/dockur/dockur.h"
#include "internal/events/events.h"

namespace iso {

// One progress report: Phase is "extract", "patch", "drivers", "build" or
// "done"; Percent runs from 0 to 100.
struct ProgressUpdate {
  std::string Phase;
  double Percent = 0;
  std::string Message;
};

using ProgressFunc = std::function<void(const ProgressUpdate&)>;

// The input of one preparation.
struct Request {
  std::string InputISO;            // the Windows ISO to unpack; required
  std::string OutputISO;           // where the prepared ISO goes; required
  std::string Version;             // normalised version: selects the template and the driver folder
  std::string Language;            // normalised language: its culture drives the language settings
  std::string Region;              // user and system locale; empty means the culture
  std::string Keyboard;            // input locale; empty means the culture
  std::string Username;            // the Windows account name
  std::string Password;            // empty means config::DefaultInstallPassword()
  std::string Edition;             // replaces STANDARD in "SERVERSTANDARD</Value>"; empty or "PRO" keeps it
  std::string Key;                 // product key; empty keeps the template's
  int64_t Width = 0;               // below 1 means 1280
  int64_t Height = 0;              // below 1 means 720
  std::string QuoravelUID;         // file-share user id; empty leaves the shortcut out
  std::string QuoravelBoxDomain;   // the share's host is "file." followed by this
  std::string DriversArchivePath;  // the VirtIO drivers archive
  std::string AssetsDir;           // dockur's template directory
  std::string WorkingDir;          // scratch: "unpack" and "drivers", removed when the run ends
  ProgressFunc OnProgress;         // may be empty; called on the caller's thread
  // May be empty. Called on the caller's thread once the new ISO is
  // complete, right before it replaces OutputISO; an error ends the run
  // with that error and OutputISO as it was.
  std::function<base::Error()> BeforeReplace;
};

class Service {
 public:
  // Builds the prepared ISO, running to the end on the caller's thread, and
  // publishes iso.* events on the hub (nothing on failure: the caller
  // reports it). The new ISO replaces OutputISO by rename only once it is
  // complete, so a failed or cancelled run leaves the earlier one (if any)
  // in place and no temporary file. When ctx ends, the running program is
  // killed and the error names it; every program ends with this process,
  // however it ends. The scratch trees under WorkingDir are removed when
  // the run ends: each holds a copy of the ISO's size. A volume without room
  // for the unpacked tree (the input's size) or the new ISO (the tree's)
  // fails the run before that step writes: "not enough free space in %s:
  // need %d bytes, have %d".
  base::Error Prepare(const base::Context& ctx, Request req) const;

 private:
  friend std::shared_ptr<Service> NewService(dockur::Shim shim, std::shared_ptr<events::Hub> hub);
  Service(dockur::Shim shim, std::shared_ptr<events::Hub> hub);

  base::Error injectVirtIODrivers(const base::Context& ctx, const std::string& unpackDir, const Request& req) const;

  dockur::Shim shim_;                 // the server's script shim (for the culture lookup)
  std::shared_ptr<events::Hub> hub_;  // the workspace's hub
};

// A service publishing on hub. Any number of threads may use it, but one
// workspace runs one Prepare at a time (the scratch trees are shared).
std::shared_ptr<Service> NewService(dockur::Shim shim, std::shared_ptr<events::Hub> hub);

// The answer-file template for version in assetsDir: the first existing
// "<candidate>.xml" of the version as given, its lower-cased form without a
// trailing "-eval", and with "-enterprise-iot-eval" -> "-iot",
// "-enterprise-ltsc-eval" -> "-ltsc", "-enterprise-eval" -> "-enterprise".
// Only plain names (ASCII letters, digits, ".", "_", "-", no "..") are tried.
// trimCandidates trims each candidate first (the prepared-ISO fingerprint's
// choice). Error: "no template xml found for version <version>".
base::Result<std::string> findTemplate(const std::string& assetsDir, const std::string& version,
                                       bool trimCandidates = false);

// Removes the scratch trees "unpack" and "drivers" under workingDir (what
// a run that died left there); missing ones count as removed.
base::Error removeScratch(const std::string& workingDir);

// The shapes the file-share values must have before they enter the shortcut
// command: a box domain of two or more host-name labels ("valid
// quoravelBoxDomain is required") and a user id of letters, digits, ".", "_"
// and "-", or empty ("valid quoravelUID is required for SMB shortcut").
base::Error validateQuoravelFiles(std::string_view uid, std::string_view boxDomain);

}  // namespace iso
