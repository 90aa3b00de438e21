#include "svc_ctrl/internal/runtime/broker_access.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "common/digest/digest.h"
#include "common/fieldsvc/config.h"
#include "common/files/files.h"
#include "common/files/paths.h"
#include "common/log/log.h"
#include "common/text/base64.h"
#include "common/text/text.h"

namespace acs::svcctrl::runtime {
namespace {

constexpr int kHashIterations = 1000;
constexpr size_t kSaltBytes = 12;
constexpr size_t kPasswordBytes = 24;
constexpr const char* kBrokerUser = "mosquitto";

// What each program publishes; "+" stands for the controller serial.
const std::map<std::string, std::vector<std::string>>& ProgramTopics() {
  static const auto* topics = new std::map<std::string, std::vector<std::string>>{
      {"svc_ctrl", {"FEMO/state/+/service/+"}},
      {"svc_back",
       {"FEMO/data_change/+/#", "FEMO/perm_change/+/#", "FEMO/cmd/+/service/+", "FEMO/cmd/+/dev/+",
        "FEMO/cmd/+/line/effective/+", "FEMO/cmd/+/osdp/+", "FEMO/cmd/+/discover/+"}},
      {"svc_behavior",
       {"FEMO/access_events/+", "FEMO/state/+/access_obj/+", "FEMO/state/+/behavior/+",
        "FEMO/event/+/behavior/+", "FEMO/cmd/+/dev/+"}},
      {"svc_osdp",
       {"FEMO/state/+/line/effective/#", "FEMO/event/+/dev/+", "FEMO/event/+/access_obj/+",
        "FEMO/event/+/osdp/+", "FEMO/cmd_result/+/dev/#", "FEMO/log/osdp/+/+", "FEMO/dev_replace/+",
        "FEMO/dev_detected/+"}},
      {"svc_discover",
       {"FEMO/event/+/discover/+", "FEMO/cmd_result/+/discover/#", "FEMO/state/+/discover/+"}},
      // The standalone API servers, which the site runs beside the installation: the hardware
      // server publishes the hardware data changes and the commands of its routes, the
      // permissions server the permission changes.
      {"tolm-server-hw-bin",
       {"FEMO/data_change/+/#", "FEMO/cmd/+/service/+", "FEMO/cmd/+/dev/+",
        "FEMO/cmd/+/line/effective/+", "FEMO/cmd/+/osdp/+", "FEMO/cmd/+/discover/+"}},
      {"tolm-server-perm-bin", {"FEMO/perm_change/+/#"}},
  };
  return *topics;
}

// Writes `content` to `path` through a temporary file in the same directory, mode 0600.
Status WritePrivateFile(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + tmp, errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return ErrnoError("write " + tmp, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("sync " + tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename " + tmp, err);
  }
  return Status::Ok();
}

std::string Base64(const unsigned char* data, size_t n) {
  return text::Base64Encode(std::string_view(reinterpret_cast<const char*>(data), n));
}

std::string RandomPassword() {
  unsigned char buf[kPasswordBytes];
  if (RAND_bytes(buf, sizeof buf) != 1)
    std::abort();  // no cryptographic random source: nothing is safe
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  }
  return true;
}

bool IsProgram(const std::string& name) { return ProgramTopics().count(name) != 0; }

// The broker's user: its uid and gid, when the supervisor runs as root and the user exists.
bool BrokerUser(uid_t* uid, gid_t* gid) {
  if (::geteuid() != 0) return false;
  struct passwd* pw = ::getpwnam(kBrokerUser);
  if (pw == nullptr) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

// Whether a process of `uid`/`gid` can pass through every directory above `path`.
bool Reachable(const std::string& path, uid_t uid, gid_t gid) {
  std::string dir = files::Dir(path);
  for (;;) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    bool pass = st.st_uid == uid   ? (st.st_mode & S_IXUSR) != 0
                : st.st_gid == gid ? (st.st_mode & S_IXGRP) != 0
                                   : (st.st_mode & S_IXOTH) != 0;
    if (!pass) return false;
    if (dir == "/" || dir.empty()) return true;
    std::string up = files::Dir(dir);
    if (up == dir) return true;
    dir = up;
  }
}

Status MakePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir " + dir, errno);
  if (::chmod(dir.c_str(), 0700) != 0) return ErrnoError("chmod " + dir, errno);
  return Status::Ok();
}

// The site's password lines, without programs' names and malformed lines.
std::string SitePasswords(const std::string& path) {
  auto content = files::ReadWholeFile(path);
  if (!content.ok()) return "";
  std::string out;
  std::istringstream in(*content);
  std::string line;
  while (std::getline(in, line)) {
    line = text::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
    if (!ValidName(name) || IsProgram(name)) {
      Logf("svc_ctrl: %s: left out the entry \"%s\" (a program's name or not name:hash)",
           path.c_str(), name.c_str());
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// Whether some topic matches both MQTT filters.
bool FiltersOverlap(std::string_view a, std::string_view b) {
  for (;;) {
    const size_t ea = a.find('/'), eb = b.find('/');
    const std::string_view la = a.substr(0, ea), lb = b.substr(0, eb);
    if (la == "#" || lb == "#") return true;
    if (la != "+" && lb != "+" && la != lb) return false;
    const bool last_a = ea == std::string_view::npos, last_b = eb == std::string_view::npos;
    if (last_a || last_b) {
      // "a/#" also matches "a": a filter that goes on with "#" alone still overlaps.
      if (last_a && last_b) return true;
      return (last_a ? b.substr(eb + 1) : a.substr(ea + 1)) == "#";
    }
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

// The first program topic that a site rule's topic filter lets a client publish on, with the
// program that owns it; empty when none.
std::pair<std::string, std::string> ProgramTopicWritable(std::string_view filter) {
  for (const auto& [name, topics] : ProgramTopics()) {
    for (const std::string& t : topics) {
      if (FiltersOverlap(filter, t)) return {t, name};
    }
  }
  return {};
}

// The site's user blocks, without those of programs and rules outside a user block. A rule that
// would let a site client publish on a program's topic (a command, an access or device event, a
// state) fails the whole list, naming the rule: the site's clients may not speak for programs.
Result<std::string> SiteAccessList(const std::string& path) {
  auto content = files::ReadWholeFile(path);
  if (!content.ok()) return std::string();
  std::string out;
  std::istringstream in(*content);
  std::string line;
  bool in_block = false, keep = false;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    std::string t = text::TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.starts_with("user ")) {
      std::string name = text::TrimSpace(t.substr(5));
      in_block = true;
      keep = ValidName(name) && !IsProgram(name);
      if (keep) {
        out += "\nuser " + name + "\n";
      } else {
        Logf("svc_ctrl: %s: left out the rules of user \"%s\"", path.c_str(), name.c_str());
      }
      continue;
    }
    if (!in_block || !t.starts_with("topic ")) {
      Logf("svc_ctrl: %s: left out line %d (only topic rules inside a user block count)",
           path.c_str(), line_no);
      continue;
    }
    if (!keep) continue;
    // "topic [read|write|readwrite|deny] <filter>"; without the access word, readwrite.
    std::istringstream words(t);
    std::string word, access, filter;
    words >> word >> access;
    if (access == "read" || access == "write" || access == "readwrite" || access == "deny") {
      words >> filter;
    } else {
      filter = access;
      access = "readwrite";
    }
    if (access == "write" || access == "readwrite") {
      auto [topic, program] = ProgramTopicWritable(filter);
      if (!topic.empty()) {
        return FailedPreconditionError(Sprintf(
            "%s: line %d \"%s\" would let a site client publish on %s, a topic of %s; only the "
            "programs publish there (remove or narrow the rule)",
            path.c_str(), line_no, t.c_str(), topic.c_str(), program.c_str()));
      }
    }
    out += t + "\n";
  }
  return out;
}

}  // namespace

const std::vector<std::string>& BrokerPrograms() {
  static const auto* names = [] {
    auto* v = new std::vector<std::string>();
    for (const auto& [name, topics] : ProgramTopics()) v->push_back(name);
    return v;
  }();
  return *names;
}

Result<std::map<std::string, std::string>> EnsureBrokerLogins(const std::string& path) {
  std::map<std::string, std::string> logins;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    ACS_ASSIGN_OR_RETURN(std::string content, files::ReadWholeFile(path));
    ACS_ASSIGN_OR_RETURN(logins, fieldsvc::ParseMqttLogins(content, path));
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0)
      return ErrnoError("chmod " + path, errno);
  } else if (errno != ENOENT) {
    return ErrnoError("stat " + path, errno);
  }
  bool added = false;
  for (const std::string& name : BrokerPrograms()) {
    if (logins.count(name) != 0) continue;
    logins[name] = RandomPassword();
    added = true;
  }
  if (added) {
    std::string content;
    for (const auto& [name, password] : logins) content += name + " " + password + "\n";
    ACS_RETURN_IF_ERROR(WritePrivateFile(path, content));
  }
  return logins;
}

std::string BrokerPasswordHash(const std::string& password) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) std::abort();
  unsigned char hash[64];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
                        kHashIterations, EVP_sha512(), sizeof hash, hash) != 1) {
    std::abort();
  }
  return "$7$" + std::to_string(kHashIterations) + "$" + Base64(salt, sizeof salt) + "$" +
         Base64(hash, sizeof hash);
}

