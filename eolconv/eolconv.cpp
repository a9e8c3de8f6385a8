#include "eolconv.h"
#include "byte_rules.h"
#include "copy_loop.h"
#include "file_identity.h"
#include "files.h"
#include "shared_folder_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace {

using namespace eolconv::internal;

constexpr const char* lf_file = "sample.txt";
constexpr const char* crlf_file = "sample2.txt";

conversion_error system_error_on(const char* file, os_error error) {
  return {.what = conversion_error::kind::system, .file = file, .error = error.number()};
}

conversion_error failure_of(conversion_error::kind what, const char* file) {
  return {.what = what, .file = file, .error = 0};
}

// One side of a conversion once opened: the file, as the same-file checks see it.
struct opened {
  file_descriptor file;
  file_status status;
  file_system_kind file_system;

  [[nodiscard]] opened_file seen() const {
    return {.fd = file.get(), .status = status, .file_system = file_system};
  }
};

// The input once opened, and its first block, read into the buffers.
struct opened_input {
  opened side;
  reading how;
  read_result first;
};

conversion_failure follow_links_allowed(const char* from, const char* to,
                                        std::array<link_rule, 2>& rules);
or_error<opened_input> open_input(const char* name, link_rule rule, const copy_buffers& buffers);
or_error<opened> open_output(const char* name, link_rule rule);
conversion_failure one_file_refused(const opened& in, const opened& out, const char* from,
                                    const char* to);
conversion_failure rewrite(const opened_input& in, opened& out, direction way,
                           const copy_buffers& buffers, const char* from, const char* to);

// Everything that can fail before the output loses a byte comes first: the links' owners,
// the same-file check by name, the buffers, opening the input and reading its first block,
// opening the output and the checks of the two files opened. The output is opened without
// truncating it, so that the files actually opened can be compared: a name such as
// /proc/self/fd/N or /dev/stdout only leads to the input once the input is open, and an
// overlay mount shows one file under two devices. Then the rewrite.
conversion_failure convert(const char* from, const char* to, direction way) {
  std::array<link_rule, 2> rules{};
  if (const conversion_failure refused = follow_links_allowed(from, to, rules)) {
    return refused;
  }
  if (same_file_by_name(from, to) == sameness::same) {
    return failure_of(conversion_error::kind::same_file, from);
  }
  const std::optional<copy_buffers> buffers = allocate_copy_buffers(way);
  if (!buffers) {
    return system_error_on(nullptr, os_error(ENOMEM));
  }
  const or_error<opened_input> in = open_input(from, rules[0], *buffers);
  if (!in) {
    return system_error_on(from, in.error());
  }
  or_error<opened> out = open_output(to, rules[1]);
  if (!out) {
    return system_error_on(to, out.error());
  }
  if (const conversion_failure refused = one_file_refused(in->side, *out, from, to)) {
    return refused;
  }
  return rewrite(*in, *out, way, *buffers, from, to);
}

// A symbolic link that another user planted is refused, for either file, before anything
// is opened or created.
conversion_failure follow_links_allowed(const char* from, const char* to,
                                        std::array<link_rule, 2>& rules) {
  const std::array<const char*, 2> names{from, to};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const or_error<link_rule> rule = link_rule_for(names.at(i));
    if (!rule) {
      return system_error_on(names.at(i), rule.error());
    }
    if (*rule == link_rule::refuse) {
      return failure_of(conversion_error::kind::foreign_link, names.at(i));
    }
    rules.at(i) = *rule;
  }
  return std::nullopt;
}

// The kind of file system `fd` lies on, asked of the files that hold storage, which the
// same-file checks compare; the rest are taken as local.
or_error<file_system_kind> file_system_for(int fd, const file_status& status) {
  if (!status.holds_storage()) {
    return file_system_kind::local;
  }
  return file_system_of(fd);
}

// Opens `name` as the link rule for it allows, and looks at what was opened. A name that
// was no link when looked at is opened without following one, so that a link planted since
// is not followed either.
or_error<opened> open_side(const char* name, int flags, link_rule rule) {
  or_error<file_descriptor> file = open_retrying(name, flags, rule != link_rule::no_follow);
  if (!file) {
    return file.error();
  }
  const or_error<file_status> status = status_of(file->get());
  if (!status) {
    return status.error();
  }
  const or_error<file_system_kind> file_system = file_system_for(file->get(), *status);
  if (!file_system) {
    return file_system.error();
  }
  return opened{.file = std::move(*file), .status = *status, .file_system = *file_system};
}

or_error<opened_input> open_input(const char* name, link_rule rule, const copy_buffers& buffers) {
  or_error<opened> side = open_side(name, O_RDONLY, rule);
  if (!side) {
    return side.error();
  }
  const reading how = reading_for(side->status.mode);
  const read_result first = read_block(side->file.get(), buffers.input(0), copy_block_size, how);
  if (first.error) {
    return first.error;
  }
  return opened_input{.side = std::move(*side), .how = how, .first = first};
}

or_error<opened> open_output(const char* name, link_rule rule) {
  return open_side(name, O_WRONLY | O_CREAT, rule);
}

