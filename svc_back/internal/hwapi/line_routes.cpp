// Routes of the lines (list, create, read, update, delete, actions) and of the host's serial ports.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "common/lineport/lineport.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/line_types.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace {

// %g keeps six significant digits and drops trailing zeros: 1500 ms becomes "1.5s" and 750.25 ms
// becomes "750.25ms".
std::string FormatDuration(std::chrono::steady_clock::duration d) {
  double ms = std::chrono::duration<double, std::milli>(d).count();
  char buf[64];
  if (ms >= 1000) {
    snprintf(buf, sizeof buf, "%gs", ms / 1000);
  } else {
    snprintf(buf, sizeof buf, "%gms", ms);
  }
  return buf;
}

// Part of the journal's texts, which are in Russian; LineEvent appends it to its summary.
std::string LineAuditLabel(int64_t line_no) { return "линия " + std::to_string(line_no); }

journalapi::Ref LineRef(int64_t line_no) {
  return journalapi::Ref{"line", "line", std::to_string(line_no), LineAuditLabel(line_no)};
}

// Members missing from the body leave the defaults of LineDTO in place. What a line must have is
// not checked here but left to the steps after decoding.
Result<LineDTO> DecodeLine(const Json& body) {
  LineDTO l;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("controllerSerial", &l.controller_serial);
  rd.Int("lineNo", &l.line_no);
  rd.Str("port", &l.port);
  rd.Str("lineType", &l.line_type);
  rd.Str("lineAdapter", &l.line_adapter);
  rd.Str("lineAdapterSerial", &l.line_adapter_serial);
  rd.Str("lineAdapterMac", &l.line_adapter_mac);
  rd.Str("lineAdapterModel", &l.line_adapter_model);
  rd.Bool("supportsBaudrate", &l.supports_baudrate);
  rd.Int("baudrate", &l.baudrate);
  rd.Bool("enabled", &l.enabled);
  rd.Str("mode", &l.mode);
  rd.Int("readTimeoutMs", &l.read_timeout_ms);
  std::optional<Json> props;
  Status props_st = OptObjectMember(rd, "props", &props);
  ACS_RETURN_IF_ERROR(rd.Finish());
  // The error of props comes after the reader's own, so a body with both faults reports the
  // reader's.
  ACS_RETURN_IF_ERROR(props_st);
  if (props) l.props = std::move(*props);
  return l;
}

// Each member is optional, so that one left out differs from one set to zero or an empty string.
// The controller's serial and the line number are not read, as the path gives them; an update
// therefore cannot renumber a line.
Result<LineUpdateDTO> DecodeLineUpdate(const Json& body) {
  LineUpdateDTO u;
  json::ObjectReader rd(body, json::kStrict);
  rd.OptStr("port", &u.port);
  rd.OptStr("lineType", &u.line_type);
  rd.OptStr("lineAdapter", &u.line_adapter);
  rd.OptStr("lineAdapterSerial", &u.line_adapter_serial);
  rd.OptStr("lineAdapterMac", &u.line_adapter_mac);
  rd.OptStr("lineAdapterModel", &u.line_adapter_model);
  rd.OptStr("mode", &u.mode);
  rd.OptInt("baudrate", &u.baudrate);
  rd.OptInt("readTimeoutMs", &u.read_timeout_ms);
  rd.OptBool("enabled", &u.enabled);
  Status props_st = OptObjectMember(rd, "props", &u.props);
  ACS_RETURN_IF_ERROR(rd.Finish());
  ACS_RETURN_IF_ERROR(props_st);
  return u;
}

Json LineNoList(std::initializer_list<int64_t> nos) {
  Json out = Json::array();
  for (int64_t n : nos) out.push_back(n);
  return out;
}

// Runs a store read and logs it, through `log_slow(result, duration text)`, when it took more
// than half a second.
template <typename Read, typename LogSlow>
auto TimedRead(Read read, LogSlow log_slow) {
  // The steady clock does not jump when the system time is set, so such a change cannot make a
  // read look slow.
  auto start = std::chrono::steady_clock::now();
  auto result = read();
  auto dur = std::chrono::steady_clock::now() - start;
  // The result is handed over as well, so that a slow read that failed is logged with its error.
  // Exactly 500 ms is not yet slow.
  if (dur > std::chrono::milliseconds(500)) log_slow(result, FormatDuration(dur));
  return result;
}

// Lets a slow read that succeeded be logged as err=<nil>.
const char* ErrText(const Status& st) { return st.ok() ? "<nil>" : st.message().c_str(); }

// The journal entry of a line change; the record members are filled by the caller.
journalapi::EventInput LineEvent(const char* type_code, const char* summary, int64_t label_no,
                                 int64_t ref_no) {
  // The label and the reference take separate numbers because an update may have no record to
  // label from, while the reference still needs the number in the path.
  journalapi::EventInput ev;
  ev.type_code = type_code;
  ev.summary = std::string(summary) + LineAuditLabel(label_no);
  ev.refs.push_back(LineRef(ref_no));
  return ev;
}

