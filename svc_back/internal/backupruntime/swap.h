// The file swap of a restore and its state on disk (used by the restore and by the start-up
// recovery; not part of the package's interface).
//
// A restore writes the state file (phase "staging", naming every target) before it stages the
// first new file beside its target (".restore-tmp"), then (phase "swapping", naming every target
// and whether it existed) before the first rename. Each
// target is moved aside (".restore-prev", with its SQLite companions), the staged file takes its
// place, and the directory is flushed. When every target is in place the phase becomes "placed"
// (the restore holds from here on), the previous files are removed, and the phase becomes "done"
// with the outcome records that wait for the journal. A crash at any step leaves files that the
// state file explains: "staging" changed no store (the staged files are removed and the restore is
// journaled as not applied), "swapping" is undone (every previous file put back), "placed" is
// finished.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/status/status.h"
#include "svc_back/internal/backupruntime/manager.h"

namespace acs::backupruntime {

inline constexpr const char* kSwapTmp = ".restore-tmp";
inline constexpr const char* kSwapPrev = ".restore-prev";
inline constexpr const char* kSqliteSidecars[] = {"-wal", "-shm", "-journal"};

struct SwapTarget {
  std::string member;  // "config.sqlite", ..., "master.key"
  std::string path;
  bool had_previous = false;  // the target existed before the swap
};

struct RestoreState {
  std::string phase;  // "staging", "swapping", "placed" or "done"
  std::string name;   // the backup's file name
  std::vector<SwapTarget> targets;
  std::string completion_json;  // the details of restore_completed
  std::vector<Event> events;    // outcome records waiting for the journal, in order
};

// <data dir>/backup_restore_state.json.
std::string RestoreStatePath(const std::string& data_dir);

// Writes the state in one step (old or new, never a part), flushed with its directory.
Status WriteRestoreState(const std::string& path, const RestoreState& state);
// The state, or an empty phase when there is no state file. A file that does not decode fails.
Result<RestoreState> ReadRestoreState(const std::string& path);

// Moves one target aside and puts its staged file in its place; the directory is flushed.
// `moved_aside` (may be empty) runs between the two steps; its error ends the swap there.
Status SwapIn(const SwapTarget& t, const std::function<Status()>& moved_aside);
// Puts back what SwapIn did to the targets (in any state a crash left them): the previous file
// and its companions return, a target that did not exist before is removed again, the staged file
// goes. Fails, changing nothing more, when the previous file of a target that existed is gone.
Status UndoSwap(const std::vector<SwapTarget>& targets);
// Removes the previous files and companions of targets that are all in place; fails when one is
// missing.
Status FinishSwap(const std::vector<SwapTarget>& targets);
// After a swap that ended (finished, or undone whole): removes what is left beside each target
// that is in place (a previous copy whose removal failed, a staged file).
void DropSwapLeftovers(const std::vector<SwapTarget>& targets);

}  // namespace acs::backupruntime