conversion_failure one_file_refused(const opened& in, const opened& out, const char* from,
                                    const char* to) {
  switch (same_file_opened(in.seen(), out.seen())) {
    case sameness::same:
      return failure_of(conversion_error::kind::same_file, from);
    case sameness::unknown:
      return failure_of(conversion_error::kind::identity_unknown, to);
    case sameness::distinct:
      break;
  }
  return std::nullopt;
}

conversion_error failure_of_copy(const copy_error& failure, const char* from, const char* to) {
  switch (failure.what) {
    case copy_error::kind::input:
      return system_error_on(from, failure.error);
    case copy_error::kind::output:
      break;
    case copy_error::kind::output_changed:
      return failure_of(conversion_error::kind::output_changed, to);
  }
  return system_error_on(to, failure.error);
}

// Whether a regular input changed while it was read: its size or times moved. Nothing
// stops another process writing it, but a copy that mixes two versions is no success.
conversion_failure input_changed(const opened& in, const char* from) {
  if (!in.status.regular()) {
    return std::nullopt;
  }
  const or_error<file_status> now = status_of(in.file.get());
  if (!now) {
    return system_error_on(from, now.error());
  }
  if (now->size != in.status.size || !same_time(now->modified, in.status.modified) ||
      !same_time(now->changed, in.status.changed)) {
    return failure_of(conversion_error::kind::input_changed, from);
  }
  return std::nullopt;
}

conversion_failure fill(const opened_input& in, const opened& out, direction way,
                        const copy_buffers& buffers, const char* from, const char* to,
                        std::uint64_t& written);

// The rewrite: the output cut, the input converted into it, and what another process did
// to either meanwhile reported. Once the output is cut, a failure leaves it incomplete.
conversion_failure rewrite(const opened_input& in, opened& out, direction way,
                           const copy_buffers& buffers, const char* from, const char* to) {
  // Only a regular file has a length to cut: a FIFO or a device is written as it is. An
  // empty one is left alone: cutting it to zero changes nothing, yet ext4 takes it for a
  // file being replaced and writes the whole new content out when it is closed, which took
  // a fifth of a large conversion. A cut that fails leaves the file as it was.
  if (out.status.regular() && out.status.size != 0) {
    if (const os_error error = truncate_to_zero(out.file.get())) {
      return system_error_on(to, error);
    }
  }
  std::uint64_t written = 0;
  if (conversion_failure failure = fill(in, out, way, buffers, from, to, written)) {
    failure->incomplete = to;
    return failure;
  }
  // Neither cut nor written, an empty output would keep its old time stamp, and a build
  // rule that compares it with the input's would run again and again. It holds the whole
  // conversion all the same.
  if (out.status.regular() && out.status.size == 0 && written == 0 &&
      ::futimens(out.file.get(), nullptr) != 0) {
    return system_error_on(to, os_error::last());
  }
  if (const os_error error = out.file.close()) {
    conversion_error failure = system_error_on(to, error);
    failure.incomplete = to;
    return failure;
  }
  return std::nullopt;
}

// The input converted into the output, cut or empty; `written` says how many bytes.
conversion_failure fill(const opened_input& in, const opened& out, direction way,
                        const copy_buffers& buffers, const char* from, const char* to,
                        std::uint64_t& written) {
  const bool regular = out.status.regular();
  // Dropping CRs never writes more than the input holds, and adding them seldom much
  // more; a file of one block gains nothing.
  const std::uint64_t reserved = regular && in.side.status.regular() &&
                                         in.side.status.size > copy_block_size &&
                                         reserve_blocks(out.file.get(), in.side.status.size)
                                     ? in.side.status.size
                                     : 0;
  const copy_outcome copied =
      copy_converted(in.side.file.get(), out.file.get(), way, buffers, in.first, in.how,
                     regular && out.file_system != file_system_kind::pseudo);
  if (reserved != 0) {
    release_blocks(out.file.get(), reserved);
  }
  written = copied.bytes_written;
  if (copied.failure) {
    return failure_of_copy(*copied.failure, from, to);
  }
  return input_changed(in.side, from);
}

}  // namespace

const char* incomplete_note(const conversion_error& failure) {
  if (failure.incomplete == nullptr) {
    return "";
  }
  if (failure.file != nullptr && std::strcmp(failure.file, failure.incomplete) == 0) {
    return " (the file is incomplete)";
  }
  return std::strcmp(failure.incomplete, lf_file) == 0 ? " (sample.txt is incomplete)"
                                                       : " (sample2.txt is incomplete)";
}

const char* reason_text(const conversion_error& failure) {
  switch (failure.what) {
    case conversion_error::kind::same_file:
      return "input and output are the same file";
    case conversion_error::kind::input_changed:
      return "file changed as we read it";
    case conversion_error::kind::output_changed:
      return "file changed as we wrote it";
    case conversion_error::kind::identity_unknown:
      // Named on the output: the other file of the pair is the input.
      return std::strcmp(failure.file, lf_file) == 0
                 ? "cannot tell whether it is sample2.txt seen another way"
                 : "cannot tell whether it is sample.txt seen another way";
    case conversion_error::kind::foreign_link:
      return "not following a symbolic link of another user in a shared folder";
    case conversion_error::kind::system:
      break;
  }
  return std::strerror(failure.error);
}

conversion_failure utod() {
  return convert(lf_file, crlf_file, direction::to_crlf);
}

conversion_failure dtou() {
  return convert(crlf_file, lf_file, direction::to_lf);
}