// The record as stored, or `fallback` when the read failed or found nothing.
Json StoredOr(const Result<std::optional<LineDTO>>& line, Json fallback) {
  return line.ok() && *line ? (*line)->ToJson() : std::move(fallback);
}

// Both lists are in each message; the side without a change is an empty array.
void PublishLineList(Server& s, Json added, Json removed) {
  s.PublishDataChange("line_list_change", Json::object({{"addedLineNos", std::move(added)},
                                                        {"removedLineNos", std::move(removed)}}));
}

void PublishLineItem(Server& s, int64_t line_no, Json rec) {
  s.PublishDataChange("line_item_change",
                      Json::object({{"line", std::move(rec)}, {"lineNo", line_no}}));
}

}  // namespace

// The serial is resolved inside the read, but the kept answer's key is made from the request as
// sent. The list without a query and the list with the own serial in it are thus kept separately,
// though they hold the same lines. A kept answer skips the timing too, since the read is not run.
void Server::HandleLineList(http::ResponseWriter& w, http::Request& r) {
  AnswerRead(w, r, [&]() -> ReadAnswer {
    std::string serial = r.Query("controllerSerial");
    if (serial.empty()) serial = controller_serial_;
    auto lines = TimedRead([&] { return ListLines(*db_, serial); },
                           [&](const auto& res, const std::string& dur) {
                             Logf("hwapi: slow ListLines controller=%s dur=%s err=%s",
                                  serial.c_str(), dur.c_str(), ErrText(res.status()));
                           });
    if (!lines.ok()) return ReadError(500, lines.status().message());
    return {200, ListOrNull(*lines)};
  });
}

// Stores the line, reads it back, writes the journal entry, tells the listeners, and answers last.
void Server::HandleLineCreate(http::ResponseWriter& w, http::Request& r) {
  auto line = DecodeBodyAs(r, DecodeLine);
  if (!line.ok()) return WriteBadRequest(w, line.status());
  if (text::TrimSpace(line->controller_serial).empty())
    line->controller_serial = controller_serial_;
  // Looked up before the insert so that an unknown controller gets a 400 that names its serial.
  auto ctrl = GetController(*db_, line->controller_serial);
  if (!ctrl.ok()) return WriteServerError(w, ctrl.status());
  if (!*ctrl) return WriteError(w, 400, "unknown controllerSerial: " + line->controller_serial);
  Status st = CreateLine(*db_, *line);
  // Duplicates are left to the store's unique constraint instead of a read beforehand. Of two
  // requests creating the same line at once, one is stored and the other gets the 409.
  if (db::IsUniqueViolation(st)) {
    return WriteError(w, 409, "line " + std::to_string(line->line_no) + " already exists");
  }
  if (!st.ok()) return WriteError(w, IsLineRequestError(st) ? 400 : 500, st.message());
  auto stored = GetLine(*db_, line->controller_serial, line->line_no);
  // The announced record is the stored one, so that readers see what was kept.
  Json rec = StoredOr(stored, line->ToJson());
  journalapi::EventInput ev =
      LineEvent("line.created", "Создана линия: ", line->line_no, line->line_no);
  // The fallback record, built from the request, is announced but not journaled as the stored
  // state.
  if (stored.ok() && *stored) ev.changes_after = rec;
  Status audited = AppendChangeAudit(&r, std::move(ev));
  PublishLineList(*this, LineNoList({line->line_no}), Json::array());
  PublishLineItem(*this, line->line_no, std::move(rec));
  // The line is already stored when the journal fails, so the listeners were told first and only
  // the answer reports the failure.
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 201, Json::object({{"status", "created"}}));
}

void Server::HandleLineRead(http::ResponseWriter& w, http::Request& r) {
  const std::string serial = r.PathValue("serial");
  const int64_t line_no = r.PathInt("lineNo");
  AnswerRead(w, r, [&]() -> ReadAnswer {
    auto line =
        TimedRead([&] { return GetLine(*db_, serial, line_no); },
                  [&](const auto& res, const std::string& dur) {
                    Logf("hwapi: slow GetLine controller=%s lineNo=%lld dur=%s ok=%s err=%s",
                         serial.c_str(), static_cast<long long>(line_no), dur.c_str(),
                         res.ok() && *res ? "true" : "false", ErrText(res.status()));
                  });
    if (!line.ok()) return ReadError(500, line.status().message());
    // AnswerRead does not keep this answer, so a missing line is looked up again on each request.
    if (!*line) return ReadError(404, "not found");
    return {200, (*line)->ToJson()};
  });
}

// Returns true when it has already written the refusal; the caller must then return without
// writing anything more.
bool Server::RefuseLineChange(http::ResponseWriter& w, const std::string& serial, int64_t line_no) {
  // The path's serial becomes part of a stored record and of topics: it must be a real serial.
  if (!ValidControllerSerial(serial)) {
    WriteError(w, 400, "invalid controllerSerial");
    return true;
  }
  // An edit restarts the OSDP service, which would end a scan or a baud repair of the line
  // without a word to the operator who runs it.
  if (std::string op = serial == controller_serial_ ? LineOperationOf(line_no) : ""; !op.empty()) {
    WriteError(w, 409,
               "line " + std::to_string(line_no) + " is busy with " + op +
                   "; wait until it ends or cancel it, then change the line");
    return true;
  }
  return false;
}

