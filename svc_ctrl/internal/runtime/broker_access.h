// Who may speak on the embedded broker. The supervisor makes one login per program at its first
// start (the program's name and a random password) and keeps them in "mqtt_logins" beside the
// service token, mode 0600, never logged. At every start it writes the broker's files into a
// directory of their own: the password file in the broker's hashed form, the access list that lets
// each program publish only its own topics, and the broker configuration: the site's file (MQTT.
// embeddedConfig) with its sign-in lines replaced by these, anonymous clients refused.
//
// Outside clients (a direct-control sender, an observer) are the site's: it keeps their hashed
// passwords in "mqtt_site_passwd" (the broker's password-file form, "name:$7$..." lines, made with
// the broker's own tool) and their rights in "mqtt_site_acl" (the broker's access-list form,
// "user <name>" blocks) beside the service token. Entries of a program's name, and rules that are
// not inside a user block, are left out (logged): a site cannot widen a program's rights.
//
// Not thread-safe: the supervisor calls these at start, from its run loop.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/status/status.h"

namespace acs::svcctrl::runtime {

// The programs that sign in, by the name they sign in with.
const std::vector<std::string>& BrokerPrograms();

// The logins of `path` ("<name> <password>" lines), completed with a random password for every
// program that has none and written back (mode 0600) when anything was added. Errors: the file
// system's, "<path>: line <n> is not \"<name> <password>\"".
Result<std::map<std::string, std::string>> EnsureBrokerLogins(const std::string& path);

// The broker's hashed form of `password` with a fresh salt: "$7$<iterations>$<salt>$<hash>",
// PBKDF2-HMAC-SHA512, salt and hash in base64.
std::string BrokerPasswordHash(const std::string& password);

// The access list of the programs (the broker's acl_file form): each may read every topic of the
// system and publish only its own.
std::string ProgramAccessList();

struct BrokerFiles {
  std::string dir;  // where the password file, the access list and the broker's saved state go
  std::string
      config_path;  // the file the broker is started with (read before it drops to its user)
};

// How many of the journal's events the broker keeps for the back end's persistent session while
// the back end is away, and in how many bytes at most (the memory bound).
struct BrokerQueue {
  int64_t messages = 0;
  int64_t bytes = 0;
};

// The longest absence the supervisor allows a back end (hung until the start time-out, stopped
// within the stop time-out, started again after the longest restart delay, then its start time-out
// again) at the site's peak event rate (kPeakEventsPerSecond), twice over, at least 10,000; at most
// 256 MiB.
inline constexpr int64_t kPeakEventsPerSecond = 500;
BrokerQueue BrokerQueueFor(int64_t start_timeout_ms, int64_t stop_timeout_ms,
                           int64_t max_restart_backoff_ms);

// Writes the password file and the access list into `files.dir` and the configuration to
// `files.config_path` (directories made mode 0700, files 0600), from the site's configuration
// `site_config`, the programs' `logins` and the site's clients in `site_dir`. When the supervisor
// runs as root and the broker's user exists, the directory and the files belong to that user, which
// the broker drops to before it reads them. The broker keeps its state (sessions, their queued
// messages, retained messages) in `files.dir`, saved at every orderly stop and every 5 s; the
// site's own persistence lines are replaced. A site file that sets no max_queued_messages or
// max_queued_bytes gets `queue`'s (the broker's own default keeps only 1,000 messages). Errors: the
// file system's, "<site_config>: per_listener_settings is not supported by the embedded broker's
// sign-in".
Status WriteBrokerFiles(const BrokerFiles& files, const std::string& site_config,
                        const std::map<std::string, std::string>& logins,
                        const std::string& site_dir, const BrokerQueue& queue);

// Where the broker's files go for an installation whose logins live in `login_dir`: the
// configuration in <login_dir>/mqtt_broker, and so the password file and the access list, unless
// the supervisor runs as root and the broker's user could not reach that directory; then these two
// go to a directory of the installation's own under /run/vlx-mqtt.
BrokerFiles BrokerFilesFor(const std::string& login_dir);

}  // namespace acs::svcctrl::runtime
