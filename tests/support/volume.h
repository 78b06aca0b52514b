// A small volume of a test's own: a tmpfs mounted on a folder while the
// object lives, for writes that must fail for real (a full disk) or steps
// that must find too little room. Mounting needs root; ok() tells.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

class SmallVolume {
 public:
  // Creates path when missing and mounts a tmpfs of `bytes` on it.
  SmallVolume(std::string path, uint64_t bytes);
  // Unmounts (lazily, so a file still open cannot keep it).
  ~SmallVolume();
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool ok() const { return error_.empty(); }
  // Why the mount failed.
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  // Writes a filler file until the volume takes no more; false when it
  // stopped for another reason than a full volume.
  bool fill();
  // Removes the filler again.
  void makeRoom();

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace testsupport
