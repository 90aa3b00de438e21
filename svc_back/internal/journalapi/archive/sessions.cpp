// Archive viewing sessions of the Archiver (see archive.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/http/multipart.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalapi/archive/archive.h"
#include "svc_back/internal/journalapi/event_record.h"
#include "svc_back/internal/securitystore/crypto.h"

namespace acs::journalapi::archive {
namespace {

namespace fs = std::filesystem;

// Turns archive files into temporary viewing sessions, each backed by a SQLite store of its own.
// HandleSessions gathers file names, uploads and a password, reads the files, runs Verify over
// them and copies their rows into a new store, which it then registers in sessions_. Integrity
// findings go into the reply and do not stop the session from opening. SessionStore hands the
// store out by id and renews its idle time, while SweepSessions and HandleSessionByID end sessions
// through CloseSession. sessions_mu_ guards the session map and the loading_ flag, and
// EnableSessions sets the directories and the resolver up beforehand.
struct LoadedFile {
  std::string name;
  journalarchive::Contents contents;
};

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Findings over the files in segment order: each file's own chain, then the links between them,
// then, for files of this installation, the live anchors.
std::vector<std::string> Verify(const std::vector<LoadedFile>& files, const std::string& serial,
                                const std::vector<journalintegrity::Anchor>* anchors) {
  // Findings are collected rather than returned at the first one, so a single pass reports
  // problems from several files. An empty list means that none of the checks found anything.
  std::vector<std::string> out;
  for (const auto& f : files) {
    const auto& m = f.contents.manifest;
    if (m.compromised) {
      // A first_event_id of 0 or less means the position of the damage was not recorded, so the
      // message then leaves the event number out.
      out.push_back(m.compromised->first_event_id > 0
                        ? "файл " + f.name + ": сегмент " + std::to_string(m.segment_id) +
                              " помечен скомпрометированным при архивации (целостность нарушена "
                              "начиная с записи №" +
                              std::to_string(m.compromised->first_event_id) + ")"
                        : "файл " + f.name + ": сегмент " + std::to_string(m.segment_id) +
                              " помечен скомпрометированным при архивации (позиция повреждения не "
                              "определена)");
    }
    if (m.hash_v != journalintegrity::kHashVersion) {
      out.push_back("файл " + f.name + ": неподдерживаемая версия хеша " +
                    std::to_string(m.hash_v));
      // The chain cannot be recomputed under another hash version, so the line count and chain
      // checks are skipped. The file still takes part in the link and anchor checks below, which
      // compare stored roots.
      continue;
    }
    const auto& lines = f.contents.lines;
    if (static_cast<int64_t>(lines.size()) != m.count)
      out.push_back("файл " + f.name + ": строк " + std::to_string(lines.size()) +
                    ", в манифесте " + std::to_string(m.count));
    // The chain starts from the root of the preceding segment, not from an empty value, so a file
    // can be checked without its predecessor being loaded.
    std::string running = m.prev_segment_root;
    bool broke = false;
    for (size_t k = 0; k < lines.size(); ++k) {
      const std::string h = journalintegrity::ChainStep(running, lines[k].image);
      // A line without a stored hash cannot be compared by itself. Its image still feeds the
      // running hash, so a change in it shows up in a later line or in the final root.
      if (!lines[k].row_hash.empty() && lines[k].row_hash != h) {
        out.push_back("файл " + f.name + ": строка " + std::to_string(k + 1) +
                      ": хеш цепочки не сходится");
        broke = true;
        // Each hash depends on the one before, so after a first mismatch the later lines would
        // repeat the same finding. Setting broke also holds back the root message for this file.
        break;
      }
      running = h;
    }
    if (!broke && running != m.root_hash)
      out.push_back("файл " + f.name + ": корень цепочки не совпадает с манифестом");
  }
  // Needs the files sorted by segment id, which HandleSessions does before the call. With segments
  // 4, 5 and 7, the pair 4 and 5 has its roots compared, while 5 and 7 is reported as a gap. The
  // same segment given twice is also reported as not adjacent, and a single file skips the loop.
  for (size_t i = 1; i < files.size(); ++i) {
    const auto& prev = files[i - 1].contents.manifest;
    const auto& cur = files[i].contents.manifest;
    if (cur.segment_id == prev.segment_id + 1) {
      if (cur.prev_segment_root != prev.root_hash)
        out.push_back("сегмент " + std::to_string(cur.segment_id) +
                      " не сцеплен с корнем сегмента " + std::to_string(prev.segment_id));
    } else {
      out.push_back("разрыв серии: сегменты " + std::to_string(prev.segment_id) + " и " +
                    std::to_string(cur.segment_id) + " не смежны");
    }
  }
  // A file of this installation must match the root that was anchored when its segment was sealed;
  // a forged file whose hashes agree among themselves does not.
  if (anchors != nullptr) {
    for (const auto& f : files) {
      const auto& m = f.contents.manifest;
      // Anchors describe the segments of this installation, so a file with another controller
      // serial is passed over without a finding.
      if (text::TrimSpace(m.controller_serial) != serial) continue;
      auto a = std::find_if(
          anchors->begin(), anchors->end(),
          [&](const journalintegrity::Anchor& x) { return x.segment_id == m.segment_id; });
      if (a == anchors->end()) {
        out.push_back("файл " + f.name + ": сегмент " + std::to_string(m.segment_id) +
                      " не заякорен в этой установке");
      } else if (a->root_hash != m.root_hash || a->to_event_id != m.to_event_id) {
        out.push_back("файл " + f.name + ": корень сегмента " + std::to_string(m.segment_id) +
                      " не совпадает с якорем установки");
      }
    }
  }
  return out;
}

}  // namespace

std::string Archiver::SessionsDir() const {
  return settings_.base_dir() + "/tmp/journal-archive-sessions";
}

// Without a base directory there is nowhere to put session files, so sessions stay off and no
// resolver is registered. The session directory is wiped because the session map lives in memory
// and files left by an earlier process belong to no session. Calling this with sessions open would
// delete their files too. The resolver captures this, so the Archiver must outlive its use by the
// journal.
void Archiver::EnableSessions(std::string migrations_dir, std::shared_ptr<db::Store> hw_db) {
  migrations_dir_ = std::move(migrations_dir);
  hw_db_ = std::move(hw_db);
  sessions_enabled_ = !settings_.base_dir().empty();
  if (!sessions_enabled_) return;
  std::error_code ec;
  fs::remove_all(SessionsDir(), ec);
  journal_.SetArchiveSessionResolver([this](const std::string& id) { return SessionStore(id); });
}

// The store is closed before its files are removed, including the -wal and -shm files SQLite keeps
// beside a database. Only uploads are deleted here; files picked by name from the archive
// directory are not in s.uploads and stay. Removal errors are ignored, and a session that never
// got a store or a path is accepted, which lets HandleSessions use this for cleanup after an early
// failure.
void Archiver::CloseSession(Session& s) {
  if (s.db) s.db->Close();
  std::error_code ec;
  if (!s.db_path.empty())
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(s.db_path + suffix, ec);
  for (const auto& u : s.uploads) fs::remove(u, ec);
}

// Takes sessions_mu_ itself, so callers must not hold it. A session idle for exactly kSessionIdle
// is kept; it goes once that time is exceeded.
void Archiver::SweepSessions(std::chrono::system_clock::time_point now) {
  MutexLock lock(sessions_mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last_used > kSessionIdle) {
      CloseSession(it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// Sweeps first, so an id that has been idle too long gives null like an unknown one instead of
// being revived by this lookup. A hit moves last_used forward and so postpones the expiry.
std::shared_ptr<db::Store> Archiver::SessionStore(const std::string& id) {
  const auto now = std::chrono::system_clock::now();
  SweepSessions(now);
  MutexLock lock(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second.last_used = now;
  return it->second.db;
}

void Archiver::HandleSessionByID(http::ResponseWriter& w, http::Request& r,
                                 const std::string& raw_id) {
  const std::string id = text::TrimSpace(raw_id);
  // The session is moved out of the map under the lock and closed after the lock is released, so
  // deleting its files does not hold up other sessions. Of two requests for the same id, the
  // second finds nothing and gets 404.
  std::optional<Session> gone;
  {
    MutexLock lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      gone = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (!gone) return httpx::WriteError(w, 404, "archive session not found");
  CloseSession(*gone);
  httpx::WriteJSON(w, 200, json::Json{{"ok", true}});
}

void Archiver::HandleSessions(http::ResponseWriter& w, http::Request& r) {
  // Parameters are cut off before the comparison: "Multipart/Form-Data; boundary=x" becomes
  // "multipart/form-data". Any other type, or none, goes to the JSON branch.
  std::string media = text::ToLower(text::TrimSpace(r.headers.Get("Content-Type")));
  if (auto semi = media.find(';'); semi != std::string::npos)
    media = text::TrimSpace(media.substr(0, semi));
  std::vector<std::string> names;
  std::string password, request_ref;
  // Uploaded files belong to the session once it is registered; until then every way out deletes
  // them.
  Session s;
  // Declared after s, so it is destroyed first and still sees a whole session on each early
  // return. Registering the session sets its pointer to null, which turns the cleanup off.
  struct Discard {
    Session* s;
    ~Discard() {
      if (s) CloseSession(*s);
    }
  } discard{&s};
  if (media == "multipart/form-data") {
    auto mr = http::NewMultipartReader(
        r, {.max_part_bytes = kMaxUploadBytes, .max_total_bytes = kMaxUploadBytes});
    if (!mr.ok())
      return httpx::WriteError(w, 400, "invalid multipart request: " + mr.status().message());
    bool seen_password = false, seen_ref = false, seen_files = false;
    while (true) {
      auto more = mr->NextPart();
      if (!more.ok())
        return httpx::WriteError(w, 400, "invalid multipart request: " + more.status().message());
      if (!*more) break;
      const std::string field = mr->part().FormName();
      if (field == "file") {
        std::string name = text::TrimSpace(mr->part().FileName());
        // The client's name becomes the tail of the stored path, so an empty or dot name is
        // replaced by a fixed one. The random part in front keeps two uploads of the same name
        // apart.
        if (name.empty() || name == "." || name == "..") name = "upload.jsonl.gz";
        auto token = securitystore::RandomBytes(8);
        if (!token.ok())
          return httpx::WriteError(w, 500, "random source failed: " + token.status().message());
        std::error_code ec;
        fs::create_directories(SessionsDir(), ec);
        if (ec) return httpx::WriteError(w, 400, ec.message());
        fs::permissions(SessionsDir(), fs::perms::owner_all, fs::perm_options::replace, ec);
        const std::string path =
            SessionsDir() + "/upload-" + securitystore::HexLower(*token) + "-" + name;
        // O_EXCL makes the open fail if the path already exists, so an upload does not overwrite
        // another file. Mode 0600 limits the file to its owner.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
          return httpx::WriteError(w, 400, "upload " + Quoted(name) + ": " + std::strerror(errno));
        // Recorded before the first byte is written, so a half-written upload is also deleted when
        // the request fails.
        s.uploads.push_back(path);
        char buf[64 * 1024];
        Status st = Status::Ok();
        while (st.ok()) {
          auto n = mr->Read(buf, sizeof buf);
          if (!n.ok()) {
            st = n.status();
            break;
          }
          if (*n == 0) break;
          // write may accept fewer bytes than asked, so the rest is retried from the new offset.
          // An error leaves this inner loop, and the outer loop then stops on st.
          for (size_t off = 0; off < *n;) {
            const ssize_t wr = ::write(fd, buf + off, *n - off);
            if (wr < 0) {
              st = ErrnoError("write", errno);
              break;
            }
            off += static_cast<size_t>(wr);
          }
        }
        ::close(fd);
        if (!st.ok()) {
          // An upload over the size limit answers 413; other read or write failures answer 400.
          // The descriptor is already closed here on both paths.
          const int code = st.code() == StatusCode::kResourceExhausted ? 413 : 400;
          return httpx::WriteError(w, code, "upload " + Quoted(name) + ": " + st.message());
        }
        continue;
      }
      auto value = mr->ReadAll();
      if (!value.ok())
        return httpx::WriteError(w, 400, "invalid multipart request: " + value.status().message());
      // For password, passwordSecretRef and files the first part of each name counts and repeats
      // are ignored. Parts with other names are read and dropped.
      if (field == "password" && !seen_password) {
        password = *value;
        seen_password = true;
      } else if (field == "passwordSecretRef" && !seen_ref) {
        request_ref = *value;
        seen_ref = true;
      } else if (field == "files" && !seen_files) {
        seen_files = true;
        size_t pos = 0;
        // The bound is inclusive so that the piece after the last comma is handled by the same
        // code. For "a,b" the pieces start at 0 and 2, and pos then becomes 4, past the size of 3.
        // Blank pieces are dropped, so an empty value adds no name.
        while (pos <= value->size()) {
          size_t comma = value->find(',', pos);
          if (comma == std::string::npos) comma = value->size();
          const std::string n = text::TrimSpace(value->substr(pos, comma - pos));
          if (!n.empty()) names.push_back(n);
          pos = comma + 1;
        }
      }
    }
  } else {
    json::Json body;
    if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
    if (!body.is_object()) return httpx::WriteError(w, 400, "request body must be a JSON object");
    if (auto it = body.find("files"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) return httpx::WriteError(w, 400, "files must be a list of names");
      for (const auto& n : *it) {
        if (!n.is_string()) return httpx::WriteError(w, 400, "files must be a list of names");
        names.push_back(n.get<std::string>());
      }
    }
    // An absent or null field leaves its string empty, the same state as a multipart request
    // without that part.
    for (auto [key, out] :
         {std::pair{"password", &password}, std::pair{"passwordSecretRef", &request_ref}}) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) continue;
      if (!it->is_string())
        return httpx::WriteError(w, 400, std::string(key) + " must be a string");
      *out = it->get<std::string>();
    }
  }
  auto view = settings_.Load(std::chrono::system_clock::now());
  if (!view.ok()) return httpx::WriteServerError(w, view.status());
  std::vector<std::pair<std::string, std::string>> files;  // display name, path
  for (const auto& raw : names) {
    const std::string name = text::TrimSpace(raw);
    // The name is joined to the archive directory below, so a slash or a dot name is refused and
    // the name can only denote an entry directly in that directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return httpx::WriteError(w, 400, "invalid archive file name " + Quoted(name));
    const std::string path = view->archive_dir + "/" + name;
    struct stat info {};
    // A directory or other non-regular entry gets the same 404 as a missing file.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      return httpx::WriteError(w, 404, "archive file " + Quoted(name) + " not found");
    files.emplace_back(name, path);
  }
  // Uploads are shown under their stored name, with the "upload-" prefix and random part, because
  // the name is taken from the path.
  for (const auto& u : s.uploads) files.emplace_back(fs::path(u).filename().string(), u);
  if (files.empty()) return httpx::WriteError(w, 400, "no archive files given");

  // The password: the manifests say whether one is needed and which secret they were written with.
  bool encrypted = false;
  std::set<std::string> refs;
  for (const auto& [name, path] : files) {
    auto m = journalarchive::ReadManifest(path);
    if (!m.ok())
      return httpx::WriteError(
          w, 400, "не удалось прочитать манифест " + name + ": " + m.status().message());
    if (m->encryption) {
      encrypted = true;
      const std::string ref = text::TrimSpace(m->encryption->password_secret_ref);
      // A file can be encrypted without naming a secret. It then sets encrypted but adds nothing
      // to refs, so the two are tracked separately.
      if (!ref.empty()) refs.insert(ref);
    }
  }
  // One password is used to read all the files, so two different secrets cannot both be served by
  // looking one up. A password typed by the user lifts this refusal, and the same value is then
  // tried on each file.
  if (refs.size() > 1 && text::TrimSpace(password).empty())
    return httpx::WriteError(
        w, 400,
        "выбранные файлы зашифрованы разными секретами — укажите пароль вручную или выберите один "
        "набор файлов");
  secretpassword::ConsumeInput in{password, text::TrimSpace(request_ref),
                                  refs.empty() ? "" : *refs.begin(), encrypted};
  auto chosen = secretpassword::ResolveConsume(secrets_, kPasswordUsage, in);
  if (!chosen.ok()) return httpx::WriteBadRequest(w, chosen.status());

  // One load at a time: a load holds every line of its files in memory.
  SweepSessions(std::chrono::system_clock::now());
  {
    MutexLock lock(sessions_mu_);
    // Checking and setting loading_ under one lock lets a single request through; a second one
    // gets 409 at once instead of waiting.
    if (loading_) return httpx::WriteError(w, 409, "an archive load is already running");
    if (sessions_.size() >= kMaxSessions)
      return httpx::WriteError(
          w, 409,
          "открыто максимум сессий просмотра архива (" + std::to_string(kMaxSessions) + ")");
    loading_ = true;
  }
  // Clears loading_ on each way out of the handler. Its destructor takes sessions_mu_, so no
  // return may leave it running while that lock is still held; the locks in this handler sit in
  // inner blocks for that reason.
  struct LoadDone {
    Archiver* a;
    ~LoadDone() {
      MutexLock lock(a->sessions_mu_);
      a->loading_ = false;
    }
  } load_done{this};

  std::vector<LoadedFile> loaded;
  for (const auto& [name, path] : files) {
    auto c = journalarchive::ReadFile(path, *chosen);
    if (!c.ok()) return httpx::WriteError(w, 400, "файл " + name + ": " + c.status().message());
    loaded.push_back({name, std::move(c).value()});
  }
  // Verify compares neighbours, and the reply takes its range from the first and last file, so
  // both depend on this order. Files with equal segment ids keep the order of the request, named
  // files before uploads.
  std::stable_sort(loaded.begin(), loaded.end(), [](const LoadedFile& a, const LoadedFile& b) {
    return a.contents.manifest.segment_id < b.contents.manifest.segment_id;
  });
  std::optional<std::vector<journalintegrity::Anchor>> anchors;
  if (hw_db_) {
    auto list = journalintegrity::SQLiteAnchors(hw_db_, journal_.serial()).Anchors(r.cancel);
    if (!list.ok()) return httpx::WriteServerError(w, list.status());
    anchors = std::move(list).value();
  }
  // Without a hardware store there are no anchors to compare with, and the null pointer makes
  // Verify leave that check out. The list stays open, since the copy into the store below can add
  // findings to it.
  std::vector<std::string> violations =
      Verify(loaded, journal_.serial(), anchors ? &*anchors : nullptr);
  json::Json compromised = json::Json::array();
  for (const auto& f : loaded) {
    const auto& c = f.contents.manifest.compromised;
    if (!c) continue;
    json::Json o = json::Json::object();
    o["file"] = f.name;
    o["segmentId"] = f.contents.manifest.segment_id;
    if (c->first_event_id > 0) o["firstBadEventId"] = c->first_event_id;
    if (c->bad_rows > 0) o["badRows"] = c->bad_rows;
    if (!c->detail.empty()) o["detail"] = c->detail;
    if (!c->marked_at.empty()) o["markedAt"] = c->marked_at;
    compromised.push_back(std::move(o));
  }

  // A session id nobody can guess: without a working random source there is no session.
  auto token = securitystore::RandomBytes(16);
  if (!token.ok())
    return httpx::WriteError(w, 500, "random source failed: " + token.status().message());
  s.id = securitystore::HexLower(*token);
  std::error_code ec;
  fs::create_directories(SessionsDir(), ec);
  fs::permissions(SessionsDir(), fs::perms::owner_all, fs::perm_options::replace, ec);
  s.db_path = SessionsDir() + "/session-" + s.id + ".sqlite";
  auto store = db::Store::Open(s.db_path);
  if (!store.ok()) return httpx::WriteBadRequest(w, store.status());
  s.db = *store;
  int64_t count = 0;
  Status st = db::ApplyPending(*s.db, migrations_dir_);
  if (st.ok()) {
    st = s.db->WithTx([&](db::Tx& tx) -> Status {
      ACS_RETURN_IF_ERROR(tx.Exec("PRAGMA defer_foreign_keys = ON"));
      for (const auto& f : loaded) {
        for (size_t k = 0; k < f.contents.lines.size(); ++k) {
          const auto& line = f.contents.lines[k];
          auto row = journalintegrity::ParseImage(line.image);
          if (!row.ok()) {
            // A line that cannot be parsed becomes a finding and is left out of the store and the
            // count, and the load goes on. With 10 lines of which one is unreadable, count is 9
            // and integrity.ok is false. A failed insert, in contrast, ends the whole load with an
            // error.
            violations.push_back("файл " + f.name + ": строка " + std::to_string(k + 1) +
                                 ": образ не разбирается");
            continue;
          }
          const journalintegrity::Row& e = *row;
          for (const auto& ref : e.refs)
            ACS_RETURN_IF_ERROR(
                tx.Exec("INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id, label) "
                        "VALUES (?,?,?,?,?)",
                        {e.event_id, ref.role, ref.type, ref.id, ref.label}));
          // The hash and hash version stored with the row come from the archive, not from a new
          // calculation.
          Status ins =
              StoreEventRow(tx, e, line.row_hash, int64_t(f.contents.manifest.hash_v)).status();
          if (!ins.ok())
            return InvalidArgumentError("файл " + f.name + ": событие " +
                                        std::to_string(e.event_id) + ": " + ins.message());
          for (const auto& m : line.marks)
            ACS_RETURN_IF_ERROR(
                tx.Exec("INSERT INTO journal_event_marks (event_id, tag, created_by, created_at) "
                        "VALUES (?, ?, ?, ?)",
                        {e.event_id, m.tag, m.created_by, m.created_at}));
          ++count;
        }
      }
      return Status::Ok();
    });
  }
  if (!st.ok()) return httpx::WriteBadRequest(w, st);
  s.last_used = std::chrono::system_clock::now();
  // The file list was checked to be non-empty and each file was loaded or the request ended, so
  // front and back exist.
  const auto& first = loaded.front().contents.manifest;
  const auto& last = loaded.back().contents.manifest;
  json::Json o = json::Json::object();
  o["sessionId"] = s.id;
  json::Json names_json = json::Json::array();
  bool any_encrypted = false;
  for (const auto& f : loaded) {
    names_json.push_back(f.name);
    any_encrypted = any_encrypted || f.contents.manifest.encryption.has_value();
  }
  o["files"] = std::move(names_json);
  o["encrypted"] = any_encrypted;
  o["controllerSerial"] = first.controller_serial;
  // The range comes from the manifests and spans any gap, while count holds the rows actually
  // stored. Segments with events 1 to 10 and 21 to 30 give a range of 1 to 30 and a count of 20.
  o["fromEventId"] = first.from_event_id;
  o["toEventId"] = last.to_event_id;
  o["fromTsMs"] = first.from_ts_ms;
  o["toTsMs"] = last.to_ts_ms;
  o["count"] = count;
  o["integrity"] = json::Json{{"ok", violations.empty() && compromised.empty()},
                              {"violations", violations},
                              {"compromised", compromised}};
  // This is the expiry if the session is not used again; each lookup through SessionStore moves it
  // later.
  o["expiresAt"] = text::FormatRFC3339(s.last_used + kSessionIdle);
  {
    MutexLock lock(sessions_mu_);
    // The lock was released during the load, so the limit is checked again before the session is
    // added. On this return the cleanup is still active and removes the new store and the uploads.
    if (sessions_.size() >= kMaxSessions)
      return httpx::WriteError(
          w, 409,
          "открыто максимум сессий просмотра архива (" + std::to_string(kMaxSessions) + ")");
    // From here the map owns the files. The cleanup must be turned off, or leaving the handler
    // would run CloseSession on the moved-from session.
    discard.s = nullptr;
    sessions_.emplace(s.id, std::move(s));
  }
  httpx::WriteJSON(w, 200, o);
}

}  // namespace acs::journalapi::archive
