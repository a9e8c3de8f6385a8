// fuse_view MODE SOURCE MOUNTPOINT: shows the folder SOURCE at MOUNTPOINT through FUSE,
// reads and writes passed through to the real files, its looks at them as MODE says:
//   honest       every look asks the real file afresh;
//   fixed-times  a file's access, modification and change times are those of the first
//                look at it, whatever is set later, through the view or around it;
//   cached       the first look at a name is the answer for 300 s, whatever happens;
//   size-zero    every regular file shows size 0, and its reads bypass the page cache, so
//                they still get the real contents (as /proc files do).
// The kernel keeps no attributes or names of its own, so that each look reaches the daemon.
// For the tests of eolconv's same-file guard, which must see the program refuse through
// such views. Mounts as root, open to all users under the real files' permissions; goes
// into the background once the mount is in place, and ends when it is unmounted. While it
// runs it holds a lock on the folder beneath the mount point, which the tests wait on.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class view_mode { honest, fixed_times, cached, size_zero };

struct mode_name {
  std::string_view name;
  view_mode mode;
};

constexpr std::array<mode_name, 4> mode_names{{{"honest", view_mode::honest},
                                               {"fixed-times", view_mode::fixed_times},
                                               {"cached", view_mode::cached},
                                               {"size-zero", view_mode::size_zero}}};

// How long the cached mode answers with its first look at a name, as sshfs does by default.
constexpr std::chrono::seconds cache_time{300};

std::optional<view_mode> mode_named(std::string_view name) {
  const auto* found = std::find_if(mode_names.begin(), mode_names.end(),
                                   [&](const mode_name& entry) { return entry.name == name; });
  return found == mode_names.end() ? std::nullopt : std::optional<view_mode>(found->mode);
}

// Owns a descriptor, closed when it goes out of scope.
class unique_fd {
public:
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller.
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

// A file's times as the first look at it saw them.
struct first_times {
  timespec accessed;
  timespec modified;
  timespec changed;
};

// A look at a name, and when it was taken.
struct cached_status {
  struct stat status;
  std::chrono::steady_clock::time_point taken;
};

// The mounted view: its mode, the source folder, and what the mode remembers. Serves one
// request at a time (the loop is single-threaded), so it needs no lock.
class view {
public:
  view(view_mode mode, unique_fd source) : mode_(mode), source_(std::move(source)) {}

  [[nodiscard]] view_mode mode() const { return mode_; }
  [[nodiscard]] int source() const { return source_.get(); }

  // What a look at `path` (or at the open `file`, whose path libfuse may leave out) shows
  // in this mode; 0 or -errno.
  int look(const char* path, struct stat& status, const fuse_file_info* file) {
    const std::string name = path != nullptr ? path : name_opened(file);
    const bool by_name = mode_ == view_mode::cached && !name.empty();
    if (by_name && cached(name, status)) {
      return 0;
    }
    if (const int error = real_status(path, status, file); error != 0) {
      return error;
    }
    switch (mode_) {
      case view_mode::honest:
        break;
      case view_mode::fixed_times:
        keep_first_times(status);
        break;
      case view_mode::cached:
        if (by_name) {
          cache_.insert_or_assign(name, cached_status{status, std::chrono::steady_clock::now()});
        }
        break;
      case view_mode::size_zero:
        if (S_ISREG(status.st_mode)) {
          status.st_size = 0;
          status.st_blocks = 0;
        }
        break;
    }
    return 0;
  }

