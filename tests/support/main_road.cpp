/*
 * Drives a running installation from the outside, through the supervisor's HTTP address, an MQTT
 * observer and the simulator's command channel. JSON requests of the operator go through Op(),
 * which adds the session cookie and turns a transport failure into status 0, so that Expect() can
 * judge any answer by one number. SignIn() fills session_, which those requests need, and Start()
 * therefore ends with it. Configure() chains the steps that create the line, the devices, the door
 * and the pass; it stops at the first failure and leaves in place what was created before. Ids the
 * back end chooses are kept in members and go into later requests.
 */
#include "tests/support/main_road.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/httpclient/httpclient.h"
#include "tests/support/server_process.h"

namespace acs::testing {

namespace {

using json::Json;
using namespace std::chrono_literals;

// Text that does not parse yields a null Json rather than an error. HttpAnswer keeps the raw text
// beside it, so a failure message can still show what came back.
Json Parse(const std::string& body) {
  auto j = json::ParseFirst(body);
  return j.ok() ? *j : Json();
}

// A transport failure arrives here as status 0 with the client's message as its text, so it is
// reported in the same form as a wrong HTTP status.
Status Expect(const HttpAnswer& a, int status, const std::string& what) {
  if (a.status == status) return Status::Ok();
  return InternalError(what + ": status " + std::to_string(a.status) + ": " + a.text);
}

// An empty session sends no cookie, which is how both logins are made. An empty body sends no
// Content-Type either.
Result<httpclient::ClientResponse> Call(const std::string& base, const std::string& method,
                                        const std::string& path, const std::string& body,
                                        const std::string& session,
                                        std::chrono::milliseconds timeout = 10s) {
  httpclient::ClientOptions o;
  o.timeout = timeout;
  httpclient::ClientRequest req;
  req.method = method;
  req.url = base + path;
  req.body = body;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (!session.empty()) req.headers.emplace_back("Cookie", "vlx_operator_session=" + session);
  return httpclient::Client(o).Do(req);
}

// Cuts the session value out of the Set-Cookie header: "vlx_operator_session=abc; Path=/" gives
// "abc". Without that name the result is empty, and later requests go out without a cookie.
std::string SessionOf(const httpclient::ClientResponse& r) {
  const std::string cookie = r.Header("Set-Cookie");
  const std::string prefix = "vlx_operator_session=";
  size_t at = cookie.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  // When no ';' follows, find() gives npos, and npos - at is still at least as long as the rest of
  // the string, so substr() takes everything to the end.
  return cookie.substr(at, cookie.find(';', at) - at);
}

}  // namespace

// The order matters: the observer needs the broker's address and password from the supervisor, and
// the topics need the serial from the back end. A failure at any step returns its error and
// destroys the half-built object together with the processes it already owns.
Result<std::unique_ptr<MainRoad>> MainRoad::Start(MainRoadOptions options) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<MainRoad> m(new MainRoad());
  m->options_ = std::move(options);
  ACS_ASSIGN_OR_RETURN(m->sim_, SimProcess::Start(m->options_.sim_args));

  // A copy, so options() keeps reporting what the caller passed. A non-empty extra_yaml has to end
  // with a newline, because more YAML is appended directly after it.
  SupervisorOptions o = m->options_.supervisor;
  // Whatever the caller put into `programs` is dropped; the caller's real_programs stay and follow
  // the two inserted at the front.
  o.programs = {};
  o.real_programs.insert(o.real_programs.begin(), {"svc_behavior", "svc_osdp"});
  // Configuration changes reach the services as data changes; their own polls stay out of the way.
  o.extra_yaml +=
      "SVC_BEHAVIOR:\n  instance: \"1\"\n  reloadPollSec: 3600\nSVC_OSDP:\n  reloadPollSec: 3600\n";
  ACS_ASSIGN_OR_RETURN(m->ctrl_, SupervisorProcess::Create(o));
  ACS_RETURN_IF_ERROR(m->ctrl_->Start());
  if (!WaitUntil([&] { return m->ctrl_->Healthy(); }, 60s))
    return InternalError("no healthy back end");
  // Runs before SignIn(), so it goes through Back() and not through Op(), which would have no
  // session to send yet.
  auto id = m->ctrl_->Back("GET", "/api/hw/api/v1/runtime/identity");
  if (!id.ok() || id->status != 200) return InternalError("no runtime identity");
  m->serial_ = Parse(id->body).value("controllerSerial", "");
  // The serial is a segment of the MQTT topics built here. With an empty one Loaded() would wait
  // on "FEMO/state//behavior/1" until its limit ran out.
  if (m->serial_.empty()) return InternalError("no controller serial");
  // The observer starts before anything is configured, so that the messages Configure() causes can
  // reach the inbox that Loaded() and ScanDone() read.
  ACS_RETURN_IF_ERROR(m->inbox_.Start("tcp://" + m->ctrl_->mqtt_address(),
                                      "main-road-observer-" + std::to_string(::getpid()), "FEMO/#",
                                      SupervisorProcess::kObserver, m->ctrl_->observer_password()));
  ACS_RETURN_IF_ERROR(m->SignIn());
  return m;
}

