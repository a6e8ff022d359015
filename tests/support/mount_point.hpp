#pragma once

// A mount made for one scope, for tests of what must never be changed across one: a
// folder bound at another path (of the same file system, so only the mount tells it),
// or a new tmpfs. Needs root (CAP_SYS_ADMIN); a test skips when the mount fails.

#include <sys/mount.h>

#include <string>

namespace lirn::testing {

class MountPoint {
 public:
  enum Kind { Bind, Tmpfs };

  // Mounts at the existing folder `target`: `source` bound there, or a new tmpfs.
  MountPoint(Kind kind, const std::string& source, std::string target) : target_(std::move(target)) {
    const int rc = kind == Bind ? ::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr)
                                : ::mount("lirn-test", target_.c_str(), "tmpfs", 0, "mode=0755");
    mounted_ = rc == 0;
  }
  ~MountPoint() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  MountPoint(const MountPoint&) = delete;
  MountPoint& operator=(const MountPoint&) = delete;

  explicit operator bool() const { return mounted_; }

 private:
  std::string target_;
  bool mounted_ = false;
};

}  // namespace lirn::testing