  // Drops what the mode remembers of `path`, which is about to name no file.
  void forget(const char* path) {
    struct stat status {};
    if (fstatat(source(), relative(path), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      times_.erase({status.st_dev, status.st_ino});
    }
    if (const auto found = cache_.find(path); found != cache_.end()) {
      cache_.erase(found);
    }
  }

  // Opens `path` (creating it with `mode` where `flags` say so); the descriptor, or -errno.
  int open_file(const char* path, int flags, mode_t mode) {
    unique_fd opened(openat(source(), relative(path), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!opened.valid()) {
      return -errno;
    }
    open_names_.insert_or_assign(opened.get(), path);
    return opened.release();
  }

  // Closes an open file's descriptor; 0 or -errno.
  int close_file(const fuse_file_info* file) {
    const int fd = static_cast<int>(file->fh);
    open_names_.erase(fd);
    return close(fd) == 0 ? 0 : -errno;
  }

  // The name of `path`, as FUSE gives it from the view's root, within the source folder.
  static const char* relative(const char* path) { return path[1] == '\0' ? "." : path + 1; }

private:
  int real_status(const char* path, struct stat& status, const fuse_file_info* file) const {
    const int result = file != nullptr
                           ? fstat(static_cast<int>(file->fh), &status)
                           : fstatat(source(), relative(path), &status, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : -errno;
  }

  // The name an open file was opened by: the cached mode keeps its looks by name.
  [[nodiscard]] std::string name_opened(const fuse_file_info* file) const {
    const auto found = open_names_.find(static_cast<int>(file->fh));
    return found == open_names_.end() ? std::string() : found->second;
  }

  bool cached(const std::string& name, struct stat& status) const {
    const auto found = cache_.find(name);
    if (found == cache_.end() ||
        std::chrono::steady_clock::now() - found->second.taken >= cache_time) {
      return false;
    }
    status = found->second.status;
    return true;
  }

  void keep_first_times(struct stat& status) {
    const auto [entry, first_look] =
        times_.try_emplace({status.st_dev, status.st_ino}, first_times{.accessed = status.st_atim,
                                                                       .modified = status.st_mtim,
                                                                       .changed = status.st_ctim});
    if (!first_look) {
      status.st_atim = entry->second.accessed;
      status.st_mtim = entry->second.modified;
      status.st_ctim = entry->second.changed;
    }
  }

  view_mode mode_;
  unique_fd source_;
  std::map<std::pair<dev_t, ino_t>, first_times> times_;
  std::map<std::string, cached_status, std::less<>> cache_;
  std::map<int, std::string> open_names_;
};

view& current_view() {
  return *static_cast<view*>(fuse_get_context()->private_data);
}

int source() {
  return current_view().source();
}

const char* relative(const char* path) {
  return view::relative(path);
}

int descriptor(const fuse_file_info* file) {
  return static_cast<int>(file->fh);
}

// 0 where a call succeeded, else -errno, as FUSE takes an answer.
int answer(int result) {
  return result == 0 ? 0 : -errno;
}

// Runs an operation that may throw (it keeps state in maps), keeping exceptions out of
// libfuse's C code.
template <class Operation>
int without_exceptions(Operation operation) noexcept {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

// --- The operations ---------------------------------------------------------------------

void* view_init(fuse_conn_info* /*connection*/, fuse_config* config) {
  // The kernel keeps no attributes or names, found or missing: every look reaches the
  // daemon, which answers as its mode says.
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  // The real files' inode numbers, as a passthrough view shows them.
  config->use_ino = 1;
  // An open file unlinked through the view stays reachable through its descriptor, as on
  // the real file system, without a hidden name left in the source folder; so operations
  // on open files and folders get no path, only what open and opendir left in `fh`.
  config->hard_remove = 1;
  config->nullpath_ok = 1;
  return fuse_get_context()->private_data;
}

int view_getattr(const char* path, struct stat* status, fuse_file_info* file) {
  return without_exceptions([&] { return current_view().look(path, *status, file); });
}

int view_readlink(const char* path, char* target, size_t size) {
  if (size == 0) {
    return -EINVAL;
  }
  const ssize_t length = readlinkat(source(), relative(path), target, size - 1);
  if (length < 0) {
    return -errno;
  }
  target[length] = '\0';
  return 0;
}

int view_unlink(const char* path) {
  return without_exceptions([&] {
    current_view().forget(path);
    return answer(unlinkat(source(), relative(path), 0));
  });
}

int view_chmod(const char* path, mode_t mode, fuse_file_info* file) {
  return answer(file != nullptr ? fchmod(descriptor(file), mode)
                                : fchmodat(source(), relative(path), mode, 0));
}

int view_chown(const char* path, uid_t user, gid_t group, fuse_file_info* file) {
  return answer(file != nullptr
                    ? fchown(descriptor(file), user, group)
                    : fchownat(source(), relative(path), user, group, AT_SYMLINK_NOFOLLOW));
}

int view_truncate(const char* path, off_t size, fuse_file_info* file) {
  if (file != nullptr) {
    return answer(ftruncate(descriptor(file), size));
  }
  const unique_fd opened(openat(source(), relative(path), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  return opened.valid() ? answer(ftruncate(opened.get(), size)) : -errno;
}

// Reads of a file that shows size 0 must not stop at that size in the page cache.
void open_as_the_mode_says(fuse_file_info* file) {
  if (current_view().mode() == view_mode::size_zero) {
    file->direct_io = 1;
  }
}

int view_open(const char* path, fuse_file_info* file) {
  return without_exceptions([&] {
    const int fd = current_view().open_file(path, file->flags, 0);
    if (fd < 0) {
      return fd;
    }
    file->fh = static_cast<uint64_t>(fd);
    open_as_the_mode_says(file);
    return 0;
  });
}

// The daemon runs as root: a new file goes to whoever made it, as on the real file system,
// so that its maker may set its times. 0 or -errno.
int give_to_its_maker(int fd) {
  const fuse_context* maker = fuse_get_context();
  return geteuid() != 0 || fchown(fd, maker->uid, maker->gid) == 0 ? 0 : -errno;
}

int view_create(const char* path, mode_t mode, fuse_file_info* file) {
  return without_exceptions([&] {
    view& state = current_view();
    int fd = state.open_file(path, file->flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      if (const int error = give_to_its_maker(fd); error != 0) {
        file->fh = static_cast<uint64_t>(fd);
        state.close_file(file);
        unlinkat(source(), relative(path), 0);
        return error;
      }
    } else if (fd == -EEXIST && (file->flags & O_EXCL) == 0) {
      // Made around the view since the kernel's look: opened as it is.
      fd = state.open_file(path, file->flags, 0);
    }
    if (fd < 0) {
      return fd;
    }
    file->fh = static_cast<uint64_t>(fd);
    open_as_the_mode_says(file);
    return 0;
  });
}

int view_read(const char* /*path*/, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  const ssize_t got = pread(descriptor(file), buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

int view_write(const char* /*path*/, const char* buffer, size_t size, off_t offset,
               fuse_file_info* file) {
  const ssize_t put = pwrite(descriptor(file), buffer, size, offset);
  return put < 0 ? -errno : static_cast<int>(put);
}

int view_statfs(const char* /*path*/, struct statvfs* status) {
  return answer(fstatvfs(source(), status));
}

int view_release(const char* /*path*/, fuse_file_info* file) {
  return current_view().close_file(file);
}

int view_fsync(const char* /*path*/, int data_only, fuse_file_info* file) {
  return answer(data_only != 0 ? fdatasync(descriptor(file)) : fsync(descriptor(file)));
}

struct directory_closer {
  void operator()(DIR* directory) const { closedir(directory); }
};

int view_opendir(const char* path, fuse_file_info* file) {
  const int fd = openat(source(), relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return -errno;
  }
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

// Lists the whole folder at once (libfuse takes every entry with offset 0), from a
// descriptor of its own, so that each listing starts at the top.
int view_readdir(const char* /*path*/, void* entries, fuse_fill_dir_t fill, off_t /*offset*/,
                 fuse_file_info* file, fuse_readdir_flags /*flags*/) {
  const int fd = openat(descriptor(file), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return -errno;
  }
  const std::unique_ptr<DIR, directory_closer> directory(fdopendir(fd));
  if (!directory) {
    const int error = errno;
    close(fd);
    return -error;
  }
  errno = 0;
  while (const dirent* entry = readdir(directory.get())) {
    struct stat status {};
    status.st_ino = entry->d_ino;
    status.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(entries, entry->d_name, &status, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
      return 0;
    }
  }
  return -errno;
}

int view_releasedir(const char* /*path*/, fuse_file_info* file) {
  return answer(close(descriptor(file)));
}

int view_utimens(const char* path, const timespec times[2], fuse_file_info* file) {
  return answer(file != nullptr ? futimens(descriptor(file), times)
                                : utimensat(source(), relative(path), times, AT_SYMLINK_NOFOLLOW));
}

fuse_operations view_operations() {
  fuse_operations operations{};
  operations.init = view_init;
  operations.getattr = view_getattr;
  operations.readlink = view_readlink;
  operations.unlink = view_unlink;
  operations.chmod = view_chmod;
  operations.chown = view_chown;
  operations.truncate = view_truncate;
  operations.open = view_open;
  operations.create = view_create;
  operations.read = view_read;
  operations.write = view_write;
  operations.statfs = view_statfs;
  operations.release = view_release;
  operations.fsync = view_fsync;
  operations.opendir = view_opendir;
  operations.readdir = view_readdir;
  operations.releasedir = view_releasedir;
  operations.utimens = view_utimens;
  return operations;
}

// --- Mounting ---------------------------------------------------------------------------

// libfuse's argument list, copied in and freed with it.
class fuse_arguments {
public:
  explicit fuse_arguments(const std::vector<std::string>& words) {
    for (const std::string& word : words) {
      if (fuse_opt_add_arg(&arguments_, word.c_str()) != 0) {
        throw std::bad_alloc();
      }
    }
  }
  ~fuse_arguments() { fuse_opt_free_args(&arguments_); }
  fuse_arguments(const fuse_arguments&) = delete;
  fuse_arguments& operator=(const fuse_arguments&) = delete;
  fuse_arguments(fuse_arguments&&) = delete;
  fuse_arguments& operator=(fuse_arguments&&) = delete;

  fuse_args* get() { return &arguments_; }

private:
  fuse_args arguments_{.argc = 0, .argv = nullptr, .allocated = 0};
};

struct fuse_destroyer {
  void operator()(fuse* handle) const { fuse_destroy(handle); }
};
using unique_fuse = std::unique_ptr<fuse, fuse_destroyer>;

// The mount, undone when it goes out of scope unless the kernel has undone it already.
class fuse_mounted {
public:
  fuse_mounted(fuse* handle, const fs::path& mount_point)
      : handle_(handle), mounted_(fuse_mount(handle, mount_point.c_str()) == 0) {}
  ~fuse_mounted() {
    if (mounted_) {
      fuse_unmount(handle_);
    }
  }
  fuse_mounted(const fuse_mounted&) = delete;
  fuse_mounted& operator=(const fuse_mounted&) = delete;
  fuse_mounted(fuse_mounted&&) = delete;
  fuse_mounted& operator=(fuse_mounted&&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }

private:
  fuse* handle_;
  bool mounted_;
};

// SIGINT, SIGTERM and SIGHUP end the loop, and so unmount the view, while it runs.
class fuse_signal_handlers {
public:
  explicit fuse_signal_handlers(fuse_session* session)
      : session_(fuse_set_signal_handlers(session) == 0 ? session : nullptr) {}
  ~fuse_signal_handlers() {
    if (session_ != nullptr) {
      fuse_remove_signal_handlers(session_);
    }
  }
  fuse_signal_handlers(const fuse_signal_handlers&) = delete;
  fuse_signal_handlers& operator=(const fuse_signal_handlers&) = delete;
  fuse_signal_handlers(fuse_signal_handlers&&) = delete;
  fuse_signal_handlers& operator=(fuse_signal_handlers&&) = delete;

  [[nodiscard]] bool set() const { return session_ != nullptr; }

private:
  fuse_session* session_;
};

constexpr int usage_status = 2;

void print_usage() {
  std::fputs("Usage: fuse_view honest|fixed-times|cached|size-zero SOURCE MOUNTPOINT\n", stderr);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "fuse_view: %s\n", message.c_str());
  return 1;
}

std::string failed_call(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Whether `inner` is `outer` or lies within it (both canonical).
bool lies_within(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// Mounts the view and serves it until it is unmounted; the exit status.
int serve(view& state, const fs::path& mount_point) {
  const fuse_operations operations = view_operations();
  // default_permissions: the kernel checks each access against the owner and mode the view
  // shows, the real ones; the daemon, root, would let anyone do anything.
  fuse_arguments arguments(
      {"fuse_view", "-o", "allow_other,default_permissions,fsname=fuse_view,subtype=fuse_view"});
  const unique_fuse handle(fuse_new(arguments.get(), &operations, sizeof operations, &state));
  if (!handle) {
    return 1;  // libfuse has said why
  }
  const fuse_mounted mount(handle.get(), mount_point);
  if (!mount.mounted()) {
    return 1;
  }
  // Only now does the command return, with the mount in place.
  if (fuse_daemonize(0) != 0) {
    return 1;
  }
  const fuse_signal_handlers handlers(fuse_get_session(handle.get()));
  if (!handlers.set()) {
    return 1;
  }
  return fuse_loop(handle.get()) == 0 ? 0 : 1;
}

int run(const std::vector<std::string_view>& words) {
  if (words.size() != 3) {
    print_usage();
    return usage_status;
  }
  const std::optional<view_mode> mode = mode_named(words[0]);
  if (!mode) {
    std::fprintf(stderr, "fuse_view: no mode '%.*s'\n", static_cast<int>(words[0].size()),
                 words[0].data());
    print_usage();
    return usage_status;
  }
  std::error_code error;
  const fs::path source = fs::canonical(words[1], error);
  if (error) {
    return fail(std::string(words[1]) + ": " + error.message());
  }
  const fs::path mount_point = fs::canonical(words[2], error);
  if (error) {
    return fail(std::string(words[2]) + ": " + error.message());
  }
  if (lies_within(mount_point, source)) {
    // Each look beneath it would come back to this daemon, which serves one at a time.
    return fail("the mount point lies within the source folder");
  }
  unique_fd source_folder(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source_folder.valid()) {
    return fail(failed_call(source.string()));
  }
  const unique_fd beneath(open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!beneath.valid()) {
    return fail(failed_call(mount_point.string()));
  }
  // Held until the daemon ends, by the process that goes on in the background.
  if (flock(beneath.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(failed_call("a lock on " + mount_point.string()));
  }
  // New files get exactly the mode their maker asked for, the kernel having masked it.
  umask(0);
  view state(*mode, std::move(source_folder));
  return serve(state, mount_point);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("unknown error");
  }
}