std::string ProgramAccessList() {
  std::string out = "# Written by svc_ctrl at every start; edits are lost.\n";
  for (const auto& [name, topics] : ProgramTopics()) {
    out += "\nuser " + name + "\ntopic read FEMO/#\n";
    // The back end journals a gap when the broker reports dropped messages.
    if (name == "svc_back")
      out += "topic read $SYS/broker/publish/messages/dropped\ntopic read $SYS/broker/uptime\n";
    for (const std::string& t : topics) out += "topic write " + t + "\n";
  }
  return out;
}

BrokerFiles BrokerFilesFor(const std::string& login_dir) {
  BrokerFiles f;
  f.dir = files::Join({login_dir, "mqtt_broker"});
  f.config_path = files::Join({f.dir, "mosquitto.conf"});
  uid_t uid;
  gid_t gid;
  if (BrokerUser(&uid, &gid) && !Reachable(f.dir, uid, gid)) {
    f.dir = "/run/vlx-mqtt/" + digest::Sha256Hex(login_dir).substr(0, 16);
  }
  return f;
}

BrokerQueue BrokerQueueFor(int64_t start_timeout_ms, int64_t stop_timeout_ms,
                           int64_t max_restart_backoff_ms) {
  const int64_t absence_ms = 2 * start_timeout_ms + stop_timeout_ms + max_restart_backoff_ms;
  BrokerQueue q;
  q.messages = std::max<int64_t>(10000, 2 * absence_ms * kPeakEventsPerSecond / 1000);
  q.bytes = 256 * 1024 * 1024;
  return q;
}

