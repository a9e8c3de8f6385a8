#include "files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>

namespace eolconv::internal {

file_descriptor& file_descriptor::operator=(file_descriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

file_descriptor::~file_descriptor() {
  close();
}

int file_descriptor::close() {
  if (fd_ < 0) {
    return 0;
  }
  // Not retried on EINTR: on Linux the descriptor is released whatever close() returns.
  const int result = ::close(release());
  return result == 0 ? 0 : errno;
}

int file_descriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool file_status::regular() const {
  return S_ISREG(mode);
}

bool file_status::block_device() const {
  return S_ISBLK(mode);
}

bool same_identity(const file_status& one, const file_status& other) {
  return one.device == other.device && one.inode == other.inode;
}

bool same_time(const timespec& one, const timespec& other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

namespace {

timespec time_of(const statx_timestamp& stamp) {
  return {.tv_sec = stamp.tv_sec, .tv_nsec = stamp.tv_nsec};
}

std::optional<file_status> status_at(int folder, const char* name, int flags) {
  struct statx status {};
  if (::statx(folder, name, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS | STATX_MNT_ID,
              &status) != 0) {
    return std::nullopt;
  }
  return file_status{.device = makedev(status.stx_dev_major, status.stx_dev_minor),
                     .inode = status.stx_ino,
                     .mode = status.stx_mode,
                     .represented = makedev(status.stx_rdev_major, status.stx_rdev_minor),
                     .size = status.stx_size,
                     .accessed = time_of(status.stx_atime),
                     .modified = time_of(status.stx_mtime),
                     .changed = time_of(status.stx_ctime),
                     .mount = status.stx_mnt_id,
                     .mount_known = (status.stx_mask & STATX_MNT_ID) != 0};
}

file_system_kind kind_of(decltype(statfs::f_type) type) {
  constexpr std::array<decltype(type), 9> pseudo{
      PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEBUGFS_MAGIC, TRACEFS_MAGIC, SECURITYFS_MAGIC,
      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,  PSTOREFS_MAGIC};
  // SMB, SMB2 and CIFS are missing from linux/magic.h.
  constexpr std::array<decltype(type), 10> network{
      NFS_SUPER_MAGIC,  0x517B,
      0xFE534D42,       static_cast<decltype(type)>(0xFF534D42),
      V9FS_MAGIC,       CEPH_SUPER_MAGIC,
      AFS_SUPER_MAGIC,  AFS_FS_MAGIC,
      CODA_SUPER_MAGIC, 0x564C /* NCP */};
  if (type == FUSE_SUPER_MAGIC) {
    return file_system_kind::fuse;
  }
  if (std::find(pseudo.begin(), pseudo.end(), type) != pseudo.end()) {
    return file_system_kind::pseudo;
  }
  if (std::find(network.begin(), network.end(), type) != network.end()) {
    return file_system_kind::network;
  }
  return file_system_kind::local;
}

}  // namespace

std::optional<file_status> status_of(int fd) {
  return status_at(fd, "", AT_EMPTY_PATH);
}

std::optional<file_status> status_of_name(const char* name) {
  return status_at(AT_FDCWD, name, 0);
}

std::optional<file_system_kind> file_system_of(int fd) {
  struct statfs file_system {};
  if (::fstatfs(fd, &file_system) != 0) {
    return std::nullopt;
  }
  return kind_of(file_system.f_type);
}

}  // namespace eolconv::internal
