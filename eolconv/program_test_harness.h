#pragma once

// What the end-to-end tests of eolconv share. Each *_test.cpp of one concern (files and
// devices, the same file, shared-folder links, faults, other writers, the command line) is
// a table of program cases, run through expect_the_run() by a suite of its own: the two
// ways a case runs, the row and its run, the usual files, and each message the program
// gives, spelled here once.

#include "io_faults.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace eolconv_program_test {

namespace fs = std::filesystem;

std::string without_cr(std::string text);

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
  // The message line of a failure that names no file.
  [[nodiscard]] std::string message(const std::string& reason) const {
    return std::string(name) + ": " + reason + "\n";
  }
};

extern const side dtou_side;
extern const side utod_side;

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

inline const std::string old_output = "old contents of sample.txt\n";
inline const std::string crlf_input = "a\r\nb\r\n";

// The usual start: the output holds old text, the input crlf_input in its side's form.
void old_output_and_input(const scratch_dir& dir, const side& way);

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

// A row of a table run one way: the utod run of a row run both ways is named for it with
// "utod_" in front.
struct program_run {
  std::string name;
  const program_case* row;
  const side* way;
};

void PrintTo(const program_run& run, std::ostream* os);

// The runs of a table's rows, which must outlive them.
std::vector<program_run> program_runs(const std::vector<program_case>& rows);

// Sets the run's folder up, runs the program its way, and checks its status, messages and
// files, then undoes the setup.
void expect_the_run(const program_run& run);

// --- The usual files ----------------------------------------------------------------------

// The input, and its conversion, as old_output_and_input sets it up.
extern const contents the_input;
extern const contents the_conversion;

// In the folder, `name` a symbolic link to `target`.
void link(const scratch_dir& dir, const fs::path& target, const char* name);

// 4 MiB without a line end.
const std::string& large_input();
// The output holds old text, the input large_input().
void old_output_and_large_input(const scratch_dir& dir, const side& way);

// More than one block of CR LF text, so that converting it into itself would lose most of it.
const std::string& large_crlf_input();
// large_crlf_input() as the side converts it, and as it reads it.
extern const contents large_conversion;
extern const contents large_input_form;

std::string read_whole(const fs::path& path);

// A user without privileges, whose group has its number too.
constexpr unsigned int nobody = 65534;

// Opens the folder to all, so that `nobody` may run the program there; skips the test where
// that cannot be.
void open_to_another_user(const scratch_dir& dir);

// --- Options --------------------------------------------------------------------------------

run_options with_arguments(std::vector<std::string> arguments);
// The preloaded library plays `faults`; the program gets `arguments`.
run_options with_faults(const io_faults& faults, std::vector<std::string> arguments = {});

// --- Messages -------------------------------------------------------------------------------

// The reasons eolconv gives of its own, as its manual lists them.
namespace reason {
inline constexpr const char* same_file = "input and output are the same file";
inline constexpr const char* input_changed = "file changed as we read it";
inline constexpr const char* output_changed = "file changed as we wrote it";
inline constexpr const char* foreign_link =
    "not following a symbolic link of another user in a shared folder";
// On the output: the other file of the pair is `input`.
std::string cannot_tell(const char* input);
// What follows the reason where the output is left incomplete, on a message naming the
// output, or naming the input (`output` then named).
inline constexpr const char* incomplete = " (the file is incomplete)";
std::string incomplete_output(const char* output);
}  // namespace reason

// The system's text for `error`, as the program gives it.
std::string error_text(int error);

// The message of a failure on the side's input, on its output, or on a stream of its own
// ("stdout"), with a reason or the text of an errno.
contents on_input(std::string reason);
contents on_output(std::string reason);
contents on_input(int error);
contents on_output(int error);
contents on_stream(const char* stream, int error);
// The message of a failure that names no file.
contents without_a_file(int error);
// The message of a failure once the output was cut or written to, which says that the
// output is left incomplete: on the side's output, or on its input (which names the
// output).
contents cut_short_on_output(int error);
contents cut_short_on_input(int error);

extern const contents same_file;
extern const contents cannot_tell;
extern const contents input_changed;
extern const contents output_changed;
// The refusal of another user's link as the side's input, or with `as_output` its output.
contents not_followed(bool as_output);
// eolconv's answer to an option it does not know.
std::string unrecognized_option(const char* option);

// --- A writer beside the run ----------------------------------------------------------------

// Feeds a slow input (a FIFO, a terminal) from a thread of its own while the program runs.
// `feed` is told whether the program has ended, so that it stops waiting for it. Once the
// program has ended (program_ended(), or when this goes out of scope), the FIFO `fifo`, if
// any, is opened for reading here, so that a writer still waiting in its open goes on: a
// program that ends without opening its input fails the test at once, instead of leaving it
// waiting for a reader that never comes.
class input_writer {
public:
  input_writer(fs::path fifo, std::function<void(const std::atomic<bool>& ended)> feed);
  ~input_writer();
  input_writer(const input_writer&) = delete;
  input_writer& operator=(const input_writer&) = delete;
  input_writer(input_writer&&) = delete;
  input_writer& operator=(input_writer&&) = delete;

  // Tells the writer that the program has ended, and waits for it to finish.
  void program_ended();

private:
  fs::path fifo_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace eolconv_program_test