Status WriteBrokerFiles(const BrokerFiles& files, const std::string& site_config,
                        const std::map<std::string, std::string>& logins,
                        const std::string& site_dir, const BrokerQueue& queue) {
  ACS_ASSIGN_OR_RETURN(std::string site, files::ReadWholeFile(site_config));
  std::string conf =
      "# Written by svc_ctrl at every start from " + site_config + "; edits are lost.\n";
  std::istringstream in(site);
  std::string line;
  bool queue_messages = false, queue_bytes = false, nodelay = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    queue_messages = queue_messages || key == "max_queued_messages";
    queue_bytes = queue_bytes || key == "max_queued_bytes";
    nodelay = nodelay || key == "set_tcp_nodelay";
    if (key == "per_listener_settings" && value == "true") {
      return FailedPreconditionError(
          site_config +
          ": per_listener_settings is not supported by the embedded broker's sign-in");
    }
    if (key == "allow_anonymous" || key == "password_file" || key == "acl_file" ||
        key == "psk_file" || key == "plugin" || key == "auth_plugin" || key == "persistence" ||
        key == "persistence_location" || key == "persistence_file" || key == "autosave_interval" ||
        key == "autosave_on_changes") {
      continue;
    }
    conf += line + "\n";
  }
  // Each message goes out to its client at once, unless the site's file says otherwise: with
  // Nagle's algorithm a message that closely follows another on the same connection (a relay
  // command on its way to svc_osdp) waits for the client's delayed ACK of the first, up to 40 ms.
  if (!nodelay)
    conf +=
        "# Messages go out at once, not behind the ACK of the one before.\nset_tcp_nodelay true\n";
  // The back end's queue while it is away, unless the site's file sizes it.
  if (!queue_messages || !queue_bytes)
    conf += "# The journal's events kept for an absent back end (sized by svc_ctrl).\n";
  if (!queue_messages) conf += "max_queued_messages " + std::to_string(queue.messages) + "\n";
  if (!queue_bytes) conf += "max_queued_bytes " + std::to_string(queue.bytes) + "\n";
  // The back end's persistent session holds the journal's QoS 1 events while it is away; they
  // outlive the broker's own restart (the supervisor's, or one after a crash) only on disk. The
  // broker saves them at every orderly stop and every few seconds.
  conf +=
      "# The journal's events queued for an absent back end survive the broker's restart.\n"
      "persistence true\npersistence_location " +
      files.dir + "/\nautosave_interval 5\n";
  const std::string passwd_path = files::Join({files.dir, "passwd"});
  const std::string acl_path = files::Join({files.dir, "acl"});
  conf +=
      "# Every client signs in; each may publish only what the access list gives it.\n"
      "allow_anonymous false\npassword_file " +
      passwd_path + "\nacl_file " + acl_path + "\n";

  std::string passwd;
  for (const auto& [name, password] : logins) {
    if (IsProgram(name)) passwd += name + ":" + BrokerPasswordHash(password) + "\n";
  }
  passwd += SitePasswords(files::Join({site_dir, "mqtt_site_passwd"}));
  ACS_ASSIGN_OR_RETURN(std::string site_acl,
                       SiteAccessList(files::Join({site_dir, "mqtt_site_acl"})));
  std::string acl = ProgramAccessList() + site_acl;

  if (files.dir.starts_with("/run/vlx-mqtt/")) {
    if (::mkdir("/run/vlx-mqtt", 0755) != 0 && errno != EEXIST)
      return ErrnoError("mkdir /run/vlx-mqtt", errno);
  }
  const std::string config_dir = files::Dir(files.config_path);
  ACS_RETURN_IF_ERROR(MakePrivateDir(config_dir));
  ACS_RETURN_IF_ERROR(MakePrivateDir(files.dir));
  ACS_RETURN_IF_ERROR(WritePrivateFile(passwd_path, passwd));
  ACS_RETURN_IF_ERROR(WritePrivateFile(acl_path, acl));
  ACS_RETURN_IF_ERROR(WritePrivateFile(files.config_path, conf));
  uid_t uid;
  gid_t gid;
  if (BrokerUser(&uid, &gid)) {
    for (const std::string& p : {files.dir, passwd_path, acl_path}) {
      if (::chown(p.c_str(), uid, gid) != 0) return ErrnoError("chown " + p, errno);
    }
  }
  return Status::Ok();
}

}  // namespace acs::svcctrl::runtime
