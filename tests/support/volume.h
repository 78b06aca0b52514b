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

// A small ext4 file system of a test's own: an image file, loop-mounted on
// a folder while the object lives, whose inodes and blocks run out as a real
// disk's do. Mounting needs root and a free loop device; ok() tells.
class Ext4Volume {
 public:
  // Makes an image of `bytes` at image (no blocks reserved for root) with
  // about `inodes` inodes, and mounts it on path, made when missing.
  Ext4Volume(std::string image, std::string path, uint64_t bytes, uint64_t inodes);
  // Unmounts (lazily, so a file still open cannot keep it) and removes the image.
  ~Ext4Volume();
  Ext4Volume(const Ext4Volume&) = delete;
  Ext4Volume& operator=(const Ext4Volume&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  // Takes every free inode with empty files, or every free block with one
  // file; false when that stopped for another reason than a full volume.
  bool fillInodes();
  bool fillBlocks();
  // Removes what the fills made.
  void makeRoom();
  uint64_t freeInodes() const;
  uint64_t freeBytes() const;

 private:
  std::string image_;
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace testsupport
