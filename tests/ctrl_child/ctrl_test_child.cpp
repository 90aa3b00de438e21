// Stand-in for a supervised program in the supervisor's tests. It is installed under the real
// program names (a link named svc_behavior, svc_osdp, ...) and behaves as the file
// "<name>.mode" in the directory $ACS_TEST_CHILD_DIR says:
//   run (or no file)  runs until SIGTERM ends it
//   crash N           exits with status N at once
//   hang              ignores SIGTERM and runs until killed
// Every start appends "<name> <pid> <arguments...>" to "starts.log" in that directory.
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
  if (dir_env != nullptr) {
    const std::string dir = dir_env;
    std::ostringstream line;
    line << name << " " << ::getpid();
    for (int i = 1; i < argc; ++i) line << " " << argv[i];
    line << "\n";
    int fd = ::open((dir + "/starts.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string s = line.str();
      (void)!::write(fd, s.data(), s.size());
      ::close(fd);
    }
    std::ifstream f(dir + "/" + name + ".mode");
    if (f) f >> mode >> code;
  }
  if (mode == "crash") return code;
  if (mode == "hang") ::signal(SIGTERM, SIG_IGN);
  for (;;) ::pause();  // SIGTERM ends the program (default action) unless ignored
}
