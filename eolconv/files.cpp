/*
 * Wraps the Linux calls for opening, inspecting, reading, writing and cutting files, turning a
 * failure into an os_error taken from errno straight after the failed call, before another call
 * can overwrite it. Both status lookups go through one statx helper. A caller reserves blocks
 * before writing and releases them afterwards with the same size, since the excess is found by
 * comparing that size with the file's length. Apart from file_descriptor, which owns its number,
 * the functions work on a borrowed descriptor and leave it open.
 */
#include "files.h"

#include <fcntl.h>
#include <linux/falloc.h>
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
  // Without this test, moving an owner onto itself would close its descriptor and leave it empty.
  if (this != &other) {
    // What closing the old one gives is no concern of the owner taking a new one.
    static_cast<void>(close());
    fd_ = other.release();
  }
  return *this;
}

file_descriptor::~file_descriptor() {
  // An owner that must know asks close() itself, before this.
  static_cast<void>(close());
}

// Forgets the number before the system call, so a later close() or the destructor cannot close a
// descriptor that has since been given the same number.
os_error file_descriptor::close() {
  if (fd_ < 0) {
    // An empty owner closes successfully, which lets the destructor run after an explicit close()
    // or a move.
    return {};
  }
  // Not retried on EINTR: on Linux the descriptor is released whatever close() returns.
  return ::close(release()) == 0 ? os_error() : os_error::last();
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

bool file_status::holds_storage() const {
  return regular() || block_device();
}

// Both numbers are needed, as inode numbers repeat from one file system to another.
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

or_error<file_status> status_at(int folder, const char* name, int flags) {
  struct statx status {};
  if (::statx(folder, name, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS | STATX_MNT_ID,
              &status) != 0) {
    return os_error::last();
  }
  // A kernel that does not fill in the mount number leaves its bit out of stx_mask, so mount means
  // something only where mount_known is true.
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
  // Also the answer for a type in neither list, so an unfamiliar file system counts as local.
  return file_system_kind::local;
}

}  // namespace

or_error<file_status> status_of(int fd) {
  // With AT_EMPTY_PATH, the empty name makes statx look at the descriptor itself instead of a path
  // below it.
  return status_at(fd, "", AT_EMPTY_PATH);
}

or_error<file_status> status_of_name(const char* name) {
  return status_at(AT_FDCWD, name, 0);
}

or_error<file_system_kind> file_system_of(int fd) {
  struct statfs file_system {};
  if (::fstatfs(fd, &file_system) != 0) {
    return os_error::last();
  }
  return kind_of(file_system.f_type);
}

or_error<file_descriptor> open_retrying(const char* name, int flags, bool follow_links) {
  const int extra = O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  while (true) {
    // The mode matters only when the call creates a file, and the umask then takes bits away: 0666
    // under a umask of 022 gives 0644.
    const int fd = ::open(name, flags | extra, 0666);
    if (fd >= 0) {
      return file_descriptor(fd);
    }
    if (errno != EINTR) {
      return os_error::last();
    }
  }
}

os_error truncate_to_zero(int fd) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) {
      return os_error::last();
    }
  }
  return {};
}

os_error write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_error::last();
    }
    if (put == 0) {
      return os_error(EIO);
    }
    // If 4 of 10 bytes were taken, the next write starts at the fifth byte with 6 left.
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return {};
}

bool reserve_blocks(int fd, std::uint64_t size) {
  // On tmpfs a reservation zeroes every page up front, which measured slower; btrfs and
  // the rest are not measured.
  constexpr std::array<decltype(statfs::f_type), 2> reserving{EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC};
  struct statfs file_system {};
  // The order matters: fallocate is tried only once the file system is known to be listed. A size
  // of 0 gives false, because fallocate refuses an empty range.
  return ::fstatfs(fd, &file_system) == 0 &&
         std::find(reserving.begin(), reserving.end(), file_system.f_type) != reserving.end() &&
         ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0;
}

void release_blocks(int fd, std::uint64_t to) {
  const or_error<file_status> now = status_of(fd);
  // With 100 bytes reserved and 60 written, the file is cut to 60, its present length. At 100 or
  // more, no reserved block lies beyond the end.
  if (now && now->size < to) {
    // Cut to the length it has, a file lets go of the blocks beyond its end: ext4 punches
    // no hole there.
    if (::ftruncate(fd, static_cast<off_t>(now->size)) != 0) {
      return;  // the blocks stay reserved, the bytes as they are
    }
  }
}

reading reading_for(unsigned int mode) {
  return S_ISREG(mode) ? reading::whole_blocks : reading::as_available;
}

read_result read_block(int fd, char* block, std::size_t capacity, reading how) {
  std::size_t size = 0;
  while (size < capacity) {
    const ssize_t got = ::read(fd, block + size, capacity - size);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {.size = size, .at_end = false, .error = os_error::last()};
    }
    // Only a read that moves nothing proves the end. A 10-byte regular file read in blocks of 4
    // gives 4, 4, then 2 with at_end set.
    if (got == 0) {
      return {.size = size, .at_end = true, .error = {}};
    }
    size += static_cast<std::size_t>(got);
    if (how == reading::as_available) {
      break;
    }
  }
  // A full block says nothing about the end: an 8-byte file read by fours gives 4 and 4, both with
  // at_end false, then 0 with it true. Callers must therefore accept an empty last block.
  return {.size = size, .at_end = false, .error = {}};
}

}  // namespace eolconv::internal
