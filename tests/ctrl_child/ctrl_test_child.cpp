// Stand-in for a supervised program in the supervisor's tests. It is installed under the real
// program names (a link named svc_behavior, svc_osdp, ...) and behaves as the file
// "<name>.mode" in the directory $ACS_TEST_CHILD_DIR says:
//   run (or no file)  runs until SIGTERM ends it
//   crash N [MS]      exits with status N at once, or after MS milliseconds
//   hang              ignores SIGTERM and runs until killed
// Every start appends "<name> <pid> <arguments...>" to "starts.log" in that directory, and then
// "<name> <pid> <mode>" to "read.log" once it has read its mode.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  const char* dir_env = std::getenv("ACS_TEST_CHILD_DIR");
  std::string mode = "run";
  int code = 0;
  int delay_ms = 0;
  if (dir_env != nullptr) {
    const std::string dir = dir_env;
    std::ostringstream line;
    line << name << " " << ::getpid();
    for (int i = 1; i < argc; ++i) line << " " << argv[i];
    line << "\n";
    auto append = [&](const std::string& file, const std::string& s) {
      int fd = ::open((dir + "/" + file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, s.data(), s.size());
        ::close(fd);
      }
    };
    append("starts.log", line.str());
    std::ifstream f(dir + "/" + name + ".mode");
    if (f) f >> mode >> code >> delay_ms;
    append("read.log", name + " " + std::to_string(::getpid()) + " " + mode + "\n");
  }
  if (mode == "crash") {
    if (delay_ms > 0) ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
    return code;
  }
  if (mode == "hang") ::signal(SIGTERM, SIG_IGN);
  for (;;) ::pause();  // SIGTERM ends the program (default action) unless ignored
}
