#pragma once

// A mount made for one scope, for tests of what must never be changed across one: a
// folder bound at another path (of the same file system, so only the mount tells it),
// or a new tmpfs. Needs root (CAP_SYS_ADMIN); a test skips when the mount fails.

#include <sys/mount.h>
#include <sys/stat.h>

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

// An overlay mounted at the existing folder `target` for one scope, its lower layer a
// tmpfs of its own and its upper layer in the folder `layers`, as a live system's root
// is built: each file there reports the device of the layer it lies on, not its
// folder's. Needs root; false when a mount fails.
class OverlayMount {
 public:
  OverlayMount(const std::string& layers, std::string target) : target_(std::move(target)), lower_(layers + "/lower") {
    const std::string upper = layers + "/upper";
    const std::string work = layers + "/work";
    for (const auto& dir : {layers, lower_, upper, work}) ::mkdir(dir.c_str(), 0755);
    lower_mounted_ = ::mount("lirn-test", lower_.c_str(), "tmpfs", 0, "mode=0755") == 0;
    const std::string options = "lowerdir=" + lower_ + ",upperdir=" + upper + ",workdir=" + work;
    mounted_ = lower_mounted_ && ::mount("overlay", target_.c_str(), "overlay", 0, options.c_str()) == 0;
  }
  ~OverlayMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
    if (lower_mounted_) ::umount2(lower_.c_str(), MNT_DETACH);
  }
  OverlayMount(const OverlayMount&) = delete;
  OverlayMount& operator=(const OverlayMount&) = delete;

  explicit operator bool() const { return mounted_; }

 private:
  std::string target_;
  std::string lower_;
  bool lower_mounted_ = false;
  bool mounted_ = false;
};

}  // namespace lirn::testing
