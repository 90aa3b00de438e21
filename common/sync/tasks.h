// Tasks run on threads of their own, each with a done flag it sets as its last step, kept by the
// one that started them until they are joined.
#pragma once

namespace acs {

// Joins and removes the tasks whose done flag is set, so that `tasks` (a container of elements
// with a std::thread `thread` and a shared std::atomic<bool> `done`) holds only running ones.
// The caller holds whatever lock guards `tasks`.
template <typename Tasks>
void JoinEndedTasks(Tasks& tasks) {
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace acs
