// TempDir: a fresh directory for one test, removed with everything in it when the object goes
// (kept when the environment sets ACS_KEEP_TEST_DIRS, to look at after a failure).
//
//   testing::TempDir dir("journal");  // /tmp/journal-XXXXXX
//   auto store = db::Open(dir.File("journal.sqlite"));
#pragma once

#include <string>

#include "common/status/status.h"

namespace acs::testing {

class TempDir {
 public:
  // Makes <system temporary directory>/<prefix>-XXXXXX; path() is "" when that fails.
  explicit TempDir(const std::string& prefix = "acs-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const;
  // Writes `text` to File(name), replacing what was there.
  Status Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadTextFile(const std::string& path);
// Writes `content` to `path`, replacing what was there.
Status WriteTextFile(const std::string& path, const std::string& content);

}  // namespace acs::testing
