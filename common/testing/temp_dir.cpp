/*
 * Creates a uniquely named directory and removes it with the object, and reads and writes whole
 * files. An empty path_ marks a failed creation; check ok() first, because File("a") would then
 * give "/a".
 */
#include "common/testing/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/files/files.h"

namespace acs::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the X's inside tmpl itself, so the copy comes after it.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty() || std::getenv("ACS_KEEP_TEST_DIRS") != nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

Status TempDir::Write(const std::string& name, const std::string& text) const {
  return WriteTextFile(File(name), text);
}

std::string ReadTextFile(const std::string& path) {
  Result<std::string> text = files::ReadWholeFile(path);
  return text.ok() ? *text : std::string();
}

Status WriteTextFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so the check below also sees late write errors.
  out.close();
  if (!out) return InternalError("cannot write " + path);
  return Status::Ok();
}

}  // namespace acs::testing
