#include "case_name.h"
#include "command_line_cases.h"
#include "fuse_view.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string without_cr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// Which way a case runs: eolconv drops the CRs of sample2.txt into sample.txt, the runner
// of the other direction adds them to sample.txt into sample2.txt.
struct side {
  const char* program;
  const char* name;  // as its messages start
  const char* input;
  const char* output;
  bool adds_cr;

  // A text given with CR LF line ends (and no other CR), as this side reads it and as it
  // writes it.
  [[nodiscard]] std::string input_form(const std::string& crlf) const {
    return adds_cr ? without_cr(crlf) : crlf;
  }
  [[nodiscard]] std::string output_form(const std::string& crlf) const {
    return adds_cr ? crlf : without_cr(crlf);
  }
  // The message line about `file` that gives `reason`.
  [[nodiscard]] std::string message(const char* file, const std::string& reason) const {
    return std::string(name) + ": " + file + ": " + reason + "\n";
  }
};

const side dtou_side{.program = EOLCONV_PROGRAM,
                     .name = "eolconv",
                     .input = "sample2.txt",
                     .output = "sample.txt",
                     .adds_cr = false};
const side utod_side{.program = EOLCONV_UTOD_PROGRAM,
                     .name = "eolconv_utod",
                     .input = "sample.txt",
                     .output = "sample2.txt",
                     .adds_cr = true};

// The ways a case runs: the program's, the other direction's, or each in turn.
enum class ways { dtou, utod, both };

// Expected text (the contents of a file, a message), built only when the case runs: some
// are megabytes, and every test process would otherwise build them all at its start. It
// may depend on the side the case runs.
struct contents {
  contents() = default;
  contents(const char* text) : make([bytes = std::string(text)](const side&) { return bytes; }) {}
  contents(const std::string& text) : make([text](const side&) { return text; }) {}
  template <class Generate>
  requires std::is_invocable_r_v<std::string, Generate> contents(Generate generate)
      : make([generate = std::move(generate)](const side&) { return generate(); }) {}
  template <class Generate>
  requires std::is_invocable_r_v<std::string, Generate, const side&> contents(Generate generate)
      : make(std::move(generate)) {}

  explicit operator bool() const { return static_cast<bool>(make); }
  std::function<std::string(const side&)> make;
};

// What a case does to the folder before the run, or after it; it may depend on the side.
struct fixture {
  fixture() = default;
  template <class Prepare>
  requires std::is_invocable_v<Prepare, const scratch_dir&> fixture(Prepare prepare)
      : run([prepare = std::move(prepare)](const scratch_dir& dir, const side&) { prepare(dir); }) {
  }
  template <class Prepare>
  requires std::is_invocable_v<Prepare, const scratch_dir&, const side&> fixture(Prepare prepare)
      : run(std::move(prepare)) {}

  explicit operator bool() const { return static_cast<bool>(run); }
  std::function<void(const scratch_dir&, const side&)> run;
};

const std::string old_output = "old contents of sample.txt\n";
const std::string crlf_input = "a\r\nb\r\n";

// The usual start: the output holds old text, the input crlf_input in its side's form.
void old_output_and_input(const scratch_dir& dir, const side& way) {
  dir.write(way.output, old_output);
  dir.write(way.input, way.input_form(crlf_input));
}

struct program_case {
  const char* name;
  fixture setup = old_output_and_input;
  // Undoes what the setup did outside the folder's files, such as a mount.
  fixture teardown{};
  ways way = ways::dtou;
  run_options options{};
  int status;
  std::string out{};  // how standard output starts; it must be empty where this is
  contents err{};
  // Expected contents of the side's output and input afterwards, or nothing where there is
  // no regular file to compare (absent, a directory, a link to a device).
  contents output_after{};
  contents input_after{};
  // Why the case cannot run under an emulator, where it cannot for a reason that its
  // options do not show (a library preloaded, a limit on the address space).
  const char* native_only = nullptr;
  // A file, under the folder, whose modification time the run must leave as it was.
  const char* keeps_modification_time = nullptr;
  // A file whose access time the run must leave as it was (or put back where it moved it).
  const char* keeps_access_time = nullptr;
};

// The input, and its conversion, as old_output_and_input sets it up.
const contents the_input = [](const side& way) { return way.input_form(crlf_input); };
const contents the_conversion = [](const side& way) { return way.output_form(crlf_input); };

// The message of a failure on the side's input, or on its output.
contents on_input(std::string reason) {
  return [reason = std::move(reason)](const side& way) { return way.message(way.input, reason); };
}
contents on_output(std::string reason) {
  return [reason = std::move(reason)](const side& way) { return way.message(way.output, reason); };
}

void link(const scratch_dir& dir, const fs::path& target, const char* name) {
  fs::create_symlink(target, dir.path() / name);
}

const std::string& large_input() {
  static const std::string text(std::size_t{4} << 20, 'x');
  return text;
}

void old_output_and_large_input(const scratch_dir& dir, const side& way) {
  dir.write(way.output, old_output);
  dir.write(way.input, large_input());
}

// Both names lead to one file that is no regular file.
std::function<void(const scratch_dir&)> both_names_to(const fs::path& target) {
  return [target](const scratch_dir& dir) {
    link(dir, target, "sample2.txt");
    link(dir, target, "sample.txt");
  };
}

void fifo_under_both_names(const scratch_dir& dir) {
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  both_names_to(fifo)(dir);
}

// The preloaded library fails every read, with `error`, once `bytes` have been read.
run_options reads_failing_after(std::size_t bytes, int error = EIO) {
  return {.environment = io_faults_environment({"FAILING_READ_AFTER=" + std::to_string(bytes),
                                                "FAILING_ERRNO=" + std::to_string(error)})};
}

run_options with_io_faults(const std::vector<std::string>& settings,
                           std::vector<std::string> arguments = {}) {
  return {.arguments = std::move(arguments), .environment = io_faults_environment(settings)};
}

run_options with_io_fault(const std::string& setting, std::vector<std::string> arguments = {}) {
  return with_io_faults({setting}, std::move(arguments));
}

// The preload failing the calls named (a list separated by commas) with `error`, on what
// `on` says (output, input, stdout or stderr): from the `from`th such call, for `times`
// calls (every one from there when 0), counting only once `after_writes` writes to regular
// files were made.
struct failing_calls {
  const char* calls;
  int error = EIO;
  const char* on = "output";
  int from = 1;
  int times = 0;
  int after_writes = 0;
  std::vector<std::string> arguments{};
};

run_options with_failing(const failing_calls& failing) {
  std::vector<std::string> settings{
      std::string("FAILING_CALL=") + failing.calls,
      "FAILING_ERRNO=" + std::to_string(failing.error),
      std::string("FAILING_CALL_ON=") + failing.on,
      "FAILING_CALL_FROM=" + std::to_string(failing.from),
      "FAILING_CALL_AFTER_WRITES=" + std::to_string(failing.after_writes)};
  if (failing.times > 0) {
    settings.push_back("FAILING_CALL_TIMES=" + std::to_string(failing.times));
  }
  return with_io_faults(settings, failing.arguments);
}

run_options with_arguments(std::vector<std::string> arguments) {
  return {.arguments = std::move(arguments)};
}

constexpr std::size_t page = 4096;

const std::string try_help = "Try 'eolconv --help' for more information.\n";
// What eolconv says after the line of an argument taken for a file.
const std::string operand_note =
    "eolconv takes no file names: it converts sample2.txt in the current directory.\n";
const contents same_file = on_input("input and output are the same file");

// More than one block of CR LF text, so that converting it into itself would lose most of it.
const std::string& large_crlf_input() {
  static const std::string text = [] {
    std::string lines;
    while (lines.size() < (std::size_t{3} << 20)) {
      lines += "a line of text\r\n";
    }
    return lines;
  }();
  return text;
}

// sample.txt leads to the input only once the input is open, as descriptor `fd`.
std::function<void(const scratch_dir&)> output_through(const std::string& name) {
  return [name](const scratch_dir& dir) {
    dir.write("sample2.txt", large_crlf_input());
    link(dir, name, "sample.txt");
  };
}

// The name of the descriptor that the program's first open gets (its input's).
std::string first_opened_descriptor(const run_options& options = {}) {
  return "/proc/self/fd/" + std::to_string(first_descriptor_opened(options));
}

// The LF text that large_crlf_input() converts to.
std::string large_lf_text() {
  return without_cr(large_crlf_input());
}

std::string with_first_byte_overwritten(std::string text) {
  text.front() = '#';
  return text;
}

// large_crlf_input() as the side converts it, and as its input after another writer put a
// byte over its first.
const contents large_conversion = [](const side& way) {
  return way.output_form(large_crlf_input());
};
const contents large_input_overwritten = [](const side& way) {
  return with_first_byte_overwritten(way.input_form(large_crlf_input()));
};

// The input holds `crlf` in its side's form, last modified an hour ago, so that any write
// to it moves that time however coarse the file system's clock.
fixture input_modified_long_ago(const std::function<std::string()>& crlf) {
  return [crlf](const scratch_dir& dir, const side& way) {
    dir.write(way.input, way.input_form(crlf()));
    fs::last_write_time(dir.path() / way.input,
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
}

constexpr unsigned int nobody = 65534;

// Opens the folder to all, so that `nobody` may run the program there; skips the test where
// that cannot be.
void open_to_another_user(const scratch_dir& dir) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "running the program as another user needs root";
  }
  fs::permissions(dir.path(), fs::perms::all);
  if (!others_can_enter(dir.path())) {
    GTEST_SKIP() << "other users cannot enter " << dir.path().parent_path()
                 << ", where the scratch folders are made (TMPDIR)";
  }
}

