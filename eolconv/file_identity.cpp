#include "file_identity.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <thread>

namespace eolconv::internal {

sameness same_file_by_name(const char* first, const char* second) {
  const or_error<file_status> one = status_of_name(first);
  const or_error<file_status> other = status_of_name(second);
  return one && other && same_identity(*one, *other) ? sameness::same : sameness::distinct;
}

namespace {

// --- The probe -------------------------------------------------------------------------

class system_probe_access final : public probe_access {
public:
  or_error<file_status> status(int fd) override { return status_of(fd); }
  os_error set_times(int fd, const timespec* times) override {
    return ::futimens(fd, times) == 0 ? os_error() : os_error::last();
  }
  void wait(std::chrono::milliseconds how_long) override { std::this_thread::sleep_for(how_long); }
};

// A time that neither file shows: whole even seconds, at least four away from each of
// their access and modification times, so that a route that keeps or rounds times to two
// seconds still shows it exactly, and tells it from theirs.
timespec probe_mark(const file_status& in, const file_status& out) {
  const std::array<std::int64_t, 4> seconds{in.accessed.tv_sec, in.modified.tv_sec,
                                            out.accessed.tv_sec, out.modified.tv_sec};
  const auto [lowest, highest] = std::minmax_element(seconds.begin(), seconds.end());
  constexpr std::int64_t apart = 4;
  // Below them all where that stays after 1970, which every file system can keep.
  const std::int64_t mark =
      *lowest >= 2 * apart ? (*lowest - apart) / 2 * 2 : (*highest + apart + 1) / 2 * 2;
  return {.tv_sec = mark, .tv_nsec = 0};
}

bool shows_mark(const file_status& status, const timespec& mark) {
  return same_time(status.accessed, mark) && same_time(status.modified, mark);
}

// What one probe found: an answer, or why it has none. A look or a time set that failed,
// or an input that moved otherwise, may do better at once; a clock that has not yet moved
// far enough, only once it has.
enum class probe_answer { distinct, same, failed, too_soon };

// After the output's times were set to `mark` and it showed them: the input is the output
// if it shows them too, and another file if it kept its own.
probe_answer verdict_after_mark(const file_status& before, const file_status& after,
                                const timespec& mark) {
  if (same_time(after.accessed, mark) || same_time(after.modified, mark)) {
    return probe_answer::same;
  }
  return same_time(after.accessed, before.accessed) && same_time(after.modified, before.modified)
             ? probe_answer::distinct
             : probe_answer::failed;
}

std::chrono::nanoseconds time_between(const timespec& earlier, const timespec& later) {
  return std::chrono::seconds(later.tv_sec - earlier.tv_sec) +
         std::chrono::nanoseconds(later.tv_nsec - earlier.tv_nsec);
}

// After the output's times were set to now: the input is the output if its modification
// or change time moved; it is another file if it kept its times while the output's
// modification time moved far enough to show through any route.
probe_answer verdict_after_touch(const file_status& in_before, const file_status& in_after,
                                 const file_status& out_before, const file_status& out_after) {
  if (!same_time(in_after.modified, in_before.modified) ||
      !same_time(in_after.changed, in_before.changed)) {
    return probe_answer::same;
  }
  if (time_between(out_before.modified, out_after.modified) < visible_move) {
    return probe_answer::too_soon;
  }
  return same_time(in_after.accessed, in_before.accessed) ? probe_answer::distinct
                                                          : probe_answer::failed;
}

probe_answer probe_once(int in, int out, probe_access& access) {
  const or_error<file_status> in_before = access.status(in);
  const or_error<file_status> out_before = access.status(out);
  if (!in_before || !out_before) {
    return probe_answer::failed;
  }
  const timespec mark = probe_mark(*in_before, *out_before);
  const std::array<timespec, 2> marked{mark, mark};
  if (!access.set_times(out, marked.data())) {
    const or_error<file_status> out_marked = access.status(out);
    const bool marked_shows = out_marked && shows_mark(*out_marked, mark);
    const std::optional<or_error<file_status>> in_after =
        marked_shows ? std::optional(access.status(in)) : std::nullopt;
    const std::array<timespec, 2> restored{out_before->accessed, out_before->modified};
    // A failed restore leaves the output's times off, which is all it can do; the verdict
    // stands.
    static_cast<void>(access.set_times(out, restored.data()));
    if (in_after) {
      return *in_after ? verdict_after_mark(*in_before, **in_after, mark)
                       : probe_answer::failed;  // the input could not be looked at
    }
    // The file system keeps no times set this way (some FUSE ones): only now is left.
  }
  // Only now can be set by a user who may write the output but does not own it.
  if (access.set_times(out, nullptr)) {
    return probe_answer::failed;
  }
  const or_error<file_status> out_after = access.status(out);
  const or_error<file_status> in_after = access.status(in);
  if (!out_after || !in_after) {
    return probe_answer::failed;
  }
  return verdict_after_touch(*in_before, *in_after, *out_before, *out_after);
}

}  // namespace

probe_access& system_access() {
  static system_probe_access access;
  return access;
}

sameness same_file_by_probe(int in, int out, probe_access& access) {
  bool tried_again = false;
  bool waited = false;
  while (true) {
    switch (probe_once(in, out, access)) {
      case probe_answer::distinct:
        return sameness::distinct;
      case probe_answer::same:
        return sameness::same;
      case probe_answer::failed:
        // A look or a time set that failed for a moment: once more, at once.
        if (tried_again) {
          return sameness::unknown;
        }
        tried_again = true;
        break;
      case probe_answer::too_soon:
        // Times set within a tick of the file system's clock: once the clock has moved on
        // by more than any route rounds to, a second probe shows what the first could not.
        if (waited) {
          return sameness::unknown;
        }
        waited = true;
        access.wait(visible_move + std::chrono::milliseconds(100));
        break;
    }
  }
}

namespace {

// Two regular files have different sizes at one moment: the input looked at on both sides
// of the output, so that a writer growing it meanwhile is not taken for a difference.
bool sizes_differ(int in, int out) {
  const or_error<file_status> in_before = status_of(in);
  const or_error<file_status> out_now = status_of(out);
  const or_error<file_status> in_after = status_of(in);
  return in_before && out_now && in_after && in_before->size == in_after->size &&
         in_before->size != out_now->size;
}

// Two regular files on one file system.
sameness same_file_on_one_file_system(const opened_file& in, const opened_file& out) {
  switch (out.file_system) {
    case file_system_kind::local:
    case file_system_kind::pseudo:
      // Its own inode numbers tell its files apart.
      return sameness::distinct;
    case file_system_kind::fuse:
      // A daemon may give one file under two names two numbers (hard links on another
      // machine), and no probe through it can be trusted; one size read as two can only
      // be two files.
      return sizes_differ(in.fd, out.fd) ? sameness::distinct : sameness::unknown;
    case file_system_kind::network:
      break;
  }
  return sizes_differ(in.fd, out.fd) ? sameness::distinct : same_file_by_probe(in.fd, out.fd);
}

}  // namespace

sameness same_file_opened(const opened_file& in, const opened_file& out) {
  if (same_identity(in.status, out.status)) {
    return sameness::same;
  }
  if (!in.status.holds_storage() || !out.status.holds_storage()) {
    return sameness::distinct;
  }
  const bool both_regular = in.status.regular() && out.status.regular();
  if (both_regular && in.status.device == out.status.device) {
    return same_file_on_one_file_system(in, out);
  }
  // A FUSE view may show another file's bytes under its own sizes and times, however it
  // is looked at, and a probe through it may change what it shows for good.
  if (in.file_system == file_system_kind::fuse || out.file_system == file_system_kind::fuse) {
    return sameness::unknown;
  }
  if (const sameness by_storage = same_file_by_storage(in.status, out.status);
      by_storage != sameness::distinct) {
    return by_storage;
  }
  if (!both_regular || sizes_differ(in.fd, out.fd)) {
    return sameness::distinct;
  }
  return same_file_by_probe(in.fd, out.fd);
}

}  // namespace eolconv::internal