void Server::HandleLineUpdate(http::ResponseWriter& w, http::Request& r) {
  const std::string serial = r.PathValue("serial");
  const int64_t line_no = r.PathInt("lineNo");
  // Comes before the body is decoded, so a busy line answers 409 whatever was sent.
  if (RefuseLineChange(w, serial, line_no)) return;
  auto upd = DecodeBodyAs(r, DecodeLineUpdate);
  if (!upd.ok()) return WriteBadRequest(w, upd.status());
  // Has to be read before UpdateLine, or the journal would show the new values as the old ones.
  auto before = GetLine(*db_, serial, line_no);
  Status st = UpdateLine(*db_, serial, line_no, *upd);
  if (!st.ok()) return WriteError(w, IsLineRequestError(st) ? 400 : 500, st.message());
  auto after = GetLine(*db_, serial, line_no);
  journalapi::EventInput ev = LineEvent(
      "line.updated", "Изменена линия: ", after.ok() && *after ? (*after)->line_no : 0, line_no);
  // When a read gave no record, a default line stands in, so the entry has both a before and an
  // after.
  ev.changes_before = StoredOr(before, LineDTO{}.ToJson());
  ev.changes_after = StoredOr(after, LineDTO{}.ToJson());
  // The assignment above always sets changes_after, so it can be dereferenced. The copy is taken
  // now because ev is moved away on the next line.
  Json rec = *ev.changes_after;
  Status audited = AppendChangeAudit(&r, std::move(ev));
  // Only the item is announced, because an update does not change which lines exist.
  PublishLineItem(*this, line_no, std::move(rec));
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200, Json::object({{"status", "ok"}}));
}

void Server::HandleLineDelete(http::ResponseWriter& w, http::Request& r) {
  const std::string serial = r.PathValue("serial");
  const int64_t line_no = r.PathInt("lineNo");
  if (RefuseLineChange(w, serial, line_no)) return;
  // The journal entry needs the record, which cannot be read any more after the delete. Unlike in
  // an update, a failed read therefore ends the request before anything is changed.
  auto before = GetLine(*db_, serial, line_no);
  if (!before.ok()) return WriteServerError(w, before.status());
  if (!*before) return WriteError(w, 404, "not found");
  auto deleted = DeleteLine(*db_, serial, line_no);
  if (deleted.status().code() == StatusCode::kFailedPrecondition)
    return WriteError(w, 409, deleted.status().message());
  if (!deleted.ok()) return WriteServerError(w, deleted.status());
  // The line was there a moment ago, so zero rows mean that another request deleted it in between.
  // That request has its own journal entry, and none is added here.
  if (*deleted == 0) return WriteError(w, 404, "not found");
  journalapi::EventInput ev =
      LineEvent("line.deleted", "Удалена линия: ", (*before)->line_no, line_no);
  ev.changes_before = (*before)->ToJson();
  Status audited = AppendChangeAudit(&r, std::move(ev));
  // No item message follows, as there is no record left to send.
  PublishLineList(*this, Json::array(), LineNoList({line_no}));
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200, Json::object({{"status", "ok"}}));
}

void Server::HandlePorts(http::ResponseWriter& w, http::Request& r) {
  DIR* dir = opendir(dev_dir_.c_str());
  if (dir == nullptr) return WriteServerError(w, ErrnoError("open " + dev_dir_, errno));
  // Static, so that the pattern is compiled once and not on each request.
  static const std::regex kFamilies(
      "(ttyS|ttyHS|ttyUSB|ttyACM|ttyAMA|rfcomm|ttyO|ttymxc)[0-9]{1,3}");
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (!std::regex_search(name, kFamilies)) continue;
    std::string path = dev_dir_ + "/" + name;
    struct stat st {};
    // stat follows links: a link to a port is judged by its target, and a dangling link is skipped
    // because stat fails.
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Only ports a line may be given (the rule of line writes): not a link to a plain file or a
    // device that is no terminal.
    if (!lineport::CheckTerminalDevice(path).ok()) continue;
    if (name.starts_with("ttyS") || name.starts_with("ttyHS")) {
      // These two families must also open for reading and writing to be listed. O_NOCTTY keeps the
      // port from becoming the process's controlling terminal, and O_NONBLOCK keeps the open from
      // waiting for a carrier.
      int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) continue;
      close(fd);
    }
    names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order. The sort is by text, so ttyS10 comes before ttyS2.
  std::sort(names.begin(), names.end());
  Json out = Json::array();
  // The paths are given under /dev/ even when dev_dir_ points to another directory.
  for (const auto& n : names) out.push_back("/dev/" + n);
  WriteJSON(w, 200, out);
}

}  // namespace acs::hwapi
