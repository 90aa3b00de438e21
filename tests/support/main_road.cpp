#include "tests/support/main_road.h"

#include <unistd.h>

#include "common/httpclient/httpclient.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/permapi/store.h"
#include "tests/support/server_process.h"

namespace acs::testing {

namespace {

using json::Json;
using namespace std::chrono_literals;

Json Parse(const std::string& body) {
  auto j = json::ParseFirst(body);
  return j.ok() ? *j : Json();
}

Status Expect(const HttpAnswer& a, int status, const std::string& what) {
  if (a.status == status) return Status::Ok();
  return InternalError(what + ": status " + std::to_string(a.status) + ": " + a.text);
}

Result<httpclient::ClientResponse> Call(const std::string& base, const std::string& method, const std::string& path,
                                        const std::string& body, const std::string& session) {
  httpclient::ClientOptions o;
  o.timeout = 10s;
  httpclient::ClientRequest req;
  req.method = method;
  req.url = base + path;
  req.body = body;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (!session.empty()) req.headers.emplace_back("Cookie", "vlx_operator_session=" + session);
  return httpclient::Client(o).Do(req);
}

std::string SessionOf(const httpclient::ClientResponse& r) {
  const std::string cookie = r.Header("Set-Cookie");
  const std::string prefix = "vlx_operator_session=";
  size_t at = cookie.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  return cookie.substr(at, cookie.find(';', at) - at);
}

}  // namespace

Result<std::unique_ptr<MainRoad>> MainRoad::Start(MainRoadOptions options) {
  std::unique_ptr<MainRoad> m(new MainRoad());
  m->options_ = std::move(options);
  ACS_ASSIGN_OR_RETURN(m->sim_, SimProcess::Start(m->options_.sim_args));

  SupervisorOptions o = m->options_.supervisor;
  o.programs = {};
  o.real_programs = {"svc_behavior", "svc_osdp"};
  // Configuration changes reach the services as data changes; their own polls stay out of the way.
  o.extra_yaml += "SVC_BEHAVIOR:\n  instance: \"1\"\n  reloadPollSec: 3600\nSVC_OSDP:\n  reloadPollSec: 3600\n";
  ACS_ASSIGN_OR_RETURN(m->ctrl_, SupervisorProcess::Create(o));
  ACS_RETURN_IF_ERROR(m->ctrl_->Start());
  if (!WaitUntil([&] { return m->ctrl_->Healthy(); }, 60s)) return InternalError("no healthy back end");
  auto id = m->ctrl_->Back("GET", "/api/hw/api/v1/runtime/identity");
  if (!id.ok() || id->status != 200) return InternalError("no runtime identity");
  m->serial_ = Parse(id->body).value("controllerSerial", "");
  if (m->serial_.empty()) return InternalError("no controller serial");
  ACS_RETURN_IF_ERROR(
      m->inbox_.Start("tcp://" + m->ctrl_->mqtt_address(), "main-road-observer-" + std::to_string(::getpid())));
  ACS_RETURN_IF_ERROR(m->SignIn());
  return m;
}

MainRoad::~MainRoad() = default;

HttpAnswer MainRoad::Op(const std::string& method, const std::string& path, const Json& body) const {
  auto r = Call(ctrl_->base_url(), method, path, body.is_null() ? "" : json::Write(body), session_);
  if (!r.ok()) return {0, Json(), r.status().message()};
  return {r->status, Parse(r->body), r->body};
}

HttpAnswer MainRoad::Hw(const std::string& method, const std::string& path, const Json& body) const {
  return Op(method, "/api/hw/api/v1" + path, body);
}

// The first password lets the operator do nothing but change it.
Status MainRoad::SignIn() {
  auto first = Call(ctrl_->base_url(), "POST", "/api/auth/api/v1/login", R"({"login":"admin","password":"908172"})", "");
  if (!first.ok()) return first.status();
  if (first->status != 200) return InternalError("first sign-in: " + first->body);
  session_ = SessionOf(*first);
  if (Op("GET", "/api/hw/api/v1/lines").status != 403) return InternalError("the first password is not held at the gate");
  ACS_RETURN_IF_ERROR(Expect(Op("POST", "/api/auth/api/v1/me/password",
                                Json{{"currentPassword", "908172"}, {"newPassword", kOperatorPassword}}),
                             200, "password change"));
  auto again = Call(ctrl_->base_url(), "POST", "/api/auth/api/v1/login",
                    json::Write(Json{{"login", "admin"}, {"password", kOperatorPassword}}), "");
  if (!again.ok()) return again.status();
  if (again->status != 200) return InternalError("sign-in with the new password: " + again->body);
  session_ = SessionOf(*again);
  return Expect(Op("GET", "/api/hw/api/v1/lines"), 200, "lines after the password change");
}

Status MainRoad::Configure() {
  Json line = {{"lineNo", kLine}, {"enabled", true}, {"mode", "normal"}};
  if (options_.tcp) {
    line["lineType"] = "TCP";
    line["port"] = "tcp://127.0.0.1:" + sim_->Endpoint();
  } else {
    line["lineType"] = "USB";
    line["port"] = sim_->Endpoint();
    line["baudrate"] = 9600;
  }
  ACS_RETURN_IF_ERROR(Expect(Hw("POST", "/lines", line), 201, "line"));
  auto device = [&](int64_t id, int addr, const Json& props) {
    return Expect(Hw("POST", "/devices", Json{{"deviceId", id}, {"lineNo", kLine}, {"osdpAddr", addr}, {"enabled", true},
                                             {"state", "configured"}, {"props", props}}),
                  201, "device " + std::to_string(id));
  };
  ACS_RETURN_IF_ERROR(device(kReader, options_.reader_addr, options_.reader_props));
  ACS_RETURN_IF_ERROR(device(kIO, options_.io_addr, Json{{"secureChannel", {{"mode", "plaintext"}}}}));
  auto slot = [&](int64_t id, const std::string& type, int64_t no) {
    return Expect(Hw("POST", "/devices/" + std::to_string(id) + "/components",
                     Json{{"componentType", type}, {"componentDevNo", no}}),
                  201, "component " + type);
  };
  ACS_RETURN_IF_ERROR(slot(kReader, "reader", 0));
  ACS_RETURN_IF_ERROR(slot(kIO, "relay", 0));
  ACS_RETURN_IF_ERROR(slot(kIO, "contact", 0));
  ACS_RETURN_IF_ERROR(slot(kIO, "contact", 1));

  // The contact reads closed while its input is off.
  HttpAnswer door = Hw("POST", "/access-objects",
                       Json{{"type", "door"},
                            {"name", "Главный вход"},
                            {"props",
                             {{"localUnlockTimeSec", options_.unlock_sec},
                              {"doorHeldMaxSec", options_.held_max_sec},
                              {"invertDoorClosed", true}}}});
  ACS_RETURN_IF_ERROR(Expect(door, 201, "door"));
  door_ = door.body.value("accessObjectId", int64_t(0));

  ACS_RETURN_IF_ERROR(Enroll());

  // Reader to the reader, lock to output 0, exit button to input 0, door contact to input 1. The
  // bindings come last: their data change makes the services load everything at once.
  HttpAnswer comps = Hw("GET", "/access-objects/" + std::to_string(door_) + "/components");
  ACS_RETURN_IF_ERROR(Expect(comps, 200, "door components"));
  for (const Json& c : comps.body) {
    const std::string role = c.contains("props") && c["props"].is_object() ? c["props"].value("role", "") : "";
    int64_t device = kIO, no = 0;
    if (role == "read") {
      device = kReader;
    } else if (role == "doorClosed") {
      no = 1;
    } else if (role != "lock" && role != "exitButton") {
      continue;
    }
    ACS_RETURN_IF_ERROR(Expect(Hw("POST", "/bindings", Json{{"deviceId", device},
                                                            {"componentType", c["componentType"]},
                                                            {"componentDevNo", no},
                                                            {"accessObjectId", door_},
                                                            {"componentAccObjNo", c["componentAccObjNo"]}}),
                               201, "binding " + role));
  }
  return Status::Ok();
}

// The person and the card through the operator's permissions API; the pass and its links, whose
// routes are not served yet, written to the permissions store beside the running back end.
Status MainRoad::Enroll() {
  HttpAnswer person = Op("POST", "/api/perm/api/v1/persons", Json{{"displayName", "Иванова Мария"}});
  ACS_RETURN_IF_ERROR(Expect(person, 201, "person"));
  person_ = person.body.value("personId", int64_t(0));
  HttpAnswer card = Op("POST", "/api/perm/api/v1/identifiers",
                       Json{{"personId", person_}, {"type", "card"}, {"code", kCard}});
  ACS_RETURN_IF_ERROR(Expect(card, 201, "card"));
  card_ = card.body.value("identifierId", int64_t(0));
  ACS_ASSIGN_OR_RETURN(auto st, db::Store::Open(ctrl_->dir() + "/data/db/permissions.sqlite"));
  ACS_ASSIGN_OR_RETURN(auto hw, db::Store::Open(ctrl_->dir() + "/data/db/config.sqlite"));
  permapi::PassCreate in;
  in.person_id = person_;
  in.ignore_time = true;
  ACS_ASSIGN_OR_RETURN(pass_, permapi::CreatePass(*st, in));
  ACS_RETURN_IF_ERROR(permapi::ReplacePassIdentifierLinks(*st, pass_, {card_}));
  ACS_RETURN_IF_ERROR(permapi::ReplacePassAccessObjectLinks(permapi::Store{st, hw}, pass_, {{door_, {}}}, serial_));
  st->Close();
  hw->Close();
  return Status::Ok();
}

Result<int64_t> MainRoad::PermVersion() const {
  HttpAnswer r = Op("GET", "/api/perm/api/v1/behavior/perm-version");
  ACS_RETURN_IF_ERROR(Expect(r, 200, "permission version"));
  return r.body.value("version", int64_t(-1));
}

Status MainRoad::Ready(std::chrono::milliseconds limit) {
  ACS_ASSIGN_OR_RETURN(int64_t version, PermVersion());
  const std::string state = "FEMO/state/" + serial_ + "/behavior/1";
  auto loaded = inbox_.Wait(state, 1, [&](const Json& m) {
    const Json& d = m["payload"]["details"];
    return d.is_object() && d.value("accessObjects", 0) == 1 && d.value("permVersion", int64_t(0)) >= version;
  }, limit);
  if (loaded.empty()) return InternalError("the behaviour service did not load the door and the permissions");
  if (!WaitUntil([&] { return Polled(options_.reader_addr) && Polled(options_.io_addr); }, limit)) {
    return InternalError("the devices are not polled");
  }
  return Status::Ok();
}

bool MainRoad::Polled(int addr) {
  const std::string polls = sim_->StateField(addr, "polls");
  return !polls.empty() && polls != "0";
}

Status MainRoad::PresentCard(const std::string& code) {
  const std::string reply = sim_->Send("card " + std::to_string(options_.reader_addr) + " " + code + " " +
                                       std::to_string(code.size() * 4));
  return reply == "ok" ? Status::Ok() : InternalError("card: " + reply);
}

bool MainRoad::RelayOn() { return sim_->Outputs(options_.io_addr).substr(0, 1) == "1"; }

Status MainRoad::SetDoorOpen(bool open) {
  const std::string reply = sim_->Send("input " + std::to_string(options_.io_addr) + " 1 " + (open ? "1" : "0"));
  return reply == "ok" ? Status::Ok() : InternalError("input: " + reply);
}

}  // namespace acs::testing