// `input` names a file seen through an overlay mount, `output` the same file in the layer
// below it: one file, under two devices, that neither name nor descriptor shows as one.
// With `for_anyone`, everyone may read and write it, so that a user who does not own it can
// run the conversion.
// The layers lie in the folder `base` of the scratch folder.
std::function<void(const scratch_dir&)> overlay_route(const char* input, const char* output,
                                                      bool for_anyone = false,
                                                      const char* base = ".") {
  return [=](const scratch_dir& dir) {
    if (geteuid() != 0) {
      GTEST_SKIP() << "mounting an overlay needs root";
    }
    const fs::path layers_in = dir.path() / base;
    for (const char* layer : {"lower", "upper", "work", "merged"}) {
      fs::create_directory(layers_in / layer);
    }
    dir.write((fs::path(base) / "lower/file").string(), large_crlf_input());
    if (for_anyone) {
      open_to_another_user(dir);
      if (testing::Test::IsSkipped()) {
        return;
      }
      for (const char* folder : {".", "lower", "upper"}) {
        fs::permissions(layers_in / folder, fs::perms::all);
      }
      fs::permissions(layers_in / "lower/file", fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::group_write |
                                                    fs::perms::others_read |
                                                    fs::perms::others_write);
      // On a file system whose clock ticks coarsely, a change made within the same tick as
      // the last would not show in the change time.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string layers = "lowerdir=" + (layers_in / "lower").string() +
                               ",upperdir=" + (layers_in / "upper").string() +
                               ",workdir=" + (layers_in / "work").string();
    if (mount("overlay", (layers_in / "merged").c_str(), "overlay", 0, layers.c_str()) != 0) {
      GTEST_SKIP() << "no overlay mount here: " << std::strerror(errno);
    }
    link(dir, layers_in / "merged/file", input);
    link(dir, layers_in / "lower/file", output);
  };
}

// The overlay route with the file last accessed at `seconds`, or as near it as its file
// system can store.
std::function<void(const scratch_dir&)> overlay_accessed_at(std::int64_t seconds) {
  return [seconds](const scratch_dir& dir) {
    overlay_route("sample2.txt", "sample.txt")(dir);
    if (testing::Test::IsSkipped()) {
      return;
    }
    const std::array<timespec, 2> accessed{timespec{.tv_sec = seconds, .tv_nsec = 0},
                                           timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() / "lower/file").c_str(), accessed.data(), 0), 0);
  };
}

std::string read_whole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void output_moved_to_the_other_file_system(const scratch_dir& dir, const side& way);

// Two distinct files on two file systems, the input last accessed an hour from now (so that
// reading it does not move that time) and the output a second later: a probe of the output's time
// less a second would find it on the input.
void input_accessed_a_second_before_the_output(const scratch_dir& dir) {
  old_output_and_input(dir, dtou_side);
  output_moved_to_the_other_file_system(dir, dtou_side);
  if (testing::Test::IsSkipped()) {
    return;
  }
  const auto accessed_at = [&](const char* name, std::int64_t seconds) {
    const std::array<timespec, 2> times{timespec{.tv_sec = seconds, .tv_nsec = 500},
                                        timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() / name).c_str(), times.data(), 0), 0);
  };
  const std::int64_t in_an_hour = std::time(nullptr) + 3600;
  accessed_at("sample2.txt", in_an_hour);
  accessed_at("sample.txt", in_an_hour + 1);
  // Where every read sets the access time (a file system mounted strictatime), the
  // program's own read would move the input's, and the case would test nothing.
  read_whole(dir.path() / "sample2.txt");
  struct stat input {};
  ASSERT_EQ(stat((dir.path() / "sample2.txt").c_str(), &input), 0);
  if (input.st_atim.tv_sec != in_an_hour) {
    GTEST_SKIP() << "reading the input moved its access time: the file system records every read";
  }
}