// Members are destroyed in reverse order of declaration: the observer first, then the supervisor,
// and the simulator last, so the bus outlives the object that runs the services on it.
MainRoad::~MainRoad() = default;

// A null body means that no body is sent; a caller who wants an empty object on the wire has to
// pass Json::object(). Status 0 means that no HTTP answer came, and the text then holds the
// client's message.
HttpAnswer MainRoad::Op(const std::string& method, const std::string& path, const Json& body,
                        std::chrono::milliseconds timeout) const {
  auto r = Call(ctrl_->base_url(), method, path, body.is_null() ? "" : json::Write(body), session_,
                timeout);
  if (!r.ok()) return {0, Json(), r.status().message()};
  return {r->status, Parse(r->body), r->body};
}

HttpAnswer MainRoad::Hw(const std::string& method, const std::string& path, const Json& body,
                        std::chrono::milliseconds timeout) const {
  return Op(method, "/api/hw/api/v1" + path, body, timeout);
}

// Builds the request itself because Op() sends JSON only. The boundary is fixed, so `content` must
// not contain it, and `name` is put into a quoted header value as it is, so it must hold no quote
// or line break.
HttpAnswer MainRoad::UploadFirmware(const std::string& name, const std::string& content) const {
  const std::string b = "main-road-firmware-boundary";
  httpclient::ClientRequest req;
  req.method = "POST";
  req.url = ctrl_->base_url() + "/api/hw/api/v1/firmware";
  // Each delimiter is "--" plus the boundary, and the closing one has "--" after it too. The line
  // break before the closing delimiter belongs to the delimiter, so the part's data is exactly
  // `content`.
  req.body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b +
             "--\r\n";
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + b);
  req.headers.emplace_back("Cookie", "vlx_operator_session=" + session_);
  httpclient::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  auto r = httpclient::Client(o).Do(req);
  if (!r.ok()) return {0, Json(), r.status().message()};
  return {r->status, Parse(r->body), r->body};
}

// Reads the full device list and filters it here. A device without an address lands under -1, and
// of two devices with the same address the later one in the list replaces the earlier.
std::map<int64_t, Json> MainRoad::LineDevices(int64_t line_no) const {
  std::map<int64_t, Json> out;
  HttpAnswer a = Hw("GET", "/devices");
  if (a.status != 200 || !a.body.is_array()) return out;
  for (const Json& d : a.body) {
    if (d.value("lineNo", int64_t(0)) == line_no) out[d.value("osdpAddr", int64_t(-1))] = d;
  }
  return out;
}

// Looks at what the inbox holds at this moment and does not wait, so callers have to poll it. The
// payload is searched as text; the quotes in the search string keep a longer word that merely
// contains discover_done from matching.
bool MainRoad::ScanDone() {
  for (const auto& [topic, payload] : inbox_.All()) {
    if (topic.starts_with("FEMO/event/" + serial_ + "/osdp/") &&
        payload.find("\"discover_done\"") != std::string::npos)
      return true;
  }
  return false;
}

