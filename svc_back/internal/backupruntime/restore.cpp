// Restore of a backup file: every store is staged and checked first, then the back end's stores
// are closed and all files are swapped, or none (a failure puts every replaced file back).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "common/files/files.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/backupruntime/format.h"
#include "svc_back/internal/backupruntime/manager.h"
#include "svc_back/internal/secretpassword/secretpassword.h"

namespace acs::backupruntime {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kSidecars[] = {"-wal", "-shm", "-journal"};

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

Status WritePrivate(const std::string& path, const std::string& content) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + path, errno);
  size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return ErrnoError("write " + path, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return ErrnoError("write " + path, errno);
  return Status::Ok();
}

// One file to replace and what was done with it so far.
struct Swap {
  std::string member;
  std::string target;
  const std::string* content = nullptr;
  bool staged = false;
  bool had_prev = false;
  std::vector<std::string> sidecars_moved;
  bool placed = false;
};

std::string Tmp(const Swap& s) { return s.target + ".restore-tmp"; }
std::string Prev(const Swap& s) { return s.target + ".restore-prev"; }

// Puts back what one swap changed.
void RollBack(Swap& s) {
  if (s.placed) ::unlink(s.target.c_str());
  if (s.had_prev) ::rename(Prev(s).c_str(), s.target.c_str());
  for (const std::string& suffix : s.sidecars_moved) {
    ::rename((Prev(s) + suffix).c_str(), (s.target + suffix).c_str());
  }
  ::unlink(Tmp(s).c_str());
  s.placed = s.had_prev = false;
  s.sidecars_moved.clear();
}

}  // namespace

void Manager::SetFaultForTest(std::function<Status(const std::string& step, const std::string& member)> fault) {
  MutexLock l(mu_);
  fault_ = std::move(fault);
}

Result<RestoreResult> Manager::Restore(const std::string& name, const std::string& ref, const std::string& password,
                                       bool may_replace_operators) {
  MutexLock l(mu_);
  bool quiesced = false;
  Result<RestoreResult> r = RestoreLocked(name, ref, password, may_replace_operators, &quiesced);
  // Once the stores are closed the back end must start again, whether the swap held or was undone.
  if (quiesced && after_restore_) ScheduleAfterRestoreLocked();
  return r;
}