// Runs a command to its end, as a shell would, its chatter thrown away; whether it
// succeeded.
bool command_succeeds(const std::vector<std::string>& words) {
  std::vector<char*> argv(words.size() + 1, nullptr);
  std::transform(words.begin(), words.end(), argv.begin(),
                 [](const std::string& word) { return const_cast<char*>(word.c_str()); });
  posix_spawn_file_actions_t quiet{};
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `through_fuse` names a file seen through a FUSE mount of the folder that holds it,
// `direct` the same file as it is. A FUSE file system answers from its caches, and keeps
// no access time set alone. Needs root and bindfs.
std::function<void(const scratch_dir&)> fuse_route(const char* through_fuse, const char* direct) {
  return [=](const scratch_dir& dir) {
    if (geteuid() != 0) {
      GTEST_SKIP() << "mounting a FUSE file system here needs root";
    }
    fs::create_directory(dir.path() / "real");
    fs::create_directory(dir.path() / "fuse");
    dir.write("real/file", large_crlf_input());
    if (!command_succeeds(
            {"bindfs", (dir.path() / "real").string(), (dir.path() / "fuse").string()})) {
      GTEST_SKIP() << "no bindfs mount here (is bindfs installed, and /dev/fuse there?)";
    }
    link(dir, dir.path() / "fuse/file", through_fuse);
    link(dir, dir.path() / "real/file", direct);
  };
}

void unmount_fuse(const scratch_dir& dir) {
  umount2((dir.path() / "fuse").c_str(), MNT_DETACH);
}

// Sets the access time of `path` an hour ahead, so that reading the file leaves it (a
// file system that records reads only moves an access time older than the last change).
void accessed_in_an_hour(const fs::path& path) {
  const std::array<timespec, 2> times{timespec{.tv_sec = std::time(nullptr) + 3600, .tv_nsec = 0},
                                      timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
}

// "real/file", holding the large input, and a FUSE view of its folder at "view": the side's
// input (with `view_is_output`: its output) leads to the file through the view, the other
// name to the file as it is.
fixture fuse_view_of_the_other_file(fuse_view_mode mode, bool view_is_output) {
  return [mode, view_is_output](const scratch_dir& dir, const side& way) {
    fs::create_directory(dir.path() / "real");
    fs::create_directory(dir.path() / "view");
    dir.write("real/file", way.input_form(large_crlf_input()));
    accessed_in_an_hour(dir.path() / "real/file");
    if (const std::string why = mount_fuse_view(mode, dir.path() / "real", dir.path() / "view");
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    link(dir, dir.path() / "view/file", view_is_output ? way.output : way.input);
    link(dir, dir.path() / "real/file", view_is_output ? way.input : way.output);
  };
}

// An honest FUSE view of a folder holding the side's input, "remote/file"; the output a
// file of the folder's own.
void input_through_an_honest_fuse_view(const scratch_dir& dir, const side& way) {
  fs::create_directory(dir.path() / "remote");
  fs::create_directory(dir.path() / "view");
  dir.write("remote/file", way.input_form(crlf_input));
  dir.write(way.output, old_output);
  accessed_in_an_hour(dir.path() / "remote/file");
  accessed_in_an_hour(dir.path() / way.output);
  if (const std::string why =
          mount_fuse_view(fuse_view_mode::honest, dir.path() / "remote", dir.path() / "view");
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  link(dir, dir.path() / "view/file", way.input);
}

// Both names lead into one honest FUSE view, to the input and to an output that holds
// `output`.
fixture both_names_in_one_fuse_view(bool output_like_the_input) {
  return [output_like_the_input](const scratch_dir& dir, const side& way) {
    fs::create_directory(dir.path() / "remote");
    fs::create_directory(dir.path() / "view");
    dir.write((fs::path("remote") / way.input).string(), way.input_form(crlf_input));
    dir.write((fs::path("remote") / way.output).string(),
              output_like_the_input ? way.input_form(crlf_input) : old_output);
    if (const std::string why =
            mount_fuse_view(fuse_view_mode::honest, dir.path() / "remote", dir.path() / "view");
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    link(dir, dir.path() / "view" / way.input, way.input);
    link(dir, dir.path() / "view" / way.output, way.output);
  };
}

void unmount_the_fuse_view(const scratch_dir& dir) {
  unmount_fuse_view(dir.path() / "view");
}

void unmount_overlay(const scratch_dir& dir) {
  umount2((dir.path() / "merged").c_str(), MNT_DETACH);
}

// Two distinct files with one inode number, each the first file of a new tmpfs mounted in
// the folder: only the device tells them apart.
void one_inode_number_on_two_file_systems(const scratch_dir& dir) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  for (const char* mount_point : {"input_fs", "output_fs"}) {
    fs::create_directory(dir.path() / mount_point);
    if (mount("tmpfs", (dir.path() / mount_point).c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    }
  }
  dir.write("input_fs/file", crlf_input);
  dir.write("output_fs/file", old_output);
  struct stat input {};
  struct stat output {};
  ASSERT_EQ(stat((dir.path() / "input_fs/file").c_str(), &input), 0);
  ASSERT_EQ(stat((dir.path() / "output_fs/file").c_str(), &output), 0);
  if (input.st_ino != output.st_ino) {
    GTEST_SKIP() << "the two tmpfs gave their first files inode numbers " << input.st_ino << " and "
                 << output.st_ino;
  }
  link(dir, dir.path() / "input_fs/file", "sample2.txt");
  link(dir, dir.path() / "output_fs/file", "sample.txt");
}

void unmount_both_file_systems(const scratch_dir& dir) {
  for (const char* mount_point : {"input_fs", "output_fs"}) {
    umount2((dir.path() / mount_point).c_str(), MNT_DETACH);
  }
}

// The input can be read by anyone but written only by its owner, root, and the folder is
// open to all, so that another user can convert it.
void input_read_only_to_others(const scratch_dir& dir);

// The output may be written, and not read, by its owner, who converts the input: opened for
// reading too, it could not be.
void output_only_writable_by_its_owner(const scratch_dir& dir) {
  open_to_another_user(dir);
  if (testing::Test::IsSkipped()) {
    return;
  }
  old_output_and_input(dir, dtou_side);
  const fs::path output = dir.path() / "sample.txt";
  ASSERT_EQ(chown(output.c_str(), nobody, nobody), 0) << std::strerror(errno);
  fs::permissions(output, fs::perms::owner_write);
}

void input_read_only_to_others(const scratch_dir& dir) {
  open_to_another_user(dir);
  if (testing::Test::IsSkipped()) {
    return;
  }
  dir.write("sample2.txt", crlf_input);
  fs::permissions(dir.path() / "sample2.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
}

// Text that does not repeat, so that a part sent twice or skipped shows.
std::string text_without_repeats(std::size_t size) {
  std::string text(size, '\0');
  std::uint32_t state = 12345;
  for (char& byte : text) {
    state = state * 1103515245U + 12345U;
    byte = static_cast<char>(state >> 24U);
  }
  return text;
}

const std::string& large_varied_input() {
  static const std::string text = text_without_repeats((std::size_t{2} << 20) + 1000);
  return text;
}

std::string large_varied_lf_text() {
  std::string text = large_varied_input();
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// Closes a descriptor of the tests' own when it goes out of scope.
struct owned_descriptor {
  explicit owned_descriptor(int opened) : fd(opened) {}
  owned_descriptor(const owned_descriptor&) = delete;
  owned_descriptor& operator=(const owned_descriptor&) = delete;
  ~owned_descriptor() {
    if (fd >= 0) {
      close(fd);
    }
  }
  int fd;
};

// Attaches a free loop device to `file`, names it in `name` and in the folder's link
// `link_name`, for detach_loop_device; skips the case where this machine gives none.
void attach_loop_device(const scratch_dir& dir, const fs::path& file, std::string& name,
                        const char* link_name = "loop") {
  if (geteuid() != 0) {
    GTEST_SKIP() << "attaching a loop device needs root";
  }
  const owned_descriptor control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  // Another run may take the free device first.
  for (int attempt = 0; control.fd >= 0 && attempt < 20; ++attempt) {
    const int number = ioctl(control.fd, LOOP_CTL_GET_FREE);
    name = "/dev/loop" + std::to_string(number);
    const owned_descriptor device(number >= 0 ? open(name.c_str(), O_RDWR | O_CLOEXEC) : -1);
    const owned_descriptor backing(open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (device.fd >= 0 && backing.fd >= 0 && ioctl(device.fd, LOOP_SET_FD, backing.fd) == 0) {
      link(dir, name, link_name);
      return;
    }
    if (errno != EBUSY) {
      break;
    }
  }
  GTEST_SKIP() << "no loop device here: " << std::strerror(errno);
}

// Once no mount holds it any more, the device lets go of its file.
void detach_loop_device_named(const scratch_dir& dir, const char* link_name) {
  std::error_code error;
  const fs::path name = fs::read_symlink(dir.path() / link_name, error);
  const owned_descriptor device(error ? -1 : open(name.c_str(), O_RDWR | O_CLOEXEC));
  if (device.fd >= 0) {
    ioctl(device.fd, LOOP_CLR_FD);
  }
}

void detach_loop_device(const scratch_dir& dir) {
  detach_loop_device_named(dir, "loop");
}

// A file system made by `mkfs` (its words, the image's name last) in the image `image` of
// the folder, mounted at `point` through a loop device named by the link `loop_link`.
void mount_image(const scratch_dir& dir, const char* image, const char* point,
                 const char* loop_link, const std::vector<std::string>& mkfs, const char* type,
                 std::size_t size = std::size_t{16} << 20) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting an image needs root";
  }
  dir.write(image, std::string(size, '\0'));
  std::vector<std::string> words = mkfs;
  words.push_back((dir.path() / image).string());
  if (!command_succeeds(words)) {
    GTEST_SKIP() << words.front() << " cannot make an image here";
  }
  std::string device;
  attach_loop_device(dir, dir.path() / image, device, loop_link);
  if (testing::Test::IsSkipped()) {
    return;
  }
  fs::create_directory(dir.path() / point);
  if (mount(device.c_str(), (dir.path() / point).c_str(), type, 0, nullptr) != 0) {
    GTEST_SKIP() << "no " << type << " mount here: " << std::strerror(errno);
  }
}

void mount_ext4_image(const scratch_dir& dir, const char* image, const char* point,
                      const char* loop_link) {
  mount_image(dir, image, point, loop_link, {"mkfs.ext4", "-q", "-F"}, "ext4");
}

void unmount_image(const scratch_dir& dir, const char* point, const char* loop_link) {
  umount2((dir.path() / point).c_str(), 0);
  detach_loop_device_named(dir, loop_link);
}

// The side's output (with `over_output`: its input) is a link to a loop device over the
// other file, which holds more than a block of text.
fixture loop_device_over_the_other_file(bool over_output) {
  return [over_output](const scratch_dir& dir, const side& way) {
    const char* backing = over_output ? way.output : way.input;
    dir.write(backing, way.input_form(large_crlf_input()));
    std::string device;
    attach_loop_device(dir, dir.path() / backing, device);
    if (!testing::Test::IsSkipped()) {
      link(dir, device, over_output ? way.input : way.output);
    }
  };
}

const contents large_input_form = [](const side& way) {
  return way.input_form(large_crlf_input());
};

// The overlay route within an ext4 file system that keeps whole seconds (128-byte inodes),
// on a loop device over an image in the folder, the file just written and open to all: a
// user who does not own it can only set its times to now, which shows nothing within the
// second it was written.
void overlay_on_a_coarse_clock(const scratch_dir& dir) {
  mount_image(dir, "image", "coarse", "loop", {"mkfs.ext4", "-q", "-F", "-I", "128"}, "ext4");
  if (testing::Test::IsSkipped()) {
    return;
  }
  overlay_route("sample2.txt", "sample.txt", true, "coarse")(dir);
}

void unmount_the_coarse_overlay(const scratch_dir& dir) {
  umount2((dir.path() / "coarse/merged").c_str(), MNT_DETACH);
  unmount_image(dir, "coarse", "loop");
}

// --- One file the storage of the other ---------------------------------------------------

// The side's output (with `image_is_input`: its input) leads to an ext4 image, "image",
// mounted at "mnt"; the other name leads to a file in it, which holds the large input (or
// old text).
fixture image_holding_the_other_file(bool image_is_input) {
  return [image_is_input](const scratch_dir& dir, const side& way) {
    mount_ext4_image(dir, "image", "mnt", "loop");
    if (testing::Test::IsSkipped()) {
      return;
    }
    dir.write("mnt/file", image_is_input ? old_output : way.input_form(large_crlf_input()));
    link(dir, dir.path() / "image", image_is_input ? way.input : way.output);
    link(dir, dir.path() / "mnt/file", image_is_input ? way.output : way.input);
  };
}

void unmount_mnt(const scratch_dir& dir) {
  unmount_image(dir, "mnt", "loop");
}

// The side's input is a second loop device over a file that lies in an ext4 image, the
// output, mounted at "mnt": two loop files stacked.
void loop_over_a_file_in_the_output_image(const scratch_dir& dir, const side& way) {
  image_holding_the_other_file(false).run(dir, way);
  if (testing::Test::IsSkipped()) {
    return;
  }
  fs::remove(dir.path() / way.input);
  std::string device;
  attach_loop_device(dir, dir.path() / "mnt/file", device, "inner_loop");
  if (!testing::Test::IsSkipped()) {
    link(dir, device, way.input);
  }
}

void detach_the_inner_loop_and_unmount_mnt(const scratch_dir& dir) {
  detach_loop_device_named(dir, "inner_loop");
  unmount_mnt(dir);
}

// The side's input is a file of an ext4 image mounted at "mnt", reached through an overlay
// whose lower layer is that file system's folder "lower"; the output a second loop device
// over the image.
void second_loop_over_the_image_under_an_overlay(const scratch_dir& dir, const side& way) {
  mount_ext4_image(dir, "image", "mnt", "loop");
  if (testing::Test::IsSkipped()) {
    return;
  }
  for (const char* folder : {"mnt/lower", "upper", "work", "merged"}) {
    fs::create_directory(dir.path() / folder);
  }
  dir.write("mnt/lower/file", way.input_form(large_crlf_input()));
  const std::string layers = "lowerdir=" + (dir.path() / "mnt/lower").string() +
                             ",upperdir=" + (dir.path() / "upper").string() +
                             ",workdir=" + (dir.path() / "work").string();
  if (mount("overlay", (dir.path() / "merged").c_str(), "overlay", 0, layers.c_str()) != 0) {
    GTEST_SKIP() << "no overlay mount here: " << std::strerror(errno);
  }
  link(dir, dir.path() / "merged/file", way.input);
  std::string device;
  attach_loop_device(dir, dir.path() / "image", device, "second_loop");
  if (!testing::Test::IsSkipped()) {
    link(dir, device, way.output);
  }
}

void undo_the_overlay_over_the_image(const scratch_dir& dir) {
  umount2((dir.path() / "merged").c_str(), MNT_DETACH);
  detach_loop_device_named(dir, "second_loop");
  unmount_mnt(dir);
}

// A btrfs on a loop device, mounted at "mnt": the side's input (with `device_is_output`:
// its output) leads to that device, the other name to a file in the btrfs.
fixture btrfs_and_its_device(bool device_is_output) {
  return [device_is_output](const scratch_dir& dir, const side& way) {
    mount_image(dir, "image", "mnt", "loop", {"mkfs.btrfs", "-q", "-f"}, "btrfs",
                std::size_t{128} << 20);
    if (testing::Test::IsSkipped()) {
      return;
    }
    dir.write("mnt/file", device_is_output ? way.input_form(crlf_input) : old_output);
    link(dir, dir.path() / "mnt/file", device_is_output ? way.input : way.output);
    link(dir, fs::read_symlink(dir.path() / "loop"), device_is_output ? way.output : way.input);
  };
}

// An unrelated image: the side's input lies in it, the output in the folder.
void input_in_an_unrelated_image(const scratch_dir& dir, const side& way) {
  mount_ext4_image(dir, "image", "mnt", "loop");
  if (testing::Test::IsSkipped()) {
    return;
  }
  dir.write(way.output, old_output);
  dir.write("mnt/file", way.input_form(crlf_input));
  link(dir, dir.path() / "mnt/file", way.input);
}

// Both names in one overlay folder: files of one file system, told apart by inode.
void both_names_in_one_overlay_folder(const scratch_dir& dir, const side& way) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting an overlay needs root";
  }
  for (const char* folder : {"lower", "upper", "work", "merged"}) {
    fs::create_directory(dir.path() / folder);
  }
  dir.write((fs::path("lower") / way.input).string(), way.input_form(crlf_input));
  dir.write((fs::path("lower") / way.output).string(), way.input_form(crlf_input));
  const std::string layers = "lowerdir=" + (dir.path() / "lower").string() +
                             ",upperdir=" + (dir.path() / "upper").string() +
                             ",workdir=" + (dir.path() / "work").string();
  if (mount("overlay", (dir.path() / "merged").c_str(), "overlay", 0, layers.c_str()) != 0) {
    GTEST_SKIP() << "no overlay mount here: " << std::strerror(errno);
  }
  link(dir, dir.path() / "merged" / way.input, way.input);
  link(dir, dir.path() / "merged" / way.output, way.output);
}

// A tmpfs mounted in the folder as "other_fs", open to all: files there lie on another
// file system than the folder's, which only the probe, or the storage under them, can tell
// apart from one file seen two ways.
void mount_another_file_system(const scratch_dir& dir) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting a second file system needs root";
  }
  fs::create_directory(dir.path() / "other_fs");
  if (mount("tmpfs", (dir.path() / "other_fs").c_str(), "tmpfs", 0, "size=4m,mode=0777") != 0) {
    GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
  }
}

void unmount_the_other_file_system(const scratch_dir& dir) {
  umount2((dir.path() / "other_fs").c_str(), MNT_DETACH);
}

// The side's output moved to the other file system, its name in the folder a link to it.
void output_moved_to_the_other_file_system(const scratch_dir& dir, const side& way) {
  mount_another_file_system(dir);
  if (testing::Test::IsSkipped()) {
    return;
  }
  const fs::path moved = dir.path() / "other_fs" / way.output;
  fs::copy_file(dir.path() / way.output, moved);
  fs::permissions(moved, fs::status(dir.path() / way.output).permissions());
  fs::last_write_time(moved, fs::last_write_time(dir.path() / way.output));
  fs::remove(dir.path() / way.output);
  link(dir, moved, way.output);
}

// The output a copy of the input, byte for byte and with its times, an hour old: two files
// of one size. With `for_anyone`, both may be read and written by all, in a folder open to
// all, so that a user who owns neither can convert. With `across`, the output lies on
// another file system, where only the probe tells them apart; in one folder, their inode
// numbers do.
fixture output_a_copy_of_the_input(bool for_anyone = false, bool across = true) {
  return [for_anyone, across](const scratch_dir& dir, const side& way) {
    if (for_anyone && geteuid() != 0) {
      GTEST_SKIP() << "running the program as another user needs root";
    }
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {way.input, way.output}) {
      dir.write(name, way.input_form(crlf_input));
      fs::last_write_time(dir.path() / name, an_hour_ago);
      if (for_anyone) {
        fs::permissions(dir.path() / name, fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::group_write |
                                               fs::perms::others_read | fs::perms::others_write);
      }
    }
    if (for_anyone) {
      fs::permissions(dir.path(), fs::perms::all);
    }
    if (across) {
      output_moved_to_the_other_file_system(dir, way);
    }
  };
}

const contents cannot_tell = [](const side& way) {
  return way.message(way.output,
                     std::string("cannot tell whether it is ") + way.input + " seen another way");
};

// The folder sticky and open to all, as /tmp is, owned by `folder_owner`; the side's input
// (or with `as_output`, its output) is a link made by `link_owner` to "private", a file that
// only root may read and write, or with `dangling`, to a name that leads nowhere.
struct shared_folder_link {
  bool as_output;
  unsigned int link_owner = nobody;
  unsigned int folder_owner = 0;
  bool dangling = false;
  bool open_to_all = true;  // false: only the folder's owner may write to it
};

fixture link_in_a_sticky_folder(shared_folder_link planted) {
  return [planted](const scratch_dir& dir, const side& way) {
    if (geteuid() != 0) {
      GTEST_SKIP() << "making another user's link needs root";
    }
    old_output_and_input(dir, way);
    const char* name = planted.as_output ? way.output : way.input;
    dir.write("private", "root's own\n");
    fs::permissions(dir.path() / "private", fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(dir.path() / name);
    link(dir, planted.dangling ? dir.path() / "created" : dir.path() / "private", name);
    ASSERT_EQ(lchown((dir.path() / name).c_str(), planted.link_owner, planted.link_owner), 0)
        << std::strerror(errno);
    ASSERT_EQ(chown(dir.path().c_str(), planted.folder_owner, planted.folder_owner), 0)
        << std::strerror(errno);
    fs::permissions(dir.path(),
                    (planted.open_to_all
                         ? fs::perms::all
                         : fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec) |
                        fs::perms::sticky_bit);
  };
}

contents not_followed(bool as_output) {
  return [as_output](const side& way) {
    return way.message(as_output ? way.output : way.input,
                       "not following a symbolic link of another user in a shared folder");
  };
}

void expect_device_output_keeps_its_time_stamps(const std::string& input);

// A row of the table run one way: the utod run of a row run both ways is named for it
// with "utod_" in front.
struct program_run {
  std::string name;
  const program_case* row;
  const side* way;
};

void PrintTo(const program_run& run, std::ostream* os) {
  *os << run.name;
}

const std::vector<program_case>& program_cases();

std::vector<program_run> program_runs() {
  std::vector<program_run> runs;
  for (const program_case& row : program_cases()) {
    if (row.way != ways::utod) {
      runs.push_back({.name = row.name, .row = &row, .way = &dtou_side});
    }
    if (row.way != ways::dtou) {
      const std::string prefix = row.way == ways::both ? "utod_" : "";
      runs.push_back({.name = prefix + row.name, .row = &row, .way = &utod_side});
    }
  }
  return runs;
}

class eolconv_program : public testing::TestWithParam<program_run> {};

TEST_P(eolconv_program, leaves_the_expected_files_and_messages) {
  const program_case& c = *GetParam().row;
  const side& way = *GetParam().way;
  const char* const native_only =
      c.native_only != nullptr ? c.native_only : why_not_under_an_emulator(c.options);
  if (native_only != nullptr && runs_under_emulator()) {
    GTEST_SKIP() << native_only;
  }
  const scratch_dir dir;
  const std::unique_ptr<const scratch_dir, std::function<void(const scratch_dir*)>> torn_down(
      &dir, [&](const scratch_dir* set_up) {
        if (c.teardown) {
          c.teardown.run(*set_up, way);
        }
      });
  c.setup.run(dir, way);
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  const auto time_of = [&](const char* file, timespec stat::*which) {
    struct stat status {};
    EXPECT_EQ(stat((dir.path() / file).c_str(), &status), 0);
    return std::array{(status.*which).tv_sec, (status.*which).tv_nsec};
  };
  const auto before = [&](const char* file, timespec stat::*which) {
    return file != nullptr ? std::optional(time_of(file, which)) : std::nullopt;
  };
  const std::optional<std::array<long, 2>> modified_before =
      before(c.keeps_modification_time, &stat::st_mtim);
  const std::optional<std::array<long, 2>> accessed_before =
      before(c.keeps_access_time, &stat::st_atim);
  const run_result result = run_program(way.program, dir.path(), c.options);
  if (modified_before) {
    EXPECT_EQ(time_of(c.keeps_modification_time, &stat::st_mtim), *modified_before)
        << c.keeps_modification_time << " modified";
  }
  if (accessed_before) {
    EXPECT_EQ(time_of(c.keeps_access_time, &stat::st_atim), *accessed_before)
        << c.keeps_access_time << " accessed";
  }
  EXPECT_EQ(result.status, c.status);
  const std::string err = c.err ? c.err.make(way) : "";
  EXPECT_EQ(result.err, err);
  // A message is written whole, in one call, so messages of processes sharing standard
  // error cannot interleave.
  EXPECT_EQ(result.err_writes.size(), err.empty() ? 0U : 1U);
  if (c.out.empty()) {
    EXPECT_TRUE(result.out.empty()) << result.out.size() << " bytes on standard output";
  } else {
    EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
  }
  // Compared whole, without a diff: the contents run to megabytes.
  for (const auto& [file, expected] :
       {std::pair{way.output, &c.output_after}, std::pair{way.input, &c.input_after}}) {
    if (*expected) {
      const std::string held = dir.read(file);
      EXPECT_TRUE(held == expected->make(way)) << file << " holds " << held.size() << " bytes";
    }
  }
}

const std::vector<program_case>& program_cases() {
  static const std::vector<program_case> cases{
      program_case{.name = "converts_silently",
                   .setup = [](const scratch_dir& dir) { dir.write("sample2.txt", crlf_input); },
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "truncates_existing_output",
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "missing_input_keeps_output",
                   .setup = [](const scratch_dir& dir) { dir.write("sample.txt", old_output); },
                   .status = 1,
                   .err = "eolconv: sample2.txt: No such file or directory\n",
                   .output_after = old_output},
      program_case{.name = "dangling_link_input_keeps_output",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample.txt", old_output);
                         link(dir, "nowhere", "sample2.txt");
                       },
                   .status = 1,
                   .err = "eolconv: sample2.txt: No such file or directory\n",
                   .output_after = old_output},
      program_case{.name = "directory_input_keeps_output",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample.txt", old_output);
                         fs::create_directory(dir.path() / "sample2.txt");
                       },
                   .status = 1,
                   .err = "eolconv: sample2.txt: Is a directory\n",
                   .output_after = old_output},
      // Opens, but the very first read fails: the reading process has nothing mapped at 0.
      program_case{.name = "unreadable_input_keeps_output",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample.txt", old_output);
                         link(dir, "/proc/self/mem", "sample2.txt");
                       },
                   .status = 1,
                   .err = "eolconv: sample2.txt: Input/output error\n",
                   .output_after = old_output,
                   .native_only = "the emulator's /proc/self/mem is its own"},
      // The whole first block is read before the output is opened.
      program_case{.name = "read_error_in_first_block_keeps_output",
                   .setup = old_output_and_large_input,
                   .options = reads_failing_after(50000),
                   .status = 1,
                   .err = "eolconv: sample2.txt: Input/output error\n",
                   .output_after = old_output,
                   .input_after = large_input},
      // The bytes of the second block read before the error are written too.
      program_case{.name = "read_error_in_mid_copy_is_reported",
                   .setup = old_output_and_large_input,
                   .way = ways::both,
                   .options = reads_failing_after((std::size_t{1} << 20) + 50000, EREMOTEIO),
                   .status = 1,
                   .err = on_input(std::strerror(EREMOTEIO)),
                   .output_after = [] { return std::string((std::size_t{1} << 20) + 50000, 'x'); },
                   .input_after = large_input},
      program_case{.name = "output_linked_to_input_is_refused",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", crlf_input);
                         link(dir, "sample2.txt", "sample.txt");
                       },
                   .status = 1,
                   .err = same_file,
                   .output_after = crlf_input,
                   .input_after = the_input},
      program_case{.name = "output_hard_linked_to_input_is_refused",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", crlf_input);
                         fs::create_hard_link(dir.path() / "sample2.txt",
                                              dir.path() / "sample.txt");
                       },
                   .status = 1,
                   .err = same_file,
                   .output_after = crlf_input,
                   .input_after = the_input},
      // Through a descriptor the input was opened as: only the opened files are the same.
      program_case{.name = "output_through_proc_self_fd_is_refused",
                   .setup = output_through(first_opened_descriptor()),
                   .status = 1,
                   .err = same_file,
                   .input_after = large_crlf_input,
                   .native_only = "the emulator holds descriptors of its own"},
      program_case{.name = "output_through_closed_stdout_is_refused",
                   .setup = output_through("/dev/stdout"),
                   .options = {.closed_descriptors = {STDOUT_FILENO}},
                   .status = 1,
                   .err = same_file,
                   .input_after = large_crlf_input},
      program_case{.name = "output_through_closed_stdin_is_refused",
                   .setup = output_through("/dev/fd/0"),
                   .options = {.closed_descriptors = {STDIN_FILENO}},
                   .status = 1,
                   .err = same_file,
                   .input_after = large_crlf_input},
      program_case{.name = "device_output_through_proc_self_fd_is_refused",
                   .setup =
                       [](const scratch_dir& dir) {
                         link(dir, "/dev/null", "sample2.txt");
                         link(dir, first_opened_descriptor(), "sample.txt");
                       },
                   .status = 1,
                   .err = same_file,
                   .native_only = "the emulator holds descriptors of its own"},
      // Refused before either is opened: opening a FIFO would block for ever.
      program_case{.name = "fifo_under_both_names_is_refused",
                   .setup = fifo_under_both_names,
                   .status = 1,
                   .err = same_file},
      program_case{.name = "device_under_both_names_is_refused",
                   .setup = both_names_to("/dev/null"),
                   .status = 1,
                   .err = same_file},
      program_case{.name = "output_that_cannot_be_created",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", crlf_input);
                         fs::create_directory(dir.path() / "sample.txt");
                       },
                   .status = 1,
                   .err = "eolconv: sample.txt: Is a directory\n",
                   .input_after = the_input},
      program_case{.name = "full_device_on_the_only_write",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", crlf_input);
                         link(dir, "/dev/full", "sample.txt");
                       },
                   .status = 1,
                   .err = "eolconv: sample.txt: No space left on device\n",
                   .input_after = the_input},
      program_case{.name = "full_device_in_mid_copy",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", large_input());
                         link(dir, "/dev/full", "sample.txt");
                       },
                   .status = 1,
                   .err = "eolconv: sample.txt: No space left on device\n"},
      // As `ulimit -f 1000` sets it: the write that reaches the limit stops there.
      program_case{.name = "file_size_limit_is_reported",
                   .setup = old_output_and_large_input,
                   .way = ways::both,
                   .options = {.file_size_limit = std::size_t{1000} * 1024},
                   .status = 1,
                   .err = on_output("File too large"),
                   .output_after = [] { return std::string(std::size_t{1000} * 1024, 'x'); },
                   .input_after = large_input},
      // Arguments: none is an operand, and whatever is passed touches no file.
      program_case{.name = "help",
                   .options = with_arguments({"--help"}),
                   .status = 0,
                   .out = "Usage: eolconv [OPTION]\n",
                   .output_after = old_output,
                   .input_after = the_input},
      program_case{.name = "version",
                   .options = with_arguments({"--version"}),
                   .status = 0,
                   .out = "eolconv (eolconv-maxdemo) " PROGRAM_VERSION "\n",
                   .output_after = old_output,
                   .input_after = the_input},
      program_case{.name = "double_dash_ends_the_options",
                   .options = with_arguments({"--"}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "utod_refuses_an_argument",
                   .way = ways::utod,
                   .options = with_arguments({"x"}),
                   .status = 2,
                   .err = "eolconv_utod: takes no arguments; converts sample.txt into "
                          "sample2.txt\n",
                   .output_after = old_output,
                   .input_after = the_input},
      program_case{.name = "help_on_a_full_device",
                   .options = {.arguments = {"--help"}, .stdout_path = "/dev/full"},
                   .status = 1,
                   .err = "eolconv: stdout: No space left on device\n",
                   .output_after = old_output,
                   .input_after = the_input},
      // Another process at work on the files meanwhile: what was written stays, but the
      // copy is no success.
      program_case{.name = "input_overwritten_in_mid_copy_is_reported",
                   .setup = input_modified_long_ago(large_crlf_input),
                   .way = ways::both,
                   .options = with_io_fault("OVERWRITE_INPUT_AT_READ=3"),
                   .status = 1,
                   .err = on_input("file changed as we read it"),
                   .output_after = large_conversion,
                   .input_after = large_input_overwritten},
      // Cut to half its size after the first write.
      program_case{.name = "output_cut_by_another_process_is_reported",
                   .way = ways::both,
                   .options = with_io_fault("CUT_OUTPUT_AFTER_WRITE=1"),
                   .status = 1,
                   .err = on_output("file changed as we wrote it"),
                   .output_after =
                       [](const side& way) {
                         const std::string whole = way.output_form(crlf_input);
                         return whole.substr(0, whole.size() / 2);
                       },
                   .input_after = the_input},
      // Retried, a write that moves nothing would spin for ever.
      program_case{.name = "write_moving_nothing_is_reported",
                   .options = with_io_fault("WRITES_MOVING_NOTHING=100"),
                   .status = 1,
                   .err = "eolconv: sample.txt: Input/output error\n",
                   .output_after = "",
                   .input_after = the_input},
      program_case{.name = "help_write_moving_nothing_is_reported",
                   .options = with_io_fault("WRITES_MOVING_NOTHING=100", {"--help"}),
                   .status = 1,
                   .err = "eolconv: stdout: Input/output error\n",
                   .output_after = old_output,
                   .input_after = the_input},
      // Short and interrupted writes, of text that does not repeat: every byte arrives
      // once, in order.
      program_case{
          .name = "short_writes_are_finished",
          .setup = [](const scratch_dir& dir) { dir.write("sample2.txt", large_varied_input()); },
          .options = with_io_fault("WRITES_CUT_TO=1000"),
          .status = 0,
          .output_after = large_varied_lf_text},
      program_case{.name = "interrupted_writes_are_retried",
                   .options = with_failing({.calls = "write", .error = EINTR, .times = 3}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{
          .name = "interrupted_message_is_retried",
          .options = with_failing(
              {.calls = "write", .error = EINTR, .on = "stderr", .times = 2, .arguments = {"-x"}}),
          .status = 2,
          .err = "eolconv: unrecognized option '-x'\n" + try_help,
          .output_after = old_output,
          .input_after = the_input},
      // The output's last steps fail: its cut, its close, the time stamp of an empty one.
      program_case{.name = "failing_close_of_the_output_is_reported",
                   .options = with_failing({.calls = "close", .error = EDQUOT}),
                   .status = 1,
                   .err = on_output(std::strerror(EDQUOT)),
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "failing_cut_of_the_output_is_reported",
                   .options = with_failing({.calls = "ftruncate", .error = EPERM}),
                   .status = 1,
                   .err = on_output(std::strerror(EPERM)),
                   .output_after = old_output,
                   .input_after = the_input},
      program_case{.name = "interrupted_cut_of_the_output_is_retried",
                   .options = with_failing({.calls = "ftruncate", .error = EINTR, .times = 2}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // As a signal handled while a FIFO's open waits for its writer, or while a read waits
      // for its bytes, interrupts them: each is made again.
      program_case{.name = "interrupted_open_of_the_input_is_retried",
                   .way = ways::both,
                   .options = with_failing(
                       {.calls = "open,open64", .error = EINTR, .on = "input", .times = 2}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "interrupted_open_of_the_output_is_retried",
                   .way = ways::both,
                   .options = with_failing({.calls = "open,open64", .error = EINTR, .times = 2}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // In the first block and in the next ones.
      program_case{
          .name = "interrupted_reads_are_retried",
          .setup = old_output_and_large_input,
          .way = ways::both,
          .options = with_failing({.calls = "read", .error = EINTR, .on = "input", .times = 4}),
          .status = 0,
          .output_after = large_input,
          .input_after = large_input},
      program_case{.name = "interrupted_reads_in_mid_copy_are_retried",
                   .setup = old_output_and_large_input,
                   .options = with_failing(
                       {.calls = "read", .error = EINTR, .on = "input", .from = 2, .times = 2}),
                   .status = 0,
                   .output_after = large_input,
                   .input_after = large_input},
      program_case{.name = "failing_time_stamp_of_an_empty_output_is_reported",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", "\r\r");
                         dir.write("sample.txt", "");
                       },
                   .options = with_failing({.calls = "futimens", .error = EROFS}),
                   .status = 1,
                   .err = on_output(std::strerror(EROFS)),
                   .output_after = ""},
      // A read error and then a write error in the same block: the read error came first.
      program_case{.name = "read_error_reported_before_a_write_error",
                   .setup = old_output_and_large_input,
                   .options = {.environment = io_faults_environment(
                                   {"FAILING_READ_AFTER=" +
                                    std::to_string((std::size_t{1} << 20) + 900000)}),
                               .file_size_limit = std::size_t{1536} * 1024},
                   .status = 1,
                   .err = "eolconv: sample2.txt: Input/output error\n",
                   .output_after = [] { return std::string(std::size_t{1536} * 1024, 'x'); },
                   .input_after = large_input},
      // The writer puts the modification time back: the change time still shows it.
      program_case{
          .name = "input_overwritten_keeping_its_time_is_reported",
          .setup = input_modified_long_ago(large_crlf_input),
          .options = with_io_faults({"OVERWRITE_INPUT_AT_READ=3", "OVERWRITE_KEEPS_TIME=1"}),
          .status = 1,
          .err = "eolconv: sample2.txt: file changed as we read it\n",
          .output_after = large_lf_text,
          .input_after = large_input_overwritten},
      program_case{.name = "output_grown_by_another_process_is_reported",
                   .options = with_io_fault("GROW_OUTPUT_AFTER_WRITE=1"),
                   .status = 1,
                   .err = "eolconv: sample.txt: file changed as we wrote it\n",
                   .output_after = "a\nb\n+",
                   .input_after = the_input},
      // Cut to nothing after its last write, or after its first and then written on, the
      // output is no file that keeps no size.
      program_case{.name = "output_emptied_after_its_last_write_is_reported",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", std::string((std::size_t{1} << 20) + 100, 'x'));
                       },
                   .options = {.environment = io_faults_environment(
                                   {"CUT_OUTPUT_AFTER_WRITE=2", "CUT_OUTPUT_EMPTY=1"})},
                   .status = 1,
                   .err = "eolconv: sample.txt: file changed as we wrote it\n",
                   .output_after = ""},
      program_case{.name = "output_emptied_after_its_first_write_is_reported",
                   .setup = old_output_and_large_input,
                   .options = {.environment = io_faults_environment(
                                   {"CUT_OUTPUT_AFTER_WRITE=1", "CUT_OUTPUT_EMPTY=1"})},
                   .status = 1,
                   .err = "eolconv: sample.txt: file changed as we wrote it\n",
                   .output_after = "",
                   .input_after = large_input},
      // A failed look at a file's status is reported with its reason, on the right file,
      // before the output is cut, in mid-copy and at the end.
      program_case{.name = "failing_status_of_the_output_is_reported",
                   .options = with_failing({.calls = "statx", .error = ESTALE}),
                   .status = 1,
                   .err = on_output(std::strerror(ESTALE)),
                   .output_after = old_output,
                   .input_after = the_input},
      // In a shared folder, where the link rule looks at each name: the second is the output.
      program_case{.name = "failing_look_at_the_output_name_in_a_sticky_folder_is_reported",
                   .setup =
                       [](const scratch_dir& dir, const side& way) {
                         old_output_and_input(dir, way);
                         fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
                       },
                   .way = ways::both,
                   .options = with_failing({.calls = "lstat", .on = "input", .from = 2}),
                   .status = 1,
                   .err = on_output(std::strerror(EIO)),
                   .output_after = old_output,
                   .input_after = the_input},
      program_case{.name = "failing_status_of_the_input_at_open_is_reported",
                   .way = ways::both,
                   .options = with_failing({.calls = "statx", .error = ESTALE, .on = "input"}),
                   .status = 1,
                   .err = on_input(std::strerror(ESTALE)),
                   .output_after = old_output,
                   .input_after = the_input},
      // Whether the output keeps the size it reports is asked before it is cut.
      program_case{.name = "failing_look_at_the_output_file_system_is_reported",
                   .way = ways::both,
                   .options = with_failing({.calls = "fstatfs", .error = ENOSYS}),
                   .status = 1,
                   .err = on_output(std::strerror(ENOSYS)),
                   .output_after = old_output,
                   .input_after = the_input},
      program_case{.name = "failing_look_at_the_input_file_system_is_reported",
                   .options = with_failing({.calls = "fstatfs", .error = ENOSYS, .on = "input"}),
                   .status = 1,
                   .err = on_input(std::strerror(ENOSYS)),
                   .output_after = old_output,
                   .input_after = the_input},
      // The output's looks: at its open, as the watch starts once it is cut, before the
      // first write (two files in one folder need no look at their sizes).
      program_case{
          .name = "failing_status_of_the_output_as_its_watch_starts_is_reported",
          .options = with_failing({.calls = "statx", .error = ENOTCONN, .from = 2, .times = 1}),
          .status = 1,
          .err = on_output(std::strerror(ENOTCONN)),
          .output_after = "",
          .input_after = the_input},
      program_case{
          .name = "failing_status_of_the_output_before_its_first_write_is_reported",
          .options = with_failing({.calls = "statx", .error = ENOTCONN, .from = 3, .times = 1}),
          .status = 1,
          .err = on_output(std::strerror(ENOTCONN)),
          .output_after = "",
          .input_after = the_input},
      program_case{
          .name = "failing_status_of_the_output_after_a_write_is_reported",
          .options = with_failing({.calls = "fstat,statx", .error = EOVERFLOW, .after_writes = 1}),
          .status = 1,
          .err = on_output(std::strerror(EOVERFLOW)),
          .output_after = the_conversion,
          .input_after = the_input},
      program_case{.name = "failing_status_of_the_input_at_the_end_is_reported",
                   .options = with_failing(
                       {.calls = "statx", .error = ENOLINK, .on = "input", .after_writes = 1}),
                   .status = 1,
                   .err = on_input(std::strerror(ENOLINK)),
                   .output_after = the_conversion,
                   .input_after = the_input},
      // Whatever the output, a regular input changed meanwhile is reported.
      program_case{.name = "input_overwritten_with_a_device_output_is_reported",
                   .setup =
                       [](const scratch_dir& dir, const side& way) {
                         input_modified_long_ago(large_crlf_input).run(dir, way);
                         link(dir, "/dev/null", way.output);
                       },
                   .options = with_io_fault("OVERWRITE_INPUT_AT_READ=3"),
                   .status = 1,
                   .err = "eolconv: sample2.txt: file changed as we read it\n",
                   .input_after = large_input_overwritten},
      program_case{.name = "input_accessed_a_second_before_the_output_is_converted",
                   .setup = input_accessed_a_second_before_the_output,
                   .teardown = unmount_the_other_file_system,
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "empty_input_empties_the_output",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample.txt", old_output);
                         dir.write("sample2.txt", "");
                       },
                   .status = 0,
                   .output_after = "",
                   .input_after = ""},
      // A device has no length to cut or compare: it is written as it is.
      program_case{.name = "device_output_is_written",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", crlf_input);
                         link(dir, "/dev/null", "sample.txt");
                       },
                   .status = 0,
                   .input_after = the_input},
      program_case{.name = "input_writable_only_by_its_owner_is_converted",
                   .setup = input_read_only_to_others,
                   .options = {.user = nobody},
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "output_only_writable_by_its_owner_is_converted",
                   .setup = output_only_writable_by_its_owner,
                   .options = {.user = nobody},
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // Two files, told apart by their devices alone, are not one.
      program_case{.name = "one_inode_number_on_two_file_systems_is_converted",
                   .setup = one_inode_number_on_two_file_systems,
                   .teardown = unmount_both_file_systems,
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // One file under two devices: the input must come through whole.
      program_case{.name = "overlay_lower_layer_is_refused",
                   .setup = [](const scratch_dir& dir,
                               const side& way) { overlay_route(way.input, way.output)(dir); },
                   .teardown = unmount_overlay,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input,
                   .keeps_modification_time = "lower/file"},
      program_case{.name = "overlay_lower_layer_is_refused_to_a_user_not_owning_it",
                   .setup = overlay_route("sample2.txt", "sample.txt", true),
                   .teardown = unmount_overlay,
                   .options = {.user = nobody},
                   .status = 1,
                   .err = same_file,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input},
      // The probe's access time must be one the file system can hold, on either side of
      // the input's own, or only the probe that also moves the modification time is left.
      program_case{.name = "overlay_lower_layer_at_the_earliest_time_is_refused",
                   .setup = overlay_accessed_at(-(std::int64_t{1} << 31)),
                   .teardown = unmount_overlay,
                   .status = 1,
                   .err = same_file,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input,
                   .keeps_modification_time = "lower/file"},
      program_case{.name = "overlay_lower_layer_at_the_latest_time_is_refused",
                   .setup = overlay_accessed_at(std::int64_t{1} << 62),
                   .teardown = unmount_overlay,
                   .status = 1,
                   .err = same_file,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input,
                   .keeps_modification_time = "lower/file"},
      program_case{.name = "fuse_view_as_input_is_refused",
                   .setup = fuse_route("sample2.txt", "sample.txt"),
                   .teardown = unmount_fuse,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input},
      program_case{.name = "fuse_view_as_output_is_refused",
                   .setup = fuse_route("sample.txt", "sample2.txt"),
                   .teardown = unmount_fuse,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input},
      // No FUSE view is taken at its word: beside another file system, whatever it shows,
      // the run is refused before either file's times or bytes move.
      program_case{.name = "fuse_view_with_fixed_times_as_input_is_refused",
                   .setup = fuse_view_of_the_other_file(fuse_view_mode::fixed_times, false),
                   .teardown = unmount_the_fuse_view,
                   .way = ways::both,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = large_input_form,
                   .input_after = large_input_form,
                   .keeps_modification_time = "real/file",
                   .keeps_access_time = "real/file"},
      program_case{.name = "fuse_view_with_fixed_times_as_output_is_refused",
                   .setup = fuse_view_of_the_other_file(fuse_view_mode::fixed_times, true),
                   .teardown = unmount_the_fuse_view,
                   .way = ways::both,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = large_input_form,
                   .input_after = large_input_form,
                   .keeps_modification_time = "real/file",
                   .keeps_access_time = "real/file"},
      program_case{.name = "fuse_view_with_its_own_cache_as_input_is_refused",
                   .setup = fuse_view_of_the_other_file(fuse_view_mode::cached, false),
                   .teardown = unmount_the_fuse_view,
                   .way = ways::both,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = large_input_form,
                   .input_after = large_input_form,
                   .keeps_modification_time = "real/file",
                   .keeps_access_time = "real/file"},
      program_case{.name = "fuse_view_with_its_own_cache_as_output_is_refused",
                   .setup = fuse_view_of_the_other_file(fuse_view_mode::cached, true),
                   .teardown = unmount_the_fuse_view,
                   .way = ways::both,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = large_input_form,
                   .input_after = large_input_form,
                   .keeps_modification_time = "real/file",
                   .keeps_access_time = "real/file"},
      program_case{.name = "fuse_view_of_size_zero_as_input_is_refused",
                   .setup = fuse_view_of_the_other_file(fuse_view_mode::size_zero, false),
                   .teardown = unmount_the_fuse_view,
                   .way = ways::both,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = large_input_form,
                   .input_after = large_input_form,
                   .keeps_modification_time = "real/file",
                   .keeps_access_time = "real/file"},
      program_case{.name = "fuse_view_of_size_zero_as_output_is_refused",
                   .setup = fuse_view_of_the_other_file(fuse_view_mode::size_zero, true),
                   .teardown = unmount_the_fuse_view,
                   .way = ways::both,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = large_input_form,
                   .input_after = large_input_form,
                   .keeps_modification_time = "real/file",
                   .keeps_access_time = "real/file"},
      program_case{.name = "honest_fuse_view_of_another_file_as_input_is_refused",
                   .setup = input_through_an_honest_fuse_view,
                   .teardown = unmount_the_fuse_view,
                   .way = ways::both,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = old_output,
                   .input_after = the_input,
                   .keeps_access_time = "remote/file"},
      // Within one FUSE mount, only sizes that differ tell two files apart.
      program_case{.name = "both_names_in_one_fuse_view_of_different_sizes_are_converted",
                   .setup = both_names_in_one_fuse_view(false),
                   .teardown = unmount_the_fuse_view,
                   .way = ways::both,
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "both_names_in_one_fuse_view_of_one_size_are_refused",
                   .setup = both_names_in_one_fuse_view(true),
                   .teardown = unmount_the_fuse_view,
                   .way = ways::both,
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = the_input,
                   .input_after = the_input},
      // Cut after its first block, the output would be filled again from where the
      // program writes, a run of NULs before it.
      program_case{.name = "output_cut_in_mid_copy_is_reported",
                   .setup = old_output_and_large_input,
                   .options = with_io_fault("CUT_OUTPUT_AFTER_WRITE=1"),
                   .status = 1,
                   .err = "eolconv: sample.txt: file changed as we wrote it\n",
                   .output_after = [] { return std::string(std::size_t{1} << 19, 'x'); },
                   .input_after = large_input},
      // Files of /sys and /proc report sizes they do not keep: neither is taken for a
      // file changed meanwhile.
      program_case{.name = "input_of_a_size_it_does_not_hold",
                   .setup =
                       [](const scratch_dir& dir) {
                         link(dir, "/sys/devices/system/cpu/online", "sample2.txt");
                       },
                   .status = 0,
                   .output_after = [] { return read_whole("/sys/devices/system/cpu/online"); }},
      program_case{.name = "output_that_keeps_no_size",
                   .setup =
                       [](const scratch_dir& dir) {
                         dir.write("sample2.txt", "eolconv\r\n");
                         link(dir, "/proc/self/comm", "sample.txt");
                       },
                   .status = 0,
                   .input_after = "eolconv\r\n",
                   .native_only = "the emulator's /proc/self is its own"},
      // Telling one file seen two ways from two files, and what another user may plant.
      program_case{.name = "output_a_loop_device_over_the_input_is_refused",
                   .setup = loop_device_over_the_other_file(false),
                   .teardown = detach_loop_device,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .input_after = large_input_form},
      program_case{.name = "input_a_loop_device_over_the_output_is_refused",
                   .setup = loop_device_over_the_other_file(true),
                   .teardown = detach_loop_device,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .output_after = large_input_form},
      // One file lies in storage that the other is: an image, a loop device over a file in
      // an image, a second loop device over an image reached through an overlay, a btrfs and
      // its device. Neither is touched.
      program_case{.name = "output_an_image_holding_the_input_is_refused",
                   .setup = image_holding_the_other_file(false),
                   .teardown = unmount_mnt,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .input_after = large_input_form,
                   .keeps_modification_time = "image"},
      program_case{.name = "input_an_image_holding_the_output_is_refused",
                   .setup = image_holding_the_other_file(true),
                   .teardown = unmount_mnt,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .output_after = old_output,
                   .keeps_modification_time = "image"},
      program_case{.name = "input_a_loop_device_over_a_file_in_the_output_image_is_refused",
                   .setup = loop_over_a_file_in_the_output_image,
                   .teardown = detach_the_inner_loop_and_unmount_mnt,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .keeps_modification_time = "image"},
      program_case{.name = "output_a_second_loop_device_over_the_image_under_an_overlay_is_refused",
                   .setup = second_loop_over_the_image_under_an_overlay,
                   .teardown = undo_the_overlay_over_the_image,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .input_after = large_input_form,
                   .keeps_modification_time = "image"},
      program_case{.name = "output_the_device_under_a_btrfs_holding_the_input_is_refused",
                   .setup = btrfs_and_its_device(true),
                   .teardown = unmount_mnt,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .input_after = the_input,
                   .keeps_modification_time = "image"},
      program_case{.name = "input_the_device_under_a_btrfs_holding_the_output_is_refused",
                   .setup = btrfs_and_its_device(false),
                   .teardown = unmount_mnt,
                   .way = ways::both,
                   .status = 1,
                   .err = same_file,
                   .output_after = old_output,
                   .keeps_modification_time = "mnt/file"},
      // What must still convert: a file of an unrelated image, two files in one overlay.
      program_case{.name = "input_in_an_unrelated_image_is_converted",
                   .setup = input_in_an_unrelated_image,
                   .teardown = unmount_mnt,
                   .way = ways::both,
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "both_names_in_one_overlay_folder_are_converted",
                   .setup = both_names_in_one_overlay_folder,
                   .teardown = unmount_overlay,
                   .way = ways::both,
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // A non-owner's probe sets times to now, which shows nothing within the tick: it waits
      // for the clock to move on, and then sees the input move with the output.
      program_case{.name = "overlay_on_a_coarse_clock_is_refused_to_a_user_not_owning_it",
                   .setup = overlay_on_a_coarse_clock,
                   .teardown = unmount_the_coarse_overlay,
                   .options = {.user = nobody},
                   .status = 1,
                   .err = same_file,
                   .output_after = large_crlf_input,
                   .input_after = large_crlf_input},
      // Two files of one size: only the probe tells them apart, and it leaves the input's
      // times alone.
      program_case{.name = "output_copied_with_its_times_is_converted",
                   .setup = output_a_copy_of_the_input(),
                   .teardown = unmount_the_other_file_system,
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input,
                   .keeps_modification_time = "sample2.txt",
                   .keeps_access_time = "sample.txt"},
      // In one folder, two inode numbers are two files: no probe, so no time of either moves,
      // and no pause for a clock to move on.
      program_case{.name = "copy_in_one_folder_is_converted_by_a_user_owning_neither_unprobed",
                   .setup = output_a_copy_of_the_input(true, false),
                   .options = {.user = nobody},
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input,
                   .keeps_access_time = "sample.txt"},
      program_case{.name = "output_copied_with_its_times_is_converted_by_a_user_owning_neither",
                   .setup = output_a_copy_of_the_input(true),
                   .teardown = unmount_the_other_file_system,
                   .way = ways::both,
                   .options = {.user = nobody},
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      // A probe that cannot be made is no answer: the run is refused, both files kept.
      program_case{.name = "probe_that_cannot_set_a_time_is_refused",
                   .setup = output_a_copy_of_the_input(),
                   .teardown = unmount_the_other_file_system,
                   .way = ways::both,
                   .options = with_failing({.calls = "futimens", .error = ENOSYS}),
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = the_input,
                   .input_after = the_input},
      // The output's third look is the probe's first: the first two are at its open and
      // beside the input's size.
      program_case{.name = "probe_that_cannot_look_at_the_output_is_refused",
                   .setup = output_a_copy_of_the_input(),
                   .teardown = unmount_the_other_file_system,
                   .way = ways::both,
                   .options = with_failing({.calls = "statx", .error = ENOTCONN, .from = 3}),
                   .status = 1,
                   .err = cannot_tell,
                   .output_after = the_input,
                   .input_after = the_input},
      program_case{
          .name = "probe_that_cannot_look_at_the_input_is_refused",
          .setup = output_a_copy_of_the_input(),
          .teardown = unmount_the_other_file_system,
          .options = with_failing({.calls = "statx", .error = ENOTCONN, .on = "input", .from = 4}),
          .status = 1,
          .err = cannot_tell,
          .output_after = the_input,
          .input_after = the_input},
      // Another writer puts a byte over the output between two writes, keeping its size and
      // putting its modification time back: only the change time shows it.
      program_case{
          .name = "output_rewritten_in_place_between_writes_is_reported",
          .setup = old_output_and_large_input,
          .way = ways::both,
          .options = with_io_faults({"REWRITE_OUTPUT_AFTER_WRITE=1", "OVERWRITE_KEEPS_TIME=1"}),
          .status = 1,
          .err = on_output("file changed as we wrote it"),
          .output_after =
              [] { return with_first_byte_overwritten(std::string(std::size_t{1} << 20, 'x')); },
          .input_after = large_input},
      program_case{.name = "output_emptied_after_its_only_write_is_reported",
                   .way = ways::both,
                   .options = with_io_faults({"CUT_OUTPUT_AFTER_WRITE=1", "CUT_OUTPUT_EMPTY=1"}),
                   .status = 1,
                   .err = on_output("file changed as we wrote it"),
                   .output_after = "",
                   .input_after = the_input},
      program_case{.name = "another_users_link_as_output_in_a_sticky_folder_is_refused",
                   .setup = link_in_a_sticky_folder({.as_output = true}),
                   .way = ways::both,
                   .status = 1,
                   .err = not_followed(true),
                   .output_after = "root's own\n",
                   .input_after = the_input},
      program_case{.name = "another_users_link_as_input_in_a_sticky_folder_is_refused",
                   .setup = link_in_a_sticky_folder({.as_output = false}),
                   .way = ways::both,
                   .status = 1,
                   .err = not_followed(false),
                   .output_after = old_output,
                   .input_after = "root's own\n"},
      program_case{.name = "another_users_dangling_link_as_output_in_a_sticky_folder_is_refused",
                   .setup = link_in_a_sticky_folder({.as_output = true, .dangling = true}),
                   .status = 1,
                   .err = not_followed(true),
                   .input_after = the_input},
      program_case{.name = "own_link_in_a_sticky_folder_is_followed",
                   .setup = link_in_a_sticky_folder({.as_output = true, .link_owner = 0}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
      program_case{.name = "own_link_as_input_in_a_sticky_folder_is_followed",
                   .setup = link_in_a_sticky_folder({.as_output = false, .link_owner = 0}),
                   .status = 0,
                   .output_after = "root's own\n",
                   .input_after = "root's own\n"},
      program_case{
          .name = "another_users_link_in_a_sticky_folder_open_only_to_its_owner_is_followed",
          .setup = link_in_a_sticky_folder({.as_output = true, .open_to_all = false}),
          .status = 0,
          .output_after = the_conversion,
          .input_after = the_input},
      program_case{.name = "folder_owners_link_in_a_sticky_folder_is_followed",
                   .setup = link_in_a_sticky_folder({.as_output = true, .folder_owner = nobody}),
                   .status = 0,
                   .output_after = the_conversion,
                   .input_after = the_input},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(cases, eolconv_program, testing::ValuesIn(program_runs()), case_name{});

class eolconv_command_line : public testing::TestWithParam<refused_command_line> {};

TEST_P(eolconv_command_line, is_refused_leaving_both_files) {
  const refused_command_line& c = GetParam();
  const scratch_dir dir;
  old_output_and_input(dir, dtou_side);
  const run_result result = run_program(EOLCONV_PROGRAM, dir.path(), with_arguments(c.arguments));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.err_writes.size(), 1U);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(dir.read("sample.txt"), old_output);
  EXPECT_EQ(dir.read("sample2.txt"), crlf_input);
}

INSTANTIATE_TEST_SUITE_P(refused, eolconv_command_line,
                         testing::ValuesIn(refused_command_lines("eolconv", operand_note)),
                         case_name{});

// An argument too long for the line is cut at a whole escape, so that the line keeps its
// end and its hints, wherever its pieces of one and four bytes leave the cut.
TEST(eolconv_program, long_argument_is_cut_at_an_escape) {
  const scratch_dir dir;
  expect_long_argument_cut_at_an_escape(EOLCONV_PROGRAM, "eolconv", operand_note, dir.path());
}

TEST(eolconv_program, help_gives_the_exit_statuses_and_the_manual) {
  const scratch_dir dir;
  const run_result result = run_program(EOLCONV_PROGRAM, dir.path(), with_arguments({"--help"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("\nExit status:\n"
                            " 0  if sample.txt was written,\n"
                            " 1  if the conversion failed (the reason is on standard error),\n"
                            " 2  if the command line was wrong.\n\n"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.ends_with("\nFull documentation: man eolconv\n")) << result.out;
}

// A device output is no regular file: no probe for the same file nor the time stamp of an
// empty run touches its time stamps, here those of a node of the null device that a user
// who does not own it writes to.
TEST(eolconv_program, device_output_keeps_its_time_stamps) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making a device node and running as another user need root";
  }
  for (const std::string& input : {crlf_input, std::string()}) {
    SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes");
    expect_device_output_keeps_its_time_stamps(input);
  }
}

// Created, the output may be read and written by anyone the umask lets, as a shell's
// redirection makes it.
TEST(eolconv_program, created_output_is_open_to_all_the_umask_allows) {
  const scratch_dir dir;
  dir.write("sample2.txt", crlf_input);
  const mode_t previous = umask(0);
  const run_result result = run_program(EOLCONV_PROGRAM, dir.path());
  umask(previous);
  EXPECT_EQ(result.status, 0) << result.err;
  struct stat status {};
  ASSERT_EQ(stat((dir.path() / "sample.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777U, 0666U);
}

void expect_device_output_keeps_its_time_stamps(const std::string& input) {
  const scratch_dir dir;
  dir.write("sample2.txt", input);
  const fs::path output = dir.path() / "sample.txt";
  ASSERT_EQ(mknod(output.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  open_to_another_user(dir);
  if (testing::Test::IsSkipped()) {
    return;
  }
  fs::permissions(output, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                              ~fs::perms::others_exec);
  const std::array<timespec, 2> long_ago{timespec{.tv_sec = 1000000000, .tv_nsec = 0},
                                         timespec{.tv_sec = 1000000000, .tv_nsec = 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, output.c_str(), long_ago.data(), 0), 0);
  const run_result result = run_program(EOLCONV_PROGRAM, dir.path(), {.user = nobody});
  EXPECT_EQ(result.status, 0) << result.err;
  struct stat status {};
  ASSERT_EQ(stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_atim.tv_sec, long_ago[0].tv_sec);
  EXPECT_EQ(status.st_mtim.tv_sec, long_ago[1].tv_sec);
}

// Converting empty text over an empty file writes and cuts nothing, yet the output must
// be newer than before, or a build rule comparing it with the input would run for ever.
TEST(eolconv_program, empty_conversion_leaves_the_output_newly_modified) {
  const scratch_dir dir;
  dir.write("sample2.txt", "");
  dir.write("sample.txt", "");
  const fs::path output = dir.path() / "sample.txt";
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(output, long_ago);
  const run_result result = run_program(EOLCONV_PROGRAM, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_GT(fs::last_write_time(output), long_ago + std::chrono::minutes(59));
  EXPECT_EQ(dir.read("sample.txt"), "");
}

// A link planted in a shared folder after the program looked at the output's name, while it
// waited for its input, is not followed: the name, absent or a file when looked at, is
// opened as no link.
TEST(eolconv_program, link_planted_while_the_input_is_awaited_is_not_followed) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making another user's link needs root";
  }
  for (const bool output_existed : {false, true}) {
    SCOPED_TRACE(output_existed ? "over an output" : "where no output was");
    const scratch_dir dir;
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    dir.write("private", "root's own\n");
    fs::permissions(dir.path() / "private", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path output = dir.path() / "sample.txt";
    if (output_existed) {
      dir.write("sample.txt", old_output);
    }
    const fs::path input = dir.path() / "sample2.txt";
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0) << std::strerror(errno);
    std::thread writer([&] {
      // Opened once the program opens its end.
      const owned_descriptor fifo(::open(input.c_str(), O_WRONLY | O_CLOEXEC));
      fs::remove(output);
      fs::create_symlink(dir.path() / "private", output);
      EXPECT_EQ(lchown(output.c_str(), nobody, nobody), 0) << std::strerror(errno);
      EXPECT_EQ(::write(fifo.fd, "a\r\n", 3), 3);
    });
    const run_result result = run_program(EOLCONV_PROGRAM, dir.path());
    writer.join();
    EXPECT_EQ(result.status, 1);
    // Whichever reason the kernel gives for not opening a link so.
    EXPECT_TRUE(result.err.starts_with("eolconv: sample.txt: ") &&
                std::count(result.err.begin(), result.err.end(), '\n') == 1)
        << result.err;
    EXPECT_EQ(dir.read("private"), "root's own\n");
  }
}

// An input that is not regular, a FIFO or a terminal, is converted as its bytes come: the
// writer sees each line in the output before it sends the next, and before it ends the
// input.
struct slow_input {
  const char* kind;
  // Makes sample2.txt in the folder; returns the writer's descriptor, or -1 where it is
  // opened only in the writer's thread (a FIFO's open waits for its reader).
  std::function<int(const fs::path&)> make;
  // What ends the input once written, before the writer's descriptor is closed.
  std::string end;
};

TEST(eolconv_program, slow_input_is_converted_as_it_comes) {
  const std::vector<slow_input> inputs{
      {.kind = "FIFO",
       .make =
           [](const fs::path& input) {
             EXPECT_EQ(mkfifo(input.c_str(), 0600), 0) << std::strerror(errno);
             return -1;
           },
       .end = ""},
      // A terminal in canonical mode, delivering each line as it ends, CRs untouched, and
      // ending the input at ^D.
      {.kind = "terminal",
       .make =
           [](const fs::path& input) {
             const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
             termios settings{};
             if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
                 tcgetattr(master, &settings) != 0) {
               ADD_FAILURE() << "no terminal: " << std::strerror(errno);
               return master;
             }
             settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IGNCR | INLCR | IXON);
             settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
             settings.c_lflag |= ICANON;
             EXPECT_EQ(tcsetattr(master, TCSANOW, &settings), 0);
             fs::create_symlink(ptsname(master), input);
             return master;
           },
       .end = "\x04"},
  };
  for (const slow_input& kind : inputs) {
    SCOPED_TRACE(kind.kind);
    const scratch_dir dir;
    const fs::path input = dir.path() / "sample2.txt";
    const int made = kind.make(input);
    if (testing::Test::HasFailure()) {
      return;
    }
    bool each_line_seen = false;
    std::thread writer([&] {
      const int fd = made >= 0 ? made : ::open(input.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        return;
      }
      // Waits for the output, long enough for any machine, short enough not to stall the
      // suite when it never comes.
      const auto output_holds = [&](const std::string& text) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(fs::exists(dir.path() / "sample.txt") && dir.read("sample.txt") == text)) {
          if (std::chrono::steady_clock::now() > give_up) {
            return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
      };
      const auto sent_and_converted = [&](const std::string& line, const std::string& output) {
        return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
               output_holds(output);
      };
      each_line_seen = sent_and_converted("first\r\n", "first\n") &&
                       sent_and_converted("second\r\n", "first\nsecond\n");
      EXPECT_EQ(::write(fd, kind.end.data(), kind.end.size()),
                static_cast<ssize_t>(kind.end.size()));
      // A terminal whose other end is closed may lose what it still holds: it is closed
      // once the program has ended.
      if (made < 0) {
        ::close(fd);
      }
    });
    const run_result result = run_program(EOLCONV_PROGRAM, dir.path());
    writer.join();
    if (made >= 0) {
      ::close(made);
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(each_line_seen);
    EXPECT_EQ(dir.read("sample.txt"), "first\nsecond\n");
  }
}

// Whether `program` starts and answers --version within `limit` bytes of address space (the
// runner of the other direction refuses it, with status 2, once started).
bool starts_within(const char* program, const scratch_dir& dir, std::size_t limit) {
  const run_options options{.arguments = {"--version"}, .address_space_limit = limit};
  const int status = run_program(program, dir.path(), options).status;
  return status == 0 || status == 2;
}

// The least address space, to 4 KiB, in which `program` starts, or 0 where it cannot be
// found.
std::size_t startup_address_space(const char* program, const scratch_dir& dir) {
  const auto starts = [&](std::size_t limit) { return starts_within(program, dir, limit); };
  constexpr std::size_t coarse = std::size_t{256} << 10;
  std::size_t limit = coarse;
  while (!starts(limit)) {
    if (limit > (std::size_t{256} << 20)) {
      return 0;
    }
    limit += coarse;
  }
  while (limit > page && starts(limit - page)) {
    limit -= page;
  }
  return limit;
}

// A program, the files it starts from, and what it leaves when it succeeds. Its buffers
// take `buffers` bytes: the limits run from the least it starts in to past them all.
struct memory_case {
  const char* program;
  const char* message_prefix;
  const char* input;
  const char* output;
  std::string input_text;
  std::string converted;
  std::size_t buffers;
  std::size_t step;
};

// However little memory is left, from the least the program starts in to past its buffers,
// the conversion either succeeds or fails with one line and both files kept; it never
// dies of a signal (the C++ runtime aborts where an exception cannot be raised), nor writes
// a wrong file when only one of its buffers could be had.
TEST(eolconv_program, too_little_memory_is_reported_at_every_limit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any such limit";
#endif
  if (runs_under_emulator()) {
    GTEST_SKIP() << "the limit would apply to the emulator, which reserves far more";
  }
  // No program starts in a page: where one does, the limit never reached it, as when this
  // test runs under an emulator (qemu-user), which keeps such limits from the programs it
  // starts.
  const scratch_dir probe_dir;
  if (starts_within(EOLCONV_PROGRAM, probe_dir, page)) {
    GTEST_SKIP() << "a limit on the address space set here does not reach the program";
  }
  const std::vector<memory_case> cases{
      {.program = EOLCONV_PROGRAM,
       .message_prefix = "eolconv: ",
       .input = "sample2.txt",
       .output = "sample.txt",
       .input_text = crlf_input,
       .converted = "a\nb\n",
       .buffers = std::size_t{1} << 20,
       .step = page},
      // Its second buffer, twice the first, is asked for once the first was had.
      {.program = EOLCONV_UTOD_PROGRAM,
       .message_prefix = "eolconv_utod: ",
       .input = "sample.txt",
       .output = "sample2.txt",
       .input_text = "a\nb\n",
       .converted = crlf_input,
       .buffers = std::size_t{3} << 20,
       .step = 16 * page},
  };
  for (const memory_case& c : cases) {
    SCOPED_TRACE(c.program);
    const scratch_dir dir;
    const auto set_up = [&] {
      dir.write(c.input, c.input_text);
      dir.write(c.output, old_output);
    };
    set_up();
    const std::size_t startup = startup_address_space(c.program, dir);
    ASSERT_NE(startup, 0U);
    const std::string no_memory = c.message_prefix + std::string(std::strerror(ENOMEM)) + "\n";
    std::size_t failures = 0;
    for (std::size_t limit = startup; limit <= startup + c.buffers + page; limit += c.step) {
      SCOPED_TRACE("address space limit " + std::to_string(limit));
      set_up();
      const run_result result = run_program(c.program, dir.path(), {.address_space_limit = limit});
      ASSERT_EQ(result.signal, 0);
      if (result.status == 1) {
        ++failures;
        ASSERT_EQ(result.err, no_memory);
        ASSERT_EQ(result.err_writes.size(), 1U);
        ASSERT_EQ(dir.read(c.output), old_output);
      } else {
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(result.err, "");
        ASSERT_EQ(dir.read(c.output), c.converted);
      }
      ASSERT_EQ(dir.read(c.input), c.input_text);
    }
    // Where the program starts, a 1 MiB buffer cannot be had yet.
    EXPECT_GT(failures, 0U);
  }
}

}  // namespace
