#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// A fresh, empty folder of its own for one test, removed with everything in it when the
// object goes out of scope.
class scratch_dir {
public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  scratch_dir(scratch_dir&&) = delete;
  scratch_dir& operator=(scratch_dir&&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to the file `name` in the folder, replacing what was there.
  void write(std::string_view name, std::string_view bytes) const;
  // The whole content of the file `name` in the folder.
  [[nodiscard]] std::string read(std::string_view name) const;

private:
  std::filesystem::path path_;
};

// Makes the process's current directory `dir` for the object's lifetime, then restores it.
class current_dir_guard {
public:
  explicit current_dir_guard(const std::filesystem::path& dir);
  ~current_dir_guard();
  current_dir_guard(const current_dir_guard&) = delete;
  current_dir_guard& operator=(const current_dir_guard&) = delete;
  current_dir_guard(current_dir_guard&&) = delete;
  current_dir_guard& operator=(current_dir_guard&&) = delete;

private:
  std::filesystem::path previous_;
};
