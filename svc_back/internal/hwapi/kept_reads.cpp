#include "svc_back/internal/hwapi/kept_reads.h"

#include "common/json/json.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"

namespace acs::hwapi {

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
