/*
 * Gives a test its own temporary folder, binary file access inside it and a switch of working
 * directory; setup and file failures throw, while cleanup ignores filesystem errors.
 */
#include "scratch_dir.h"

#include <cstdlib>  // mkdtemp
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

scratch_dir::scratch_dir() {
  std::string pattern = (fs::temp_directory_path() / "eolconv-maxdemo-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so `pattern` must be writable and afterwards holds the
  // real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  path_ = pattern;
}

scratch_dir::~scratch_dir() {
  // Without the error_code, a failed removal would throw from a destructor and terminate the test
  // program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void scratch_dir::write(std::string_view name, std::string_view bytes) const {
  std::ofstream file(path_ / name, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing now exposes errors in buffered bytes, which the stream's destructor would drop
  // silently.
  if (!file.flush()) {
    throw std::runtime_error("cannot write " + (path_ / name).string());
  }
}

std::string scratch_dir::read(std::string_view name) const {
  std::ifstream file(path_ / name, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read " + (path_ / name).string());
  }
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The old directory is saved before the change, so the destructor can return to it.
current_dir_guard::current_dir_guard(const fs::path& dir) : previous_(fs::current_path()) {
  fs::current_path(dir);
}

current_dir_guard::~current_dir_guard() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
}
