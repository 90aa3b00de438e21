// The port rule on real paths: names, link targets, a real pseudo-terminal and tcp endpoints.
#include "common/lineport/lineport.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace acs::lineport {
namespace {

namespace fs = std::filesystem;

// Holds the master side of a pseudo-terminal open for as long as the object lives, so that the
// path of the other side names a real terminal. If one of the set-up steps fails, path() stays
// empty, and the tests assert on that first.
class Pty {
 public:
  Pty() : fd_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    // grantpt and unlockpt must both succeed before the other side can be opened. ptsname returns
    // a pointer to storage it may reuse, so the name is copied into path_ at once.
    if (fd_ >= 0 && ::grantpt(fd_) == 0 && ::unlockpt(fd_) == 0) path_ = ::ptsname(fd_);
  }
  ~Pty() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

TEST(LinePortTest, RefusesWhatCannotBeOpenedAsALinePort) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  struct Case {
    std::string port, error;  // empty: accepted
  } cases[] = {
      {pty.path(), ""},
      {"/dev/ttyDoesNotExist9", ""},  // plugged in later
      {"tcp://10.0.0.5:4001", ""},
      {"tcp://[::1]:4001", ""},
      {"/etc/passwd",
       "serial port \"/etc/passwd\" must name a terminal device (/dev/tty*, /dev/serial/..., "
       "/dev/pts/N) or be a tcp://host:port URL"},
      {"/dev/../etc/passwd",
       "serial port \"/dev/../etc/passwd\" must name a terminal device (/dev/tty*, "
       "/dev/serial/..., /dev/pts/N) or be a tcp://host:port URL"},
      {"/dev/ttyS0/../../etc/shadow",
       "serial port \"/dev/ttyS0/../../etc/shadow\" must name a terminal device "
       "(/dev/tty*, /dev/serial/..., /dev/pts/N) or be a tcp://host:port URL"},
      {"10.0.0.5:4001",
       "serial port \"10.0.0.5:4001\" must name a terminal device (/dev/tty*, /dev/serial/..., "
       "/dev/pts/N) or be a tcp://host:port URL"},
      {"TCP://h:1",
       "serial port \"TCP://h:1\" must name a terminal device (/dev/tty*, /dev/serial/..., "
       "/dev/pts/N) or be a tcp://host:port URL"},
      {"",
       "serial port \"\" must name a terminal device (/dev/tty*, /dev/serial/..., /dev/pts/N) or "
       "be a "
       "tcp://host:port URL"},
      {"tcp://nohost",
       "invalid tcp port \"tcp://nohost\" (missing port; expected tcp://host:port)"},
      {"tcp://:4001", "invalid tcp port \"tcp://:4001\" (expected tcp://host:port)"},
      {"tcp://h:0", "invalid tcp port \"tcp://h:0\" (expected tcp://host:port)"},
      {"tcp://h:http", "invalid tcp port \"tcp://h:http\" (expected tcp://host:port)"},
  };
  // An accepted port is recognised by its empty message; a refused one must carry InvalidArgument
  // as well. EXPECT lets the remaining cases run after a failure.
  for (const auto& c : cases) {
    Status st = CheckLinePort(c.port);
    EXPECT_EQ(st.message(), c.error) << c.port;
    if (!c.error.empty()) {
      EXPECT_EQ(st.code(), StatusCode::kInvalidArgument) << c.port;
    }
  }
}

// Links are followed: what counts is the device at the end.
TEST(LinePortTest, LinkedPathsAreJudgedByTheirTarget) {
  // Must live until the loop below has run, since "to-pty" leads to its device.
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  testing::TempDir t("lineport-test");
  const fs::path dir(t.path());
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // link to it is made.
  std::ofstream(dir / "plain") << "x";
  fs::create_symlink(dir / "plain", dir / "to-file");
  // /dev/null is a character device but no terminal, so this case gets past the S_ISCHR test and
  // is refused by isatty.
  fs::create_symlink("/dev/null", dir / "to-null");
  fs::create_symlink(pty.path(), dir / "to-pty");
  // "gone" is not created, so stat fails on the link and the path is accepted as a device that may
  // appear later.
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir / "to-pty", ""},
      {dir / "dangling", ""},
      {dir / "to-file",
       "serial port \"" + (dir / "to-file").string() + "\" is not a character device"},
      {dir / "plain", "serial port \"" + (dir / "plain").string() + "\" is not a character device"},
      {dir, "serial port \"" + dir.string() + "\" is not a character device"},
      {dir / "to-null", "serial port \"" + (dir / "to-null").string() + "\" is not a terminal"},
  };
  // Calls CheckTerminalDevice directly, because CheckSerialPath would judge the names of these
  // temporary paths before looking at their targets.
  for (const auto& c : cases)
    EXPECT_EQ(CheckTerminalDevice(c.path.string()).message(), c.error) << c.path;
}

}  // namespace
}  // namespace acs::lineport