Result<RestoreResult> Manager::RestoreLocked(const std::string& name_in, const std::string& ref,
                                             const std::string& password, bool may_replace_operators,
                                             bool* quiesced) {
  auto failed = [&](const std::string& summary, Json details, const Status& st) REQUIRES(mu_) {
    EmitLocked({"restore_failed", "failed", summary, json::Write(details)});
    return st;
  };
  Result<Settings> settings = LoadLocked();
  if (!settings.ok()) {
    return failed("Restore не выполнен", Json{{"name", name_in}, {"error", settings.status().message()}},
                  settings.status());
  }
  std::string name = text::TrimSpace(name_in);
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || !name.ends_with(".vlxbackup")) {
    return failed("Restore не выполнен: неверное имя архива", Json{{"name", name}},
                  InvalidArgumentError("invalid backup name"));
  }
  Result<std::string> dir = ResolveDirLocked(settings->backup_dir);
  if (!dir.ok()) return failed("Restore не выполнен", Json{{"name", name}, {"error", dir.status().message()}}, dir.status());
  const std::string path = *dir + "/" + name;
  EmitLocked({"restore_started", "accepted", "Начато восстановление backup", json::Write(Json{{"name", name}})});

  // The password.
  Result<std::string> bytes = files::ReadWholeFile(path);
  Result<Blob> blob = bytes.ok() ? ParseArchive(*bytes) : Result<Blob>(bytes.status());
  Result<std::string> pw = blob.ok() ? secretpassword::ResolveConsume(resolver_, "backup_encryption",
                                                                      {password, ref, blob->manifest.password_secret_ref,
                                                                       blob->manifest.IsEncrypted()})
                                     : Result<std::string>(blob.status());
  if (!pw.ok()) {
    return failed("Restore не выполнен: " + pw.status().message(), Json{{"name", name}}, pw.status());
  }
  auto read_failed = [&](const Status& st) REQUIRES(mu_) {
    return failed("Restore не выполнен", Json{{"name", name}, {"path", path}, {"error", st.message()}}, st);
  };
  Result<std::pair<std::string, Manifest>> opened = OpenArchive(*bytes, *pw);
  if (!opened.ok()) return read_failed(opened.status());
  const Manifest& manifest = opened->second;
  Result<std::map<std::string, std::string>> members = Untar(opened->first, manifest);
  if (!members.ok()) return read_failed(members.status());
  auto has = [&](const char* m) { return members->count(m) != 0 && !(*members)[m].empty(); };
  if (manifest.include_secrets && (!has("security.sqlite") || !has("master.key"))) {
    return failed("Restore не выполнен: неполный набор секретов в архиве", Json{{"name", name}},
                  InvalidArgumentError("резервная копия помечена как содержащая секреты, но "
                                       "security.sqlite/master.key в ней отсутствуют"));
  }

  std::vector<Swap> swaps = {{"config.sqlite", config_db_}, {"permissions.sqlite", perm_db_}};
  if (manifest.include_events) swaps.push_back({"journals.sqlite", journal_db_});
  if (!operator_db_.empty()) swaps.push_back({"operators.sqlite", operator_db_});
  if (manifest.include_secrets) {
    swaps.push_back({"security.sqlite", security_db_});
    swaps.push_back({"master.key", master_key_path_});
  }
  // Operator accounts are replaced only by an operator who may administer them.
  if (!operator_db_.empty() && !may_replace_operators) {
    Status st = PermissionDeniedError("restoring operator accounts needs security.operators at level full");
    return failed("Restore не выполнен: " + st.message(), Json{{"name", name}}, st);
  }
  auto cleanup_tmps = [&] {
    for (Swap& s : swaps) {
      if (s.staged) ::unlink(Tmp(s).c_str());
    }
  };
  auto store_failed = [&](const Swap& s, const Status& st) REQUIRES(mu_) {
    return failed("Restore не выполнен",
                  Json{{"name", name},
                       {"db", s.member == "master.key" ? std::string("security.sqlite") : s.member},
                       {"error", st.message()}},
                  st);
  };
  // Stage every file beside its target before anything is replaced.
  for (Swap& s : swaps) {
    Status st;
    auto it = members->find(s.member);
    if (it == members->end() || it->second.empty()) {
      st = InvalidArgumentError(s.member + " is missing in backup");
    } else if (text::TrimSpace(s.target).empty()) {
      st = FailedPreconditionError(s.member + " target path is empty");
    } else {
      s.content = &it->second;
      std::error_code ec;
      const bool secret = s.member == "security.sqlite" || s.member == "master.key";
      fs::create_directories(fs::path(s.target).parent_path(), ec);
      if (secret && !ec) ::chmod(fs::path(s.target).parent_path().c_str(), 0700);
      if (ec) st = ErrnoError("mkdir " + fs::path(s.target).parent_path().string(), ec.value());
      if (st.ok() && fault_) st = fault_("stage", s.member);
      if (st.ok()) st = WritePrivate(Tmp(s), *s.content);
      s.staged = st.ok();
    }
    if (!st.ok()) {
      cleanup_tmps();
      return store_failed(s, st);
    }
  }

  // The back end's stores are closed before their files change.
  if (quiesce_) {
    quiesce_();
    *quiesced = true;
  }
  for (size_t i = 0; i < swaps.size(); ++i) {
    Swap& s = swaps[i];
    Status st = fault_ ? fault_("swap", s.member) : Status::Ok();
    if (st.ok()) {
      ::unlink(Prev(s).c_str());
      if (Exists(s.target)) {
        if (::rename(s.target.c_str(), Prev(s).c_str()) != 0) {
          st = ErrnoError("rename " + s.target, errno);
        } else {
          s.had_prev = true;
        }
      }
    }
    // The companion files of the old store go aside with it, so a rollback loses nothing they held.
    for (const char* suffix : kSidecars) {
      if (!st.ok()) break;
      const std::string side = s.target + suffix;
      if (!Exists(side)) continue;
      if (::rename(side.c_str(), (Prev(s) + suffix).c_str()) != 0) {
        st = ErrnoError("rename " + side, errno);
      } else {
        s.sidecars_moved.push_back(suffix);
      }
    }
    if (st.ok()) {
      if (::rename(Tmp(s).c_str(), s.target.c_str()) != 0) {
        st = ErrnoError("rename " + Tmp(s), errno);
      } else {
        s.placed = true;
      }
    }
    if (!st.ok()) {
      for (size_t k = 0; k <= i; ++k) RollBack(swaps[k]);
      cleanup_tmps();
      return store_failed(s, st);
    }
  }
  for (Swap& s : swaps) {
    ::unlink(Prev(s).c_str());
    for (const std::string& suffix : s.sidecars_moved) ::unlink((Prev(s) + suffix).c_str());
  }
  RestoreResult result;
  result.ok = true;
  result.restart_requested = static_cast<bool>(after_restore_);
  // The completion is journaled by the next start, into the restored journal.
  Json done{{"name", name},
            {"path", path},
            {"includeEvents", manifest.include_events},
            {"includeSecrets", manifest.include_secrets},
            {"restartRequested", result.restart_requested}};
  if (Status st = WritePrivate(PendingRestorePath(), json::Write(done)); !st.ok()) {
    Logf("backupruntime: restore completion record not kept: %s", st.message().c_str());
  }
  if (!quiesce_) ReportPendingRestoreLocked();
  return result;
}

void Manager::ReportPendingRestoreLocked() {
  Result<std::string> text = files::ReadWholeFile(PendingRestorePath());
  if (!text.ok()) return;
  ::unlink(PendingRestorePath().c_str());
  Result<Json> j = json::ParseFirst(*text);
  EmitLocked({"restore_completed", "ok", "Backup восстановлен", j.ok() && j->is_object() ? json::Write(*j) : ""});
}

void Manager::ReportPendingRestore() {
  MutexLock l(mu_);
  ReportPendingRestoreLocked();
}

void Manager::ScheduleAfterRestoreLocked() {
  if (restart_thread_.joinable()) restart_thread_.join();
  std::function<Status()> hook = after_restore_;
  const std::chrono::milliseconds delay = restart_delay_;
  restart_thread_ = std::thread([this, hook, delay] {
    std::this_thread::sleep_for(delay);
    Status st = hook();
    MutexLock l(mu_);
    if (!st.ok()) {
      EmitLocked({"restart_requested", "failed", "Перезапуск сервисов после restore не запрошен",
                  json::Write(Json{{"error", st.message()}})});
    } else {
      EmitLocked({"restart_requested", "accepted", "Перезапуск сервисов после restore запрошен",
                  json::Write(Json{{"cmdType", "restart_all"}})});
    }
  });
}

}  // namespace acs::backupruntime
