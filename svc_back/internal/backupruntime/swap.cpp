#include "svc_back/internal/backupruntime/swap.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include "common/files/files.h"
#include "common/json/json.h"
#include "common/log/log.h"

namespace acs::backupruntime {
namespace {

using json::Json;

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename " + from, errno);
  return Status::Ok();
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + path, errno);
  return Status::Ok();
}

// Flushes the directories of the targets, each once.
Status SyncDirsOf(const std::vector<SwapTarget>& targets) {
  std::set<std::string> dirs;
  for (const SwapTarget& t : targets) dirs.insert(DirOf(t.path));
  for (const std::string& d : dirs) ACS_RETURN_IF_ERROR(files::SyncDir(d));
  return Status::Ok();
}

}  // namespace

std::string RestoreStatePath(const std::string& data_dir) {
  return data_dir + "/backup_restore_state.json";
}

Status WriteRestoreState(const std::string& path, const RestoreState& state) {
  Json targets = Json::array();
  for (const SwapTarget& t : state.targets) {
    targets.push_back(
        Json{{"member", t.member}, {"path", t.path}, {"hadPrevious", t.had_previous}});
  }
  Json events = Json::array();
  for (const Event& e : state.events) {
    Json ev{{"type", e.type}, {"result", e.result}, {"summary", e.summary}};
    if (!e.details_json.empty()) ev["details"] = *json::ParseFirst(e.details_json);
    events.push_back(std::move(ev));
  }
  Json j{{"phase", state.phase}, {"name", state.name}, {"targets", std::move(targets)}};
  if (!state.completion_json.empty()) j["completion"] = *json::ParseFirst(state.completion_json);
  j["events"] = std::move(events);
  return files::ReplaceFileSynced(path, json::Write(j));
}

Result<RestoreState> ReadRestoreState(const std::string& path) {
  RestoreState out;
  if (!Exists(path)) return out;
  ACS_ASSIGN_OR_RETURN(std::string text, files::ReadWholeFile(path));
  Result<Json> j = json::ParseFirst(text);
  Status st = j.ok() ? Status::Ok() : j.status();
  Json targets, events, completion;
  if (st.ok()) {
    json::ObjectReader rd(*j, json::kLenient);
    rd.Str("phase", &out.phase);
    rd.Str("name", &out.name);
    rd.Raw("targets", &targets);
    rd.Raw("completion", &completion);
    rd.Raw("events", &events);
    st = rd.Finish();
  }
  for (const Json& t : targets.is_array() ? targets : Json::array()) {
    if (!st.ok()) break;
    SwapTarget target;
    json::ObjectReader rd(t, json::kLenient);
    rd.Str("member", &target.member);
    rd.Str("path", &target.path);
    rd.Bool("hadPrevious", &target.had_previous);
    st = rd.Finish();
    if (st.ok() && target.path.empty()) st = InvalidArgumentError("a target without a path");
    out.targets.push_back(std::move(target));
  }
  for (const Json& e : events.is_array() ? events : Json::array()) {
    if (!st.ok()) break;
    Event ev;
    Json details;
    json::ObjectReader rd(e, json::kLenient);
    rd.Str("type", &ev.type);
    rd.Str("result", &ev.result);
    rd.Str("summary", &ev.summary);
    rd.Raw("details", &details);
    st = rd.Finish();
    if (details.is_object()) ev.details_json = json::Write(details);
    out.events.push_back(std::move(ev));
  }
  if (completion.is_object()) out.completion_json = json::Write(completion);
  if (!st.ok()) return st.WithContext("restore state " + path);
  if (out.phase != "staging" && out.phase != "swapping" && out.phase != "placed" &&
      out.phase != "done") {
    return InvalidArgumentError("restore state " + path + ": unknown phase \"" + out.phase + "\"");
  }
  return out;
}

Status SwapIn(const SwapTarget& t, const std::function<Status()>& moved_aside) {
  const std::string prev = t.path + kSwapPrev;
  if (t.had_previous) ACS_RETURN_IF_ERROR(Rename(t.path, prev));
  // The companions of the old store go aside with it, so that undoing the swap loses nothing
  // they held.
  for (const char* suffix : kSqliteSidecars) {
    if (Exists(t.path + suffix)) ACS_RETURN_IF_ERROR(Rename(t.path + suffix, prev + suffix));
  }
  if (moved_aside) ACS_RETURN_IF_ERROR(moved_aside());
  ACS_RETURN_IF_ERROR(Rename(t.path + kSwapTmp, t.path));
  return files::SyncDir(DirOf(t.path));
}

Status UndoSwap(const std::vector<SwapTarget>& targets) {
  // Every target is checked before anything moves, so a refusal changes nothing.
  for (const SwapTarget& t : targets) {
    if (t.had_previous && !Exists(t.path + kSwapPrev) && !Exists(t.path)) {
      return DataLossError("store file " + t.path + " and its previous copy " + t.path + kSwapPrev +
                           " are both missing");
    }
  }
  for (const SwapTarget& t : targets) {
    const std::string prev = t.path + kSwapPrev;
    const std::string tmp = t.path + kSwapTmp;
    if (t.had_previous && Exists(prev)) {
      // The file at the target's name, if any, is the restored one: the previous file returns
      // over it.
      ACS_RETURN_IF_ERROR(Rename(prev, t.path));
    } else if (!t.had_previous && !Exists(tmp)) {
      // The staged file took the place of a file that did not exist.
      ACS_RETURN_IF_ERROR(Remove(t.path));
    }
    for (const char* suffix : kSqliteSidecars) {
      if (Exists(prev + suffix)) ACS_RETURN_IF_ERROR(Rename(prev + suffix, t.path + suffix));
    }
    ACS_RETURN_IF_ERROR(Remove(tmp));
  }
  return SyncDirsOf(targets);
}

Status FinishSwap(const std::vector<SwapTarget>& targets) {
  for (const SwapTarget& t : targets) {
    if (!Exists(t.path)) return DataLossError("restored store file " + t.path + " is missing");
  }
  for (const SwapTarget& t : targets) {
    const std::string prev = t.path + kSwapPrev;
    ACS_RETURN_IF_ERROR(Remove(prev));
    for (const char* suffix : kSqliteSidecars) ACS_RETURN_IF_ERROR(Remove(prev + suffix));
    ACS_RETURN_IF_ERROR(Remove(t.path + kSwapTmp));
  }
  return SyncDirsOf(targets);
}

void DropSwapLeftovers(const std::vector<SwapTarget>& targets) {
  for (const SwapTarget& t : targets) {
    if (!Exists(t.path)) continue;
    const std::string prev = t.path + kSwapPrev;
    std::vector<std::string> left = {prev, t.path + kSwapTmp};
    for (const char* suffix : kSqliteSidecars) left.push_back(prev + suffix);
    for (const std::string& p : left) {
      if (!Exists(p)) continue;
      Logf("backupruntime: removing %s, left by a restore that has ended", p.c_str());
      if (Status st = Remove(p); !st.ok()) Logf("backupruntime: %s", st.message().c_str());
    }
  }
}

}  // namespace acs::backupruntime
