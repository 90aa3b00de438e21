// Restore of a backup file: every store is staged and checked first, then the back end's stores
// are closed and all files are swapped, or none (a failure puts every replaced file back). The
// swap keeps its state on disk (swap.h), so that a crash in its middle is finished or undone by
// the next start, and what happens once the stores are closed is journaled by that start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>

#include "common/files/files.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/backupruntime/format.h"
#include "svc_back/internal/backupruntime/manager.h"
#include "svc_back/internal/backupruntime/swap.h"
#include "svc_back/internal/secretpassword/secretpassword.h"

namespace acs::backupruntime {
namespace {

namespace fs = std::filesystem;
using json::Json;

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// What a restore left beside a store file: its previous copy with its companions.
std::vector<std::string> PreviousCopies(const std::string& file) {
  std::vector<std::string> out;
  const std::string prev = file + kSwapPrev;
  if (Exists(prev)) out.push_back(prev);
  for (const char* suffix : kSqliteSidecars) {
    if (Exists(prev + suffix)) out.push_back(prev + suffix);
  }
  return out;
}

// The legacy record of a completed restore (the details of restore_completed), from before the
// state file.
std::string LegacyPendingPath(const std::string& data_dir) {
  return data_dir + "/backup_restore_pending.json";
}

}  // namespace

Status RecoverInterruptedRestore(const std::string& data_dir,
                                 const std::vector<std::string>& files) {
  const std::string path = RestoreStatePath(data_dir);
  auto refuse = [&](const std::string& what) {
    return FailedPreconditionError(
        "svc_back: " + what +
        ". The start stops here instead of opening the stores, which could create empty ones. "
        "Put the right file in place of each store (a .restore-prev file holds the store as it "
        "was before the restore, a .restore-tmp file the restored one), remove the other files "
        "and " +
        path + ", and start again");
  };
  Result<RestoreState> read = ReadRestoreState(path);
  if (!read.ok())
    return refuse("the state of an interrupted restore cannot be read: " + read.status().message());
  RestoreState state = *std::move(read);
  if (state.phase == "staging") {
    // No store file was touched: the staged files go, and the restore did not happen.
    for (const SwapTarget& t : state.targets) ::unlink((t.path + kSwapTmp).c_str());
    Logf(
        "svc_back: a restore of %s was interrupted before it replaced any store file; every store "
        "is as it was",
        state.name.c_str());
    const bool outcome = std::any_of(state.events.begin(), state.events.end(), [](const Event& e) {
      return e.type == "restore_failed" || e.type == "restore_completed";
    });
    if (!outcome) {
      state.events.push_back(
          {"restore_failed", "failed",
           "Restore не выполнен: прерван до замены файлов, хранилища не изменены",
           json::Write(Json{{"name", state.name},
                            {"outcome", "not applied"},
                            {"error",
                             "interrupted after its files were staged and before any store file "
                             "was replaced"}})});
    }
  } else if (state.phase == "swapping") {
    if (Status st = UndoSwap(state.targets); !st.ok()) {
      return refuse("a restore of " + state.name +
                    " was interrupted while it replaced the store files, and they cannot be put "
                    "back: " +
                    st.message());
    }
    Logf(
        "svc_back: a restore of %s was interrupted while it replaced the store files; every "
        "store is back as it was before it",
        state.name.c_str());
    state.events.push_back(
        {"restore_failed", "failed",
         "Restore не выполнен: прерван при замене файлов, прежние хранилища возвращены",
         json::Write(Json{{"name", state.name},
                          {"error", "interrupted while the store files were replaced"}})});
  } else if (state.phase == "placed") {
    if (Status st = FinishSwap(state.targets); !st.ok()) {
      return refuse("a restore of " + state.name +
                    " was interrupted after its files were placed: " + st.message());
    }
    Logf("svc_back: a restore of %s was interrupted after its files were in place; it is finished",
         state.name.c_str());
    state.events.push_back(
        {"restore_completed", "ok", "Резервная копия восстановлена", state.completion_json});
  }
  if (state.phase == "staging" || state.phase == "swapping" || state.phase == "placed") {
    state.phase = "done";
    if (Status st = WriteRestoreState(path, state); !st.ok()) {
      Logf("svc_back: the outcome of the interrupted restore is not kept for the journal: %s",
           st.message().c_str());
    }
  }
  // A swap that ended may still have left a previous copy whose removal failed.
  if (state.phase == "done") DropSwapLeftovers(state.targets);
  // Leftovers that no state file explains: a staged file is only removed (the swap had not begun,
  // so its target is as it was); a previous copy means the store file may not be the right one.
  std::vector<std::string> unexplained;
  for (const std::string& file : files) {
    if (text::TrimSpace(file).empty()) continue;
    for (std::string& p : PreviousCopies(file)) unexplained.push_back(std::move(p));
    const std::string tmp = file + kSwapTmp;
    if (Exists(tmp) && PreviousCopies(file).empty()) {
      Logf("svc_back: removing %s, staged by a restore that did not begin its swap", tmp.c_str());
      ::unlink(tmp.c_str());
    }
  }
  if (!unexplained.empty()) {
    std::string list;
    for (const std::string& p : unexplained) list += (list.empty() ? "" : ", ") + p;
    return refuse("files of an interrupted restore were found that no restore state explains (" +
                  list + ")");
  }
  return Status::Ok();
}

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
    return AlreadyExistsError(kRestoreRunning);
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

void Manager::FinishRestoreLocked(const Event& outcome, const RestoreState& swapped) {
  RestoreState state = swapped;
  const std::string path = RestoreStatePath(base_dir_);
  if (!closed_) {
    // The stores are open: the outcome goes to the journal now and nothing waits.
    ::unlink(path.c_str());
    EmitLocked(outcome);
    return;
  }
  state.phase = "done";
  state.events.push_back(outcome);
  if (Status st = WriteRestoreState(path, state); !st.ok()) {
    Logf("backupruntime: %s not kept for the journal: %s", outcome.type.c_str(),
         st.message().c_str());
  }
}

Result<RestoreResult> Manager::RestoreLocked(const std::string& name_in, const std::string& ref,
                                             const std::string& password,
                                             bool may_replace_operators, bool* quiesced) {
  const std::string state_path = RestoreStatePath(base_dir_);
  // Set while the state file says "staging": a failure that ends the restore then removes it (its
  // outcome is journaled at once, or kept by EmitLocked once the stores are closed).
  bool staging_state = false;
  auto failed = [&](const std::string& summary, Json details, const Status& st) REQUIRES(mu_) {
    if (staging_state) {
      ::unlink(state_path.c_str());
      staging_state = false;
    }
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

  std::vector<SwapTarget> swaps = {{"config.sqlite", config_db_}, {"permissions.sqlite", perm_db_}};
  if (manifest.include_events) swaps.push_back({"journals.sqlite", journal_db_});
  if (!operator_db_.empty()) swaps.push_back({"operators.sqlite", operator_db_});
  if (manifest.include_secrets) {
    swaps.push_back({"security.sqlite", security_db_});
    swaps.push_back({"master.key", master_key_path_});
  }
  std::set<std::string> staged;  // members whose file was staged
  auto cleanup_tmps = [&] {
    for (const SwapTarget& s : swaps) {
      if (staged.count(s.member) != 0) ::unlink((s.path + kSwapTmp).c_str());
    }
  };
  // Copies that an earlier restore left aside are never taken for the current stores.
  for (const SwapTarget& s : swaps) {
    if (text::TrimSpace(s.path).empty() || PreviousCopies(s.path).empty()) continue;
    return failed("Restore не выполнен", Json{{"name", name}, {"db", s.member}},
                  FailedPreconditionError(s.path + kSwapPrev +
                                          " is left from an earlier restore; remove it first"));
  }
  // A crash from here until the swap's own state leaves staged files and no store changed: the
  // state file says so, and the next start journals the restore as not applied.
  {
    RestoreState staging;
    staging.phase = "staging";
    staging.name = name;
    for (const SwapTarget& s : swaps) {
      if (!text::TrimSpace(s.path).empty()) staging.targets.push_back(s);
    }
    if (Status st = WriteRestoreState(state_path, staging); !st.ok()) {
      ::unlink(state_path.c_str());
      return failed("Restore не выполнен", Json{{"name", name}, {"error", st.message()}}, st);
    }
    staging_state = true;
  }
  // The members are unpacked straight into their staged files beside the targets.
  std::map<std::string, SwapTarget*> staged_at;
  for (SwapTarget& s : swaps) {
    if (!text::TrimSpace(s.path).empty()) staged_at[s.member] = &s;
  }
  std::map<std::string, uint64_t> sizes;
  Status extracted = ExtractArchiveFile(
      path, *header, *pw,
      [&](const std::string& member) -> std::string {
        auto it = staged_at.find(member);
        if (it == staged_at.end()) return "";
        SwapTarget& s = *it->second;
        std::error_code ec;
        const bool secret = s.member == "security.sqlite" || s.member == "master.key";
        fs::create_directories(fs::path(s.path).parent_path(), ec);
        if (secret && !ec) ::chmod(fs::path(s.path).parent_path().c_str(), 0700);
        staged.insert(s.member);
        ::unlink((s.path + kSwapTmp).c_str());
        return s.path + kSwapTmp;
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
  auto store_failed = [&](const SwapTarget& s, const Status& st) REQUIRES(mu_) {
    return failed("Restore не выполнен",
                  Json{{"name", name},
                       {"db", s.member == "master.key" ? std::string("security.sqlite") : s.member},
                       {"error", st.message()}},
                  st);
  };
  // Every file is staged beside its target before anything is replaced.
  std::set<std::string> dirs;
  for (SwapTarget& s : swaps) {
    Status st;
    if (!has(s.member.c_str())) {
      st = InvalidArgumentError(s.member + " is missing in backup");
    } else if (text::TrimSpace(s.path).empty()) {
      st = FailedPreconditionError(s.member + " target path is empty");
    } else if (fault_) {
      st = fault_("stage", s.member);
    }
    if (st.ok()) {
      s.had_previous = Exists(s.path);
      dirs.insert(fs::path(s.path).parent_path().string());
    }
    if (!st.ok()) {
      cleanup_tmps();
      return store_failed(s, st);
    }
  }
  // The staged files' names are on disk before the state file says they are there.
  for (const std::string& d : dirs) {
    if (Status st = files::SyncDir(d); !st.ok()) {
      cleanup_tmps();
      return store_failed(swaps.front(), st);
    }
  }

  RestoreResult result;
  result.ok = true;
  result.restart_requested = static_cast<bool>(after_restore_);
  RestoreState state;
  state.phase = "swapping";
  state.name = name;
  state.targets = swaps;
  state.completion_json = json::Write(Json{{"name", name},
                                           {"path", path},
                                           {"includeEvents", manifest.include_events},
                                           {"includeSecrets", manifest.include_secrets},
                                           {"restartRequested", result.restart_requested}});

  // The back end's stores are closed before their files change; from here on the events of the
  // restore wait for the next start, which journals them into the journal then in place.
  if (quiesce_) {
    quiesce_();
    *quiesced = true;
    closed_ = true;
  }
  if (fault_) fault_("quiesced", "").IgnoreError();
  if (Status st = WriteRestoreState(state_path, state); !st.ok()) {
    cleanup_tmps();
    return store_failed(swaps.front(), st);
  }
  staging_state = false;
  for (size_t i = 0; i < swaps.size(); ++i) {
    const SwapTarget& s = swaps[i];
    Status st = fault_ ? fault_("swap", s.member) : Status::Ok();
    if (st.ok()) {
      st = SwapIn(s, [&]() REQUIRES(mu_) {
        return fault_ ? fault_("moved-aside", s.member) : Status::Ok();
      });
    }
    if (!st.ok()) {
      if (Status undone = UndoSwap(swaps); !undone.ok()) {
        // The state file stays "swapping": the next start puts the stores back.
        Logf("backupruntime: restore swap not undone (the next start does it): %s",
             undone.message().c_str());
        return store_failed(s, st);
      }
      const SwapTarget& at = s;
      FinishRestoreLocked(
          {"restore_failed", "failed", "Restore не выполнен",
           json::Write(
               Json{{"name", name},
                    {"db", at.member == "master.key" ? std::string("security.sqlite") : at.member},
                    {"error", st.message()}})},
          state);
      return st;
    }
  }
  // Every file is in place: the restore holds from here on, also across a crash.
  state.phase = "placed";
  if (Status st = WriteRestoreState(state_path, state); !st.ok()) {
    Logf("backupruntime: restore state not updated: %s", st.message().c_str());
  }
  if (fault_) fault_("placed", "").IgnoreError();
  if (Status st = FinishSwap(swaps); !st.ok()) {
    Logf("backupruntime: previous store files not removed: %s", st.message().c_str());
  }
  FinishRestoreLocked(
      {"restore_completed", "ok", "Резервная копия восстановлена", state.completion_json}, state);
  return result;
}

void Manager::ReportPendingRestoreLocked() {
  if (Result<std::string> text = files::ReadWholeFile(LegacyPendingPath(base_dir_)); text.ok()) {
    ::unlink(LegacyPendingPath(base_dir_).c_str());
    Result<Json> j = json::ParseFirst(*text);
    EmitLocked({"restore_completed", "ok", "Резервная копия восстановлена",
                j.ok() && j->is_object() ? json::Write(*j) : ""});
  }
  const std::string path = RestoreStatePath(base_dir_);
  Result<RestoreState> state = ReadRestoreState(path);
  if (!state.ok()) {
    Logf("backupruntime: %s", state.status().message().c_str());
    return;
  }
  // An unfinished swap is left for the start-up recovery.
  if (state->phase != "done") return;
  for (const Event& ev : state->events) EmitLocked(ev);
  ::unlink(path.c_str());
  files::SyncDir(base_dir_).IgnoreError();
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
      EmitLocked({"restart_requested", "accepted", "Перезапуск служб после восстановления запрошен",
                  json::Write(Json{{"cmdType", "restart_all"}})});
    }
  });
}

}  // namespace acs::backupruntime