std::string MainRoad::Logs() const {
  std::string out;
  std::error_code ec;
  // The error_code forms of the constructor and of increment() do not throw. If a directory
  // disappears while the services still run, the walk ends and the text collected so far is
  // returned.
  for (auto it = std::filesystem::recursive_directory_iterator(ctrl_->dir(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".log") continue;
    std::ifstream f(it->path());
    std::string text((std::istreambuf_iterator<char>(f)), {});
    // Of a log of 10000 bytes the first 4000 are cut, so the kept part may begin in the middle of
    // a line.
    if (text.size() > 6000) text = text.substr(text.size() - 6000);
    out += "\n===== " + it->path().string() + "\n" + text;
  }
  return out;
}

// The first password lets the operator do nothing but change it.
Status MainRoad::SignIn() {
  // Sent without a session. The cookie of the answer becomes session_ and carries the next two
  // requests, the refused one and the password change.
  auto first = Call(ctrl_->base_url(), "POST", "/api/auth/api/v1/login",
                    R"({"login":"admin","password":"908172"})", "");
  if (!first.ok()) return first.status();
  if (first->status != 200) return InternalError("first sign-in: " + first->body);
  session_ = SessionOf(*first);
  // The same request has to give 403 here and 200 at the end of the function; the pair shows that
  // the password change is what lifted the refusal.
  if (Op("GET", "/api/hw/api/v1/lines").status != 403)
    return InternalError("the first password is not held at the gate");
  ACS_RETURN_IF_ERROR(
      Expect(Op("POST", "/api/auth/api/v1/me/password",
                Json{{"currentPassword", "908172"}, {"newPassword", kOperatorPassword}}),
             200, "password change"));
  // Signs in afresh, so nothing depends on whether the first session outlives the password change.
  auto again = Call(ctrl_->base_url(), "POST", "/api/auth/api/v1/login",
                    json::Write(Json{{"login", "admin"}, {"password", kOperatorPassword}}), "");
  if (!again.ok()) return again.status();
  if (again->status != 200) return InternalError("sign-in with the new password: " + again->body);
  session_ = SessionOf(*again);
  return Expect(Op("GET", "/api/hw/api/v1/lines"), 200, "lines after the password change");
}

// With "--tcp" in `args` the value after it is overwritten with the old port: on port 5001,
// {"--tcp", "0"} becomes {"--tcp", "5001"}. Without it the new simulator opens an endpoint of its
// own, and the line's configured port is not updated.
Status MainRoad::RestartSim(std::vector<std::string> args) {
  const std::string port = sim_->Endpoint();
  const bool tcp = std::find(args.begin(), args.end(), "--tcp") != args.end();
  if (tcp) {
    auto at = std::find(args.begin(), args.end(), "--tcp");
    if (at + 1 == args.end()) return InvalidArgumentError("--tcp needs a port");
    *(at + 1) = port;
  }
  // The old simulator goes first because both want the same port. If the next start fails, sim_
  // stays empty and sim() must not be called.
  sim_.reset();
  ACS_ASSIGN_OR_RETURN(sim_, SimProcess::Start(args));
  // On another port the new simulator would be out of reach, since the line stays configured with
  // the old address.
  if (tcp && sim_->Endpoint() != port)
    return InternalError("the simulator took port " + sim_->Endpoint() + ", not " + port);
  return Status();
}

// The same Endpoint() is read as a port number for TCP and as a device path otherwise, so `tcp`
// must agree with the arguments `sim` was started with.
Status MainRoad::AddLine(int64_t line_no, const SimProcess& sim, bool tcp) {
  Json line = {{"lineNo", line_no}, {"enabled", true}, {"mode", "normal"}};
  if (tcp) {
    line["lineType"] = "TCP";
    line["port"] = "tcp://127.0.0.1:" + sim.Endpoint();
  } else {
    line["lineType"] = "USB";
    line["port"] = sim.Endpoint();
    line["baudrate"] = 9600;
  }
  return Expect(Hw("POST", "/lines", line), 201, "line " + std::to_string(line_no));
}

// The device is created first because the slot requests carry its id in their path. A slot that
// fails ends the call and leaves the device and the earlier slots in place.
Status MainRoad::AddDevice(int64_t id, int64_t line_no, int addr, const Json& props,
                           const std::vector<std::pair<std::string, int64_t>>& slots) {
  ACS_RETURN_IF_ERROR(Expect(Hw("POST", "/devices",
                                Json{{"deviceId", id},
                                     {"lineNo", line_no},
                                     {"osdpAddr", addr},
                                     {"enabled", true},
                                     {"state", "configured"},
                                     {"props", props}}),
                             201, "device " + std::to_string(id)));
  for (const auto& [type, no] : slots) {
    ACS_RETURN_IF_ERROR(Expect(Hw("POST", "/devices/" + std::to_string(id) + "/components",
                                  Json{{"componentType", type}, {"componentDevNo", no}}),
                               201, "component " + type + " of device " + std::to_string(id)));
  }
  return Status::Ok();
}

// The type comes from the options, so all doors made through one MainRoad share it. The back end
// chooses the id; an answer without one gives 0.
Result<int64_t> MainRoad::AddDoor(const std::string& name, const Json& props) {
  HttpAnswer door = Hw("POST", "/access-objects",
                       Json{{"type", options_.door_type}, {"name", name}, {"props", props}});
  ACS_RETURN_IF_ERROR(Expect(door, 201, "door " + name));
  return door.body.value("accessObjectId", int64_t(0));
}

// Reader to the reader, lock to the relay output, exit button to input 0 and door contact to
// input 1 of the contacts device.
Status MainRoad::WireDoor(int64_t door, const DoorWiring& w) {
  // The component types and numbers are copied from this answer into the bindings, so the code
  // needs only the roles to decide which device belongs to which component.
  HttpAnswer comps = Hw("GET", "/access-objects/" + std::to_string(door) + "/components");
  ACS_RETURN_IF_ERROR(Expect(comps, 200, "door components"));
  for (const Json& c : comps.body) {
    // A component without props or role gets an empty role and is skipped below, just like one
    // with an unknown role.
    const std::string role =
        c.contains("props") && c["props"].is_object() ? c["props"].value("role", "") : "";
    int64_t device = 0, no = 0;
    if (role == "read") {
      device = w.reader_device;
    } else if (role == "lock") {
      device = w.relay_device;
      no = w.relay_no;
    } else if (role == "exitButton" || role == "doorClosed") {
      if (w.contacts_device <= 0) continue;
      device = w.contacts_device;
      no = role == "doorClosed" ? 1 : 0;
    } else {
      continue;
    }
    // Configure() passes {100, 101, 0, 101}: the reader is bound to device 100 number 0, the lock
    // to 101 number 0, the exit button to 101 number 0 and the door contact to 101 number 1. Lock
    // and button share a number and differ by componentType.
    ACS_RETURN_IF_ERROR(Expect(Hw("POST", "/bindings",
                                  Json{{"deviceId", device},
                                       {"componentType", c["componentType"]},
                                       {"componentDevNo", no},
                                       {"accessObjectId", door},
                                       {"componentAccObjNo", c["componentAccObjNo"]}}),
                               201, "binding " + role + " of door " + std::to_string(door)));
  }
  return Status::Ok();
}

// The ids of the line and the devices are constants, while the door's id comes from the back end,
// so door_ has to be set before the pass and the bindings can refer to it.
Status MainRoad::Configure() {
  ACS_RETURN_IF_ERROR(AddLine(kLine, *sim_, options_.tcp));
  ACS_RETURN_IF_ERROR(
      AddDevice(kReader, kLine, options_.reader_addr, options_.reader_props, {{"reader", 0}}));
  // The slots match what WireDoor() binds: relay 0 for the lock, contact 0 for the exit button and
  // contact 1 for the door contact.
  ACS_RETURN_IF_ERROR(AddDevice(kIO, kLine, options_.io_addr,
                                Json{{"secureChannel", {{"mode", "plaintext"}}}},
                                {{"relay", 0}, {"contact", 0}, {"contact", 1}}));
  // The contact reads closed while its input is off.
  Json door_props = options_.door_type != "door" ? Json::object()
                                                 : Json{{"localUnlockTimeSec", options_.unlock_sec},
                                                        {"doorHeldMaxSec", options_.held_max_sec},
                                                        {"invertDoorClosed", true}};
  // The caller's props are applied last and replace a default of the same name: {"doorHeldMaxSec":
  // 5} wins over a held_max_sec of 1.
  for (const auto& [key, value] : options_.door_props.items()) door_props[key] = value;
  ACS_ASSIGN_OR_RETURN(door_, AddDoor("Главный вход", door_props));
  ACS_RETURN_IF_ERROR(Enroll({door_}));
  // The bindings come last: their data change makes the services load everything at once.
  return WireDoor(door_, DoorWiring{kReader, kIO, 0, kIO});
}

// The person, the card and the pass with its links, through the operator's permissions API.
Status MainRoad::Enroll(const std::vector<int64_t>& doors) {
  // Each answer's id goes into a later request, which fixes the order of person, card and pass.
  // The three members keep the latest enrolment, so a second call overwrites them.
  HttpAnswer person =
      Op("POST", "/api/perm/api/v1/persons", Json{{"displayName", "Иванова Мария"}});
  ACS_RETURN_IF_ERROR(Expect(person, 201, "person"));
  person_ = person.body.value("personId", int64_t(0));
  HttpAnswer card = Op("POST", "/api/perm/api/v1/identifiers",
                       Json{{"personId", person_}, {"type", "card"}, {"code", kCard}});
  ACS_RETURN_IF_ERROR(Expect(card, 201, "card"));
  card_ = card.body.value("identifierId", int64_t(0));
  HttpAnswer pass = Op(
      "POST", "/api/perm/api/v1/passes",
      Json{{"personId", person_}, {"ignoreTime", true}, {"identifierIds", Json::array({card_})}});
  ACS_RETURN_IF_ERROR(Expect(pass, 201, "pass"));
  pass_ = pass.body.value("passId", int64_t(0));
  // The id becomes part of the paths below; a missing one is reported here with the answer's text
  // instead of failing later on passes/0.
  if (pass_ <= 0) return InternalError("pass without id: " + pass.text);
  const std::string links = "/api/perm/api/v1/passes/" + std::to_string(pass_);
  Json objects = Json::array();
  for (int64_t door : doors)
    objects.push_back(Json{{"accessObjectId", door}, {"components", Json::array()}});
  ACS_RETURN_IF_ERROR(
      Expect(Op("PUT", links + "/access-objects", objects), 200, "pass access objects"));
  // The card was linked through identifierIds when the pass was created. Reading the list back
  // checks that exactly that one link exists.
  HttpAnswer linked = Op("GET", links + "/identifiers");
  ACS_RETURN_IF_ERROR(Expect(linked, 200, "pass identifiers"));
  if (!linked.body.is_array() || linked.body.size() != 1)
    return InternalError("pass identifiers: " + linked.text);
  return Status::Ok();
}

Result<int64_t> MainRoad::PermVersion() const {
  HttpAnswer r = Op("GET", "/api/perm/api/v1/behavior/perm-version");
  ACS_RETURN_IF_ERROR(Expect(r, 200, "permission version"));
  return r.body.value("version", int64_t(-1));
}

// The version is read once, before the wait, so call this after the last change of permissions. If
// it is 7, a state with permVersion 8 passes and one with 6 does not; the number of access objects
// has to match exactly.
Status MainRoad::Loaded(size_t objects, std::chrono::milliseconds limit) {
  ACS_ASSIGN_OR_RETURN(int64_t version, PermVersion());
  // The last segment equals the instance that Start() sets for SVC_BEHAVIOR.
  const std::string state = "FEMO/state/" + serial_ + "/behavior/1";
  auto loaded = inbox_.Wait(
      state, 1,
      [&](const Json& m) {
        const Json& d = m["payload"]["details"];
        return d.is_object() && d.value("accessObjects", size_t(0)) == objects &&
               d.value("permVersion", int64_t(0)) >= version;
      },
      limit);
  if (loaded.empty())
    return InternalError("the behaviour service did not load the doors and the permissions");
  return Status::Ok();
}

// Fits the shape Configure() builds: one access object and both devices on one simulator. `limit`
// applies to each of the two waits, so the call can take about twice as long.
Status MainRoad::Ready(std::chrono::milliseconds limit) {
  ACS_RETURN_IF_ERROR(Loaded(1, limit));
  if (!WaitUntil(
          [&] { return Polled(*sim_, options_.reader_addr) && Polled(*sim_, options_.io_addr); },
          limit)) {
    return InternalError("the devices are not polled");
  }
  return Status::Ok();
}

// The counter is compared as text, and an empty field counts as not polled, like "0".
bool MainRoad::Polled(SimProcess& sim, int addr) {
  const std::string polls = sim.StateField(addr, "polls");
  return !polls.empty() && polls != "0";
}

// The last argument is the length in bits, four for each hex digit: "0a1b2c3d" has 8 digits and is
// sent as 32 bits. Leading zeros count, so they must not be dropped from the code.
Status MainRoad::PresentCard(const std::string& code) {
  const std::string reply = sim_->Send("card " + std::to_string(options_.reader_addr) + " " + code +
                                       " " + std::to_string(code.size() * 4));
  return reply == "ok" ? Status::Ok() : InternalError("card: " + reply);
}

// Looks at the first output only. An empty reply compares unequal and therefore reads as off.
bool MainRoad::RelayOn() { return sim_->Outputs(options_.io_addr).substr(0, 1) == "1"; }

// Input 1 is the one WireDoor() binds to the door contact. For the type "door", Configure() sets
// invertDoorClosed, so that input on means open.
Status MainRoad::SetDoorOpen(bool open) {
  const std::string reply =
      sim_->Send("input " + std::to_string(options_.io_addr) + " 1 " + (open ? "1" : "0"));
  return reply == "ok" ? Status::Ok() : InternalError("input: " + reply);
}

}  // namespace acs::testing
