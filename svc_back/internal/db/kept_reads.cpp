#include "svc_back/internal/db/kept_reads.h"

namespace acs::db {

std::shared_ptr<const std::string> KeptReads::Find(const std::string& key, uint64_t commits) const {
  ReaderMutexLock lock(mu_);
  if (commits != commits_) return nullptr;
  auto it = answers_.find(key);
  return it == answers_.end() ? nullptr : it->second;
}

void KeptReads::Keep(std::string key, uint64_t commits, std::string body) {
  if (body.size() > kMaxAnswerBytes) return;
  WriterMutexLock lock(mu_);
  if (commits < commits_) return;  // read before a commit whose answers are kept already
  if (commits != commits_) {
    // Something was committed since the kept answers were read: none of them holds any more.
    answers_.clear();
    bytes_ = 0;
    commits_ = commits;
  }
  if (answers_.size() >= kMaxAnswers || bytes_ + body.size() > kMaxBytes) {
    answers_.clear();
    bytes_ = 0;
  }
  auto& slot = answers_[std::move(key)];
  if (slot) bytes_ -= slot->size();
  bytes_ += body.size();
  slot = std::make_shared<const std::string>(std::move(body));
}

size_t KeptReads::size() const {
  ReaderMutexLock lock(mu_);
  return answers_.size();
}

}  // namespace acs::db
