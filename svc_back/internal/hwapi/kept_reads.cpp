#include "svc_back/internal/hwapi/kept_reads.h"

#include "common/json/json.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"

namespace acs::hwapi {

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

namespace {

// The path and the query, the path's length first so that no two requests share a key.
std::string ReadKey(const http::Request& r) {
  std::string key = std::to_string(r.path.size());
  key.reserve(key.size() + 1 + r.path.size() + r.raw_query.size());
  key.push_back(':');
  key += r.path;
  key += r.raw_query;
  return key;
}

void WriteKept(http::ResponseWriter& w, const std::string& body) {
  w.headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

Server::ReadAnswer Server::ReadError(int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  return {status, std::move(body)};
}

void Server::AnswerRead(http::ResponseWriter& w, const http::Request& r,
                        const std::function<ReadAnswer()>& read) {
  // Taken before the read: a commit during the read makes what it kept stale at once.
  const uint64_t commits = db_->CommitCount();
  std::string key = ReadKey(r);
  if (auto kept = kept_reads_.Find(key, commits)) return WriteKept(w, *kept);
  ReadAnswer answer = read();
  if (answer.status != 200) return WriteJSON(w, answer.status, answer.body);
  auto text = json::TryWrite(answer.body);
  if (!text.ok()) return WriteJSON(w, answer.status, answer.body);
  text->push_back('\n');
  WriteKept(w, *text);
  kept_reads_.Keep(std::move(key), commits, std::move(*text));
}

}  // namespace acs::hwapi
