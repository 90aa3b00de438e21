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
  return files::WritePrivateFileSynced(path, content, O_EXCL);
}

// One file to replace and what was done with it so far.
struct Swap {
  std::string member;
  std::string target;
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

void Manager::SetFaultForTest(
    std::function<Status(const std::string& step, const std::string& member)> fault) {
  MutexLock l(mu_);
  fault_ = std::move(fault);
}

Result<RestoreResult> Manager::Restore(const std::string& name, const std::string& ref,
                                       const std::string& password, bool may_replace_operators) {
  // One restore at a time: a second one is refused at once instead of waiting for the first
  // (which closes the stores and restarts the back end).
  bool idle = false;
  if (!restoring_.compare_exchange_strong(idle, true)) {
    return AlreadyExistsError("a restore is already in progress; the back end restarts after it");
  }
  MutexLock l(mu_);
  bool quiesced = false;
  Result<RestoreResult> r = RestoreLocked(name, ref, password, may_replace_operators, &quiesced);
  // Once the stores are closed the back end must start again, whether the swap held or was undone;
  // until then no other restore begins.
  if (quiesced) {
    ScheduleAfterRestoreLocked();
  } else {
    restoring_ = false;
  }
  return r;
}

Result<RestoreResult> Manager::RestoreLocked(const std::string& name_in, const std::string& ref,
                                             const std::string& password,
                                             bool may_replace_operators, bool* quiesced) {
  auto failed = [&](const std::string& summary, Json details, const Status& st) REQUIRES(mu_) {
    EmitLocked({"restore_failed", "failed", summary, json::Write(details)});
    return st;
  };
  Result<Settings> settings = LoadLocked();
  if (!settings.ok()) {
    return failed("Restore не выполнен",
                  Json{{"name", name_in}, {"error", settings.status().message()}},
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
  if (!dir.ok())
    return failed("Restore не выполнен", Json{{"name", name}, {"error", dir.status().message()}},
                  dir.status());
  const std::string path = *dir + "/" + name;
  EmitLocked({"restore_started", "accepted", "Начато восстановление backup",
              json::Write(Json{{"name", name}})});

  // The password.
  Result<ArchiveHeader> header = ReadArchiveHeader(path);
  Result<std::string> pw = header.ok() ? secretpassword::ResolveConsume(
                                             resolver_, "backup_encryption",
                                             {password, ref, header->manifest.password_secret_ref,
                                              header->manifest.IsEncrypted()})
                                       : Result<std::string>(header.status());
  if (!pw.ok()) {
    return failed("Restore не выполнен: " + pw.status().message(), Json{{"name", name}},
                  pw.status());
  }
  auto read_failed = [&](const Status& st) REQUIRES(mu_) {
    return failed("Restore не выполнен",
                  Json{{"name", name}, {"path", path}, {"error", st.message()}}, st);
  };
  if (header->manifest.IsEncrypted() && text::TrimSpace(*pw).empty()) {
    return read_failed(InvalidArgumentError("backup password is required"));
  }
  const Manifest& manifest = header->manifest;

  std::vector<Swap> swaps = {{"config.sqlite", config_db_}, {"permissions.sqlite", perm_db_}};
  if (manifest.include_events) swaps.push_back({"journals.sqlite", journal_db_});
  if (!operator_db_.empty()) swaps.push_back({"operators.sqlite", operator_db_});
  if (manifest.include_secrets) {
    swaps.push_back({"security.sqlite", security_db_});
    swaps.push_back({"master.key", master_key_path_});
  }
  auto cleanup_tmps = [&] {
    for (Swap& s : swaps) {
      if (s.staged) ::unlink(Tmp(s).c_str());
    }
  };
  // The members are unpacked straight into their staged files beside the targets.
  std::map<std::string, Swap*> staged_at;
  for (Swap& s : swaps) {
    if (!text::TrimSpace(s.target).empty()) staged_at[s.member] = &s;
  }
  std::map<std::string, uint64_t> sizes;
  Status extracted = ExtractArchiveFile(
      path, *header, *pw,
      [&](const std::string& member) -> std::string {
        auto it = staged_at.find(member);
        if (it == staged_at.end()) return "";
        Swap& s = *it->second;
        std::error_code ec;
        const bool secret = s.member == "security.sqlite" || s.member == "master.key";
        fs::create_directories(fs::path(s.target).parent_path(), ec);
        if (secret && !ec) ::chmod(fs::path(s.target).parent_path().c_str(), 0700);
        s.staged = true;
        return Tmp(s);
      },
      &sizes);
  if (!extracted.ok()) {
    cleanup_tmps();
    return read_failed(extracted);
  }
  auto has = [&](const char* m) { return sizes.count(m) != 0 && sizes[m] > 0; };
  if (manifest.include_secrets && (!has("security.sqlite") || !has("master.key"))) {
    cleanup_tmps();
    return failed("Restore не выполнен: неполный набор секретов в архиве", Json{{"name", name}},
                  InvalidArgumentError("резервная копия помечена как содержащая секреты, но "
                                       "security.sqlite/master.key в ней отсутствуют"));
  }
  // Operator accounts are replaced only by an operator who may administer them.
  if (!operator_db_.empty() && !may_replace_operators) {
    cleanup_tmps();
    Status st =
        PermissionDeniedError("restoring operator accounts needs security.operators at level full");
    return failed("Restore не выполнен: " + st.message(), Json{{"name", name}}, st);
  }
  auto store_failed = [&](const Swap& s, const Status& st) REQUIRES(mu_) {
    return failed("Restore не выполнен",
                  Json{{"name", name},
                       {"db", s.member == "master.key" ? std::string("security.sqlite") : s.member},
                       {"error", st.message()}},
                  st);
  };
  // Every file is staged beside its target before anything is replaced.
  for (Swap& s : swaps) {
    Status st;
    if (!has(s.member.c_str())) {
      st = InvalidArgumentError(s.member + " is missing in backup");
    } else if (text::TrimSpace(s.target).empty()) {
      st = FailedPreconditionError(s.member + " target path is empty");
    } else if (fault_) {
      st = fault_("stage", s.member);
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
  EmitLocked({"restore_completed", "ok", "Backup восстановлен",
              j.ok() && j->is_object() ? json::Write(*j) : ""});
}

void Manager::ReportPendingRestore() {
  MutexLock l(mu_);
  ReportPendingRestoreLocked();
}

void Manager::ScheduleAfterRestoreLocked() {
  if (restart_thread_.joinable() || !after_restore_) return;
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
