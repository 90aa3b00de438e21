// The video service integration against the stand-in video service on a loopback port, with the
// hardware API's router on a migrated temporary configuration store.
#include <gtest/gtest.h>

#include "common/http/server.h"
#include "common/json/json.h"
#include "common/testing/raw_http.h"
#include "common/testing/wait.h"
#include "svc_back/internal/hwapi/accessobjects/routes.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"
#include "svc_back/internal/hwapi/test_fixture.h"
#include "svc_back/internal/video/service.h"
#include "svc_back/internal/video/standin/standin.h"
#include "svc_back/internal/video/values.h"

namespace acs::video {
namespace {

using hwapi::RecordingWriter;
using standin::Canned;

// ---- pure rules ----

TEST(VideoValues, AddressRules) {
  struct Case {
    std::string in, canon, stream;
  } cases[] = {
      {"  192.0.2.10:8080/ ", "http://192.0.2.10:8080", "http://192.0.2.10:8889"},
      {"http://192.0.2.10/", "http://192.0.2.10", "http://192.0.2.10:8889"},
      {"http://192.0.2.10:81/base//?q=1#x", "http://192.0.2.10:81/base", "http://192.0.2.10:8889"},
      {"https://192.0.2.10/api/?x=1#f", "https://192.0.2.10/api", "https://192.0.2.10:8889"},
      {"https://192.0.2.10:443/x", "https://192.0.2.10:443/x", "https://192.0.2.10:8889"},
      {"http://[fd00::5]:80", "http://[fd00::5]:80", "http://[fd00::5]:8889"},
      {"http://u:p@192.0.2.10:80/v", "http://u:p@192.0.2.10:80/v", "http://192.0.2.10:8889"},
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeBaseURL(c.in), c.canon) << c.in;
    EXPECT_EQ(StreamBaseURL(c.in), c.stream) << c.in;
  }
  EXPECT_EQ(RequestURL("http://192.0.2.10/base", "/api/Live/cameras"),
            "http://192.0.2.10/base/api/Live/cameras");
  EXPECT_EQ(RequestURL("", "/x"), "");
  EXPECT_EQ(DefaultPortForScheme(" HTTPS "), "443");
  EXPECT_EQ(DefaultPortForScheme("http"), "80");
  EXPECT_EQ(MaskURL("http://admin:secret@192.0.2.10:80/v"), "http://***@192.0.2.10:80/v");
  EXPECT_EQ(MaskURLUserInfo("GET http://admin:secret@h/x: refused", "http://admin:secret@h"),
            "GET http://***@h/x: refused");
  EXPECT_EQ(CutRelayedBody(std::string(5000, 'x')).size(), 4096u);
}

TEST(VideoValues, LenientReaders) {
  auto j = [](const char* s) { return json::Parse(s).value(); };
  struct BoolCase {
    const char* in;
    bool value, recognised;
  } bools[] = {{R"(" Yes ")", true, true}, {R"("maybe")", false, false}, {"0.0", false, true},
               {"2", true, true},          {R"("off")", false, true},    {"null", false, false}};
  for (const auto& c : bools) {
    Json v = j(c.in);
    EXPECT_EQ(BoolFromAny(&v), std::make_pair(c.value, c.recognised)) << c.in;
  }
  struct IntCase {
    const char* in;
    int64_t value;
    bool recognised;
  } ints[] = {{R"("42")", 42, true},
              {"42.9", 42, true},
              {"-42.9", -42, true},
              {R"("4.2")", 0, false},
              {"true", 0, false}};
  for (const auto& c : ints) {
    Json v = j(c.in);
    EXPECT_EQ(Int64FromAny(&v), std::make_pair(c.value, c.recognised)) << c.in;
  }
  struct StrCase {
    const char* in;
    const char* out;
  } strs[] = {{"null", ""},         {"1000000", "1e+06"}, {"12", "12"},     {"1.5", "1.5"},
              {"0.00001", "1e-05"}, {"true", "true"},     {R"(" a ")", "a"}};
  for (const auto& c : strs) EXPECT_EQ(StringFromAny(j(c.in)), c.out) << c.in;
  EXPECT_EQ(StringFromAny(nullptr), "");
  EXPECT_FALSE(StringFromAny(j("{}")).empty());

  struct ListCase {
    const char* body;
    std::vector<std::string> ids;
  } lists[] = {
      {R"(["c2",{"camera_id":"c1"},{"id":7}])", {"c1", "c2"}},
      {R"({"items":[{"cameraId":"x"}]})", {"x"}},
      {R"({"cameras":{"a":1},"data":["a"]})", {"a"}},
      {R"({"cameraId":"solo"})", {"solo"}},
      {"", {}},
      {"null", {}},
      {R"(["b","a","b"," "])", {"a", "b"}},
  };
  for (const auto& c : lists) EXPECT_EQ(ParseCameraList(c.body).value(), c.ids) << c.body;
  EXPECT_FALSE(ParseCameraList("{").ok());
  EXPECT_EQ(DecodeObject("[1]").status().message(), "video service returned non-object JSON");
  EXPECT_TRUE(DecodeObject("  ").value().empty());
}

// ---- against the stand-in ----

class VideoTest : public hwapi::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_TRUE(hwapi::accessobjects::EnsureAccessObjectTypes(*db_).ok());
    hwapi::accessobjects::Register(*server_);
    video_ = std::make_unique<Service>(*server_, ServiceOptions());
    video_->Register();
    handler_ = server_->Handler();
    ASSERT_TRUE(UpsertDefault(*db_, "").ok());
  }
  virtual Options ServiceOptions() {
    Options o;
    o.fresh_for = std::chrono::hours(1);
    return o;
  }
  void TearDown() override {
    video_.reset();
    ApiTest::TearDown();
  }
  RecordingWriter V(const std::string& method, const std::string& rest,
                    const std::string& body = "") {
    return Do(method, "/api/v1/video-service" + rest, body);
  }
  void UseStandin() {
    ASSERT_EQ(V("PUT", "", R"({"baseUrl":")" + vms_.BaseURL() + R"("})").code(), 200);
  }
  // A cabinet whose video journal lists the cameras.
  int64_t Cabinet(const std::string& name, const std::vector<std::string>& cameras) {
    auto r = Do("POST", "/api/v1/access-objects", R"({"type":"cabinet","name":")" + name + R"("})");
    EXPECT_EQ(r.code(), 201) << r.body();
    int64_t id = r.JSON()["accessObjectId"].get<int64_t>();
    if (!cameras.empty()) {
      Json list = Json::array();
      for (const auto& c : cameras) list.push_back(Json{{"cameraId", c}});
      Json body = {{"enabled", true}, {"config", {{"cameras", list}}}};
      auto f = Do("PUT", "/api/v1/access-objects/" + std::to_string(id) + "/features/videoJournal",
                  json::Write(body));
      EXPECT_EQ(f.code(), 200) << f.body();
    }
    return id;
  }
  std::vector<journalapi::EventInput> Events(const std::string& type) {
    std::vector<journalapi::EventInput> out;
    for (const auto& e : journal_.events)
      if (e.type_code == type) out.push_back(e);
    return out;
  }

  standin::Served vms_{{"cam1", "cam2", "cam10"}};
  std::unique_ptr<Service> video_;
};

TEST_F(VideoTest, SettingsRoutes) {
  auto r = V("GET", "");
  ASSERT_EQ(r.code(), 200) << r.body();
  EXPECT_EQ(r.body(), R"({"baseUrl":"","streamBaseUrl":"","savedCameras":null})"
                      "\n");
  EXPECT_EQ(V("GET", "/").body(), r.body());

  struct Case {
    std::string method, rest, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/cameras/fetch", "", 502, "Адрес видеосервиса не задан"},
      {"PUT", "", R"({"baseUrl":"x","more":1})", 400, "json: unknown field \"more\""},
      {"PUT", "", "", 400, "EOF"},
      {"DELETE", "", "", 405, "method not allowed"},
      {"GET", "/cameras", "", 405, "method not allowed"},
      {"GET", "/foo", "", 400, "invalid video service path"},
      {"PUT", "/cameras", R"({"cameraIds":"a"})", 400, ""},
  };
  for (const auto& c : cases) {
    auto w = V(c.method, c.rest, c.body);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.rest << " " << w.body();
    if (!c.error.empty()) {
      EXPECT_EQ(w.JSON()["error"], c.error) << c.rest;
    }
  }

  r = V("PUT", "", R"({"baseUrl":"  192.0.2.10:8080/ "})");
  EXPECT_EQ(GetBaseURL(*db_).value(), "http://192.0.2.10:8080");
  EXPECT_EQ(r.JSON()["streamBaseUrl"], "http://192.0.2.10:8889");

  // Probe: a refused port, then the stand-in.
  ASSERT_EQ(V("PUT", "", R"({"baseUrl":"http://127.0.0.1:1"})").code(), 200);
  r = V("GET", "");
  EXPECT_EQ(r.JSON()["status"]["networkReachable"], false);
  EXPECT_NE(r.JSON()["status"]["error"].get<std::string>().find("refused"), std::string::npos)
      << r.body();

  UseStandin();
  r = V("PUT", "/cameras", R"({"cameraIds":["b"," a","a",""]})");
  EXPECT_EQ(json::Write(r.JSON()["savedCameras"]), R"([{"cameraId":"a"},{"cameraId":"b"}])");
  EXPECT_EQ(r.JSON()["status"]["restReachable"], true);
  EXPECT_EQ(r.JSON()["status"]["cameraCount"], 3);
  // The stand-in says what it is, and the view passes it on; a service of the site's does not.
  EXPECT_EQ(r.JSON()["status"]["standIn"], true);
  vms_.standin().SetReply("GET /api/Live/cameras",
                          Canned{200, "application/json", R"({"cameras":[{"cameraId":"c1"}]})"});
  EXPECT_FALSE(V("GET", "").JSON()["status"].contains("standIn"));
  vms_.standin().SetReply("GET /api/Live/cameras", std::nullopt);
  EXPECT_EQ(V("PUT", "/cameras", R"({"cameraIds":[]})").JSON()["savedCameras"], nullptr);
  r = V("POST", "/cameras/fetch");
  EXPECT_EQ(json::Write(r.JSON()["cameras"]),
            R"([{"cameraId":"cam1"},{"cameraId":"cam10"},{"cameraId":"cam2"}])");
  EXPECT_EQ(ListSavedCameras(*db_).value(), std::nullopt);  // fetching saves nothing

  vms_.standin().SetReply("GET /api/Live/cameras", Canned{500, "text/plain", ""});
  r = V("POST", "/cameras/fetch");
  EXPECT_EQ(r.code(), 502);
  EXPECT_EQ(r.JSON()["error"], "HTTP 500");
  EXPECT_EQ(V("GET", "").JSON()["status"]["httpStatus"], 500);

  // User information in the address is stored as given and never shown.
  std::string with_user = "http://op:s3cret@" + vms_.BaseURL().substr(7);
  ASSERT_EQ(V("PUT", "", R"({"baseUrl":")" + with_user + R"("})").code(), 200);
  EXPECT_EQ(GetBaseURL(*db_).value(), with_user);
  r = V("GET", "");
  EXPECT_EQ(r.body().find("s3cret"), std::string::npos) << r.body();
  EXPECT_EQ(r.JSON()["baseUrl"], "http://***@" + vms_.BaseURL().substr(7));
  vms_.standin().SetReply("GET /api/Live/cameras/cam1/state",
                          Canned{404, "text/plain", std::string(6000, 'e')});
  r = V("GET", "/cameras/cam1/live-state");
  EXPECT_EQ(r.code(), 502);
  EXPECT_EQ(r.JSON()["error"].get<std::string>().size(), 4096u);
}

TEST_F(VideoTest, StartupDefaultKeepsWhatOperatorsSet) {
  // The fixture already made the row (empty): a configured URL no longer fills it.
  ASSERT_TRUE(UpsertDefault(*db_, "http://192.0.2.1").ok());
  EXPECT_EQ(GetBaseURL(*db_).value(), "");
  ASSERT_TRUE(db_->Exec("DELETE FROM video_service_config;").ok());
  EXPECT_EQ(GetBaseURL(*db_).status().code(), StatusCode::kNotFound);
  ASSERT_TRUE(UpsertDefault(*db_, " 192.0.2.1/ ").ok());
  EXPECT_EQ(GetBaseURL(*db_).value(), "http://192.0.2.1");
  ASSERT_TRUE(UpdateBaseURL(*db_, "http://192.0.2.2").ok());
  ASSERT_TRUE(UpsertDefault(*db_, "http://192.0.2.1").ok());
  EXPECT_EQ(GetBaseURL(*db_).value(), "http://192.0.2.2");
}

TEST_F(VideoTest, LiveStates) {
  UseStandin();
  auto& s = vms_.standin();
  struct Case {
    const char* state;  // the camera's state object, or null for a canned reply
    Canned reply;
    bool reachable, recording, webrtc;
    std::string status, error;
  } cases[] = {
      {R"({"cameraId":"cam1","recording":true,"webRtc":"yes"})",
       {},
       true,
       true,
       true,
       "recording",
       ""},
      {R"({"cameraId":"cam1","isRecording":1})", {}, true, true, false, "recording", ""},
      {R"({"cameraId":"cam1","recording":"maybe","isRecording":true})",
       {},
       true,
       true,
       false,
       "recording",
       ""},
      {nullptr, {200, "application/json", ""}, true, false, false, "online", ""},
      {nullptr,
       {200, "application/json", "[1]"},
       false,
       false,
       false,
       "offline",
       "video service returned non-object JSON"},
      {nullptr,
       {503, "text/plain", ""},
       false,
       false,
       false,
       "offline",
       "video service returned HTTP 503"},
  };
  for (const auto& c : cases) {
    if (c.state) {
      s.SetReply("GET /api/Live/cameras/cam1/state", std::nullopt);
      s.SetCameraState("cam1", json::Parse(c.state).value());
    } else {
      s.SetReply("GET /api/Live/cameras/cam1/state", c.reply);
    }
    auto live = video_->RefreshLiveState(vms_.BaseURL(), " cam1 ");
    auto cached = video_->CachedLiveState("cam1");
    ASSERT_TRUE(cached);
    EXPECT_EQ(live.ok(), c.error.empty()) << c.status;
    EXPECT_EQ(cached->first.reachable, c.reachable);
    EXPECT_EQ(cached->first.recording, c.recording);
    EXPECT_EQ(cached->first.webrtc, c.webrtc);
    EXPECT_EQ(cached->first.status, c.status);
    EXPECT_EQ(cached->first.error, c.error);
  }
  // A failed read answers later requests from the cache, without a call.
  size_t calls = s.Count("GET /api/Live/cameras/cam1/state");
  auto r = V("GET", "/cameras/cam1/live-state");
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.JSON()["statusText"], "Камера недоступна");
  EXPECT_EQ(s.Count("GET /api/Live/cameras/cam1/state"), calls);

  // Ids of the path: decoded once more; blank or undecodable ids are refused.
  s.SetCameraState("cam 1", json::Parse(R"({"webRtc":true})").value());
  r = V("GET", "/cameras/cam%201/live-state");
  EXPECT_EQ(r.JSON()["cameraId"], "cam 1");
  EXPECT_EQ(r.JSON()["statusText"], "Камера доступна");
  EXPECT_EQ(V("GET", "/cameras/%20/live-state").JSON()["error"], "invalid cameraId");
  EXPECT_EQ(V("GET", "/cameras/%25/live-state").JSON()["error"], "invalid cameraId");
  EXPECT_EQ(V("POST", "/cameras/cam1/live-state").code(), 405);

  // Listing: one camera or all, by id bytes.
  video_->StoreLiveState(std::chrono::system_clock::now(),
                         BuildLiveState("cam10", nullptr, Status::Ok(), {}));
  video_->StoreLiveState(std::chrono::system_clock::now(),
                         BuildLiveState("cam2", nullptr, Status::Ok(), {}));
  auto all = video_->CachedPayloads("");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_NE(all[0].find("\"cam 1\""), std::string::npos);
  EXPECT_NE(all[2].find("\"cam10\""), std::string::npos);
  EXPECT_TRUE(video_->CachedPayloads("nope").empty());
}

class VideoStaleTest : public VideoTest {
 protected:
  Options ServiceOptions() override {
    Options o;
    o.fresh_for = std::chrono::milliseconds(0);
    o.max_unsaved_cached = 2;
    return o;
  }
};

TEST_F(VideoStaleTest, StaleStatesAreReadAgainAndOthersAreBounded) {
  UseStandin();
  ASSERT_EQ(V("PUT", "/cameras", R"({"cameraIds":["cam1"]})").code(), 200);
  ASSERT_EQ(V("GET", "/cameras/cam1/live-state").code(), 200);
  ASSERT_EQ(V("GET", "/cameras/cam1/live-state").code(), 200);
  EXPECT_EQ(vms_.standin().Count("GET /api/Live/cameras/cam1/state"), 2u);
  // Unsaved cameras beyond the bound leave the cache, least recently used first; saved ones stay.
  for (const char* id : {"x1", "x2", "x3"})
    (void)V("GET", std::string("/cameras/") + id + "/live-state");
  EXPECT_TRUE(video_->CachedLiveState("cam1"));
  EXPECT_FALSE(video_->CachedLiveState("x1"));
  EXPECT_TRUE(video_->CachedLiveState("x3"));
  // The poller's cycle refreshes the saved cameras only.
  size_t before = vms_.standin().Count("GET /api/Live/cameras/cam2/state");
  ASSERT_TRUE(video_->RefreshAll().ok());
  EXPECT_EQ(vms_.standin().Count("GET /api/Live/cameras/cam1/state"), 3u);
  EXPECT_EQ(vms_.standin().Count("GET /api/Live/cameras/cam2/state"), before);
}

TEST_F(VideoTest, RecordingPerAccessObject) {
  UseStandin();
  auto& s = vms_.standin();
  int64_t a = Cabinet("Шкаф 1", {"cam1", "cam2"});
  int64_t b = Cabinet(" ", {"cam1"});
  int64_t none = Cabinet("Без камер", {});
  // The state object carries members the back end does not read: they go back as they were.
  s.SetCameraState(
      "cam1",
      json::Parse(R"({"zeta":9007199254740993,"cameraId":"cam1","recording":false,"f":1.25})")
          .value());
  size_t objects_made = journal_.events.size();

  struct Refused {
    std::string rest, body;
    int status;
    std::string error;
  } refused[] = {
      {"/recording", R"({"accessObjectId":1})", 400, "recording is required"},
      {"/recording", R"({"recording":true})", 400, "accessObjectId is required"},
      {"/recording", R"({"recording":true,"accessObjectId":9999})", 404, "access object not found"},
      {"/recording", R"({"recording":true,"accessObjectId":)" + std::to_string(none) + "}", 409,
       "camera is not bound to access object"},
      {"/recording",
       R"({"recording":true,"cameraId":"cam3","accessObjectId":)" + std::to_string(a) + "}", 409,
       "camera is not bound to access object"},
      {"/recording", R"({"recording":true,"accessObjectId":1,"x":1})", 400,
       "json: unknown field \"x\""},
  };
  for (const auto& c : refused) {
    auto r = V("POST", c.rest, c.body);
    EXPECT_EQ(r.code(), c.status) << c.body << " " << r.body();
    EXPECT_EQ(r.JSON()["error"], c.error) << c.body;
  }
  EXPECT_EQ(journal_.events.size(), objects_made);

  // Start for object a: camera cam1 (the first listed), one session, one event.
  auto r =
      V("POST", "/recording", R"({"recording":true,"accessObjectId":)" + std::to_string(a) + "}");
  ASSERT_EQ(r.code(), 200) << r.body();
  EXPECT_EQ(r.JSON()["recording"], true);
  EXPECT_EQ(r.JSON()["status"], "recording");
  std::string sid = r.JSON()["sessionId"];
  EXPECT_EQ(sid.rfind("cam1-", 0), 0u);
  EXPECT_EQ(json::Write(s.CameraState("cam1")),
            R"({"zeta":9007199254740993,"cameraId":"cam1","recording":true,"f":1.25})");
  auto session = GetRecordingSession(*db_, "cam1").value();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->access_object_id, a);
  auto started = Events("access.recording_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].summary, "Запись наблюдения началась: Шкаф 1");
  EXPECT_EQ(started[0].correlation_id, sid);
  EXPECT_EQ(started[0].refs.at(1).id, "cam1");
  EXPECT_EQ((*started[0].context)["lifecycleEvent"], "started");

  // Starting again changes nothing.
  r = V("POST", "/recording", R"({"recording":true,"accessObjectId":)" + std::to_string(a) + "}");
  EXPECT_EQ(r.JSON()["sessionId"], sid);
  EXPECT_EQ(Events("access.recording_started").size(), 1u);

  // Stop: the session's object gets the stop, the row goes.
  r = V("POST", "/recording", R"({"recording":false,"accessObjectId":)" + std::to_string(a) + "}");
  ASSERT_EQ(r.code(), 200) << r.body();
  EXPECT_EQ(r.JSON()["status"], "idle");
  EXPECT_EQ(r.JSON()["sessionId"], sid);
  EXPECT_TRUE(r.JSON().contains("endedAt"));
  EXPECT_FALSE(GetRecordingSession(*db_, "cam1").value());
  auto stopped = Events("access.recording_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ((*stopped[0].context)["sessionId"], sid);

  // Stop on an idle camera without a session: nothing written.
  size_t n = journal_.events.size();
  r = V("POST", "/cameras/cam1/recording", R"({"recording":false})");
  EXPECT_EQ(r.JSON()["status"], "idle");
  EXPECT_EQ(journal_.events.size(), n);

  // By camera alone: both bound objects get the event; the session keeps the lower id.
  r = V("POST", "/cameras/cam1/recording", R"({"recording":true})");
  ASSERT_EQ(r.code(), 200) << r.body();
  EXPECT_EQ(GetRecordingSession(*db_, "cam1").value()->access_object_id, std::min(a, b));
  started = Events("access.recording_started");
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].summary, "Запись наблюдения началась: объект доступа");
  EXPECT_EQ(V("GET", "/cameras/cam1/recording").JSON()["sessionId"], r.JSON()["sessionId"]);

  // The service stopped on its own: the next start closes the left-over session first.
  Json st = s.CameraState("cam1");
  st["recording"] = false;
  s.SetCameraState("cam1", st);
  std::string old = r.JSON()["sessionId"];
  r = V("POST", "/recording", R"({"recording":true,"accessObjectId":)" + std::to_string(a) + "}");
  ASSERT_EQ(r.code(), 200);
  stopped = Events("access.recording_stopped");
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[1].correlation_id, old);

  // A camera that records without a session (started elsewhere): a start creates nothing.
  Json c2 = s.CameraState("cam2");
  c2["recording"] = true;
  s.SetCameraState("cam2", c2);
  n = journal_.events.size();
  r = V("POST", "/recording",
        R"({"recording":true,"cameraId":"cam2","accessObjectId":)" + std::to_string(a) + "}");
  EXPECT_EQ(r.JSON()["recording"], true);
  EXPECT_FALSE(r.JSON().contains("sessionId"));
  EXPECT_EQ(journal_.events.size(), n);

  // The service refuses the write: the failure is relayed and nothing is journaled.
  s.SetReply("POST /api/Live/cameras/state", Canned{500, "text/plain", "storage full"});
  r = V("POST", "/recording",
        R"({"recording":false,"cameraId":"cam2","accessObjectId":)" + std::to_string(a) + "}");
  EXPECT_EQ(r.code(), 502);
  EXPECT_EQ(r.JSON()["error"], "storage full");
  EXPECT_EQ(journal_.events.size(), n);
}

TEST_F(VideoTest, Snapshots) {
  UseStandin();
  auto& s = vms_.standin();
  int64_t a = Cabinet("Дверь", {"cam1", "cam2"});
  auto now = std::chrono::system_clock::now();
  auto at = text::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::seconds>(now) -
                                    std::chrono::seconds(60));
  std::string jpeg(1000, 'j');
  struct Case {
    Canned reply;
    int status;
    std::string error, data_prefix;
  } cases[] = {
      {{200, "image/jpeg", jpeg}, 201, "", "data:image/jpeg;base64,"},
      {{200, "application/octet-stream", standin::TinyPNG()}, 201, "", "data:image/png;base64,"},
      {{200, "application/json", R"({"imageDataUrl":" data:image/gif;base64,R0lG "})"},
       201,
       "",
       ""},
      {{200, "application/json", R"({"other":1})"},
       502,
       "unsupported snapshot response format",
       ""},
      {{200, "image/jpeg", ""}, 502, "empty snapshot response", ""},
      {{404, "text/plain", ""}, 502, "video service returned HTTP 404", ""},
      {{200, "image/jpeg", std::string((4 << 20) + 10, 'j')},
       502,
       "snapshot response exceeds 4194304 bytes",
       ""},
  };
  for (const auto& c : cases) {
    s.SetSnapshot(c.reply);
    size_t before = journal_.events.size();
    auto r = V("POST", "/snapshot",
               R"({"accessObjectId":)" + std::to_string(a) + R"(,"capturedAt":")" + at + "\"}");
    EXPECT_EQ(r.code(), c.status) << r.body();
    if (c.status != 201) {
      EXPECT_EQ(r.JSON()["error"], c.error);
      EXPECT_EQ(journal_.events.size(), before);
      continue;
    }
    ASSERT_EQ(journal_.events.size(), before + 1);
    const auto& ev = journal_.events.back();
    EXPECT_EQ(ev.type_code, "access.snapshot_captured");
    EXPECT_EQ(ev.summary, "Скриншот наблюдения сохранен: Дверь");
    EXPECT_EQ((*ev.context)["capturedAt"], at);
    EXPECT_EQ((*ev.context)["byteSize"], static_cast<int64_t>(c.reply.body.size()));
    EXPECT_EQ(r.JSON()["cameraId"], "cam1");
  }
  auto last = s.Requests().back();
  EXPECT_EQ(last.path, "/api/Arch/snapshot");

  // The service is asked one second before the capture; the path's camera wins over the body's.
  s.SetSnapshot(Canned{200, "image/png", standin::TinyPNG()});
  auto r = V("POST", "/cameras/cam2/snapshot",
             R"({"accessObjectId":)" + std::to_string(a) + R"(,"cameraId":"cam1","capturedAt":")" +
                 at + "\"}");
  ASSERT_EQ(r.code(), 201) << r.body();
  EXPECT_EQ(r.JSON()["cameraId"], "cam2");
  auto q = s.Requests().back().query;
  auto service_at = text::FormatRFC3339Nano(*text::ParseRFC3339(at) - std::chrono::seconds(1));
  EXPECT_EQ(q, "cameraId=cam2&timestamp=" + httpclient::QueryEscape(service_at));
  EXPECT_EQ((*journal_.events.back().context)["videoServiceCapturedAt"], service_at);

  // Times the caller may not choose: older than ten minutes or in the future become now.
  for (const char* t : {"2024-05-01T10:00:00Z", "2100-01-01T00:00:00Z"}) {
    r = V("POST", "/snapshot",
          R"({"accessObjectId":)" + std::to_string(a) + R"(,"capturedAt":")" + t + "\"}");
    ASSERT_EQ(r.code(), 201);
    auto journaled =
        *text::ParseRFC3339((*journal_.events.back().context)["capturedAt"].get<std::string>());
    EXPECT_GE(journaled, std::chrono::time_point_cast<std::chrono::seconds>(now)) << t;
  }

  struct Refused {
    std::string rest, body;
    int status;
    std::string error;
  } refused[] = {
      {"/snapshot", R"({"capturedAt":"2024-05-01T10:00:00Z"})", 400, "accessObjectId is required"},
      {"/snapshot", R"({"accessObjectId":9999})", 404, "access object not found"},
      {"/cameras/cam3/snapshot", R"({"accessObjectId":)" + std::to_string(a) + "}", 409,
       "camera is not bound to access object"},
      {"/snapshot", R"({"accessObjectId":)" + std::to_string(a) + R"(,"capturedAt":"2024-05-01"})",
       502, ""},
      {"/snapshot", "", 400, "EOF"},
  };
  for (const auto& c : refused) {
    r = V("POST", c.rest, c.body);
    EXPECT_EQ(r.code(), c.status) << c.body << r.body();
    if (!c.error.empty()) {
      EXPECT_EQ(r.JSON()["error"], c.error);
    }
  }
  EXPECT_EQ(r.code(), 400);
  EXPECT_EQ(V("POST", "/snapshot",
              R"({"accessObjectId":)" + std::to_string(a) + R"(,"capturedAt":"2024-05-01"})")
                .JSON()["error"]
                .get<std::string>()
                .rfind("capturedAt must be RFC3339Nano: ", 0),
            0u);
}

TEST_F(VideoTest, ArchivePlayers) {
  UseStandin();
  auto& s = vms_.standin();
  auto r =
      V("POST", "/archive/playback", R"({"cameraId":"cam1","timestamp":"2024-05-01T10:00:00Z"})");
  ASSERT_EQ(r.code(), 200) << r.body();
  EXPECT_EQ(
      r.body(),
      R"({"cameraId":"cam1","clientId":"cam1_arc","streamCameraId":"cam1_arc","timestamp":"2024-05-01T10:00:00Z","command":"play","speed":1})"
      "\n");
  auto players = s.Players();
  ASSERT_EQ(players.count("cam1_arc"), 1u);
  EXPECT_EQ(players["cam1_arc"]["mode"], "play");
  // The camera's player is re-positioned whatever client id the request names; pause has no speed.
  r = V("POST", "/archive/playback",
        R"({"cameraId":"cam1","clientId":"other","timestamp":"t2","command":"pause"})");
  EXPECT_EQ(r.JSON()["clientId"], "cam1_arc");
  EXPECT_FALSE(r.JSON().contains("speed"));
  EXPECT_EQ(s.Players()["cam1_arc"]["position_ts"], "t2");

  r = V("GET", "/archive/playback/cam1_arc/state");
  EXPECT_EQ(r.JSON()["positionTs"], "t2");
  EXPECT_EQ(r.JSON()["mode"], "pause");
  r = V("POST", "/archive/playback/cam1_arc/state", R"({"timestamp":"t3"})");
  EXPECT_EQ(r.JSON()["cameraId"], "cam1");
  EXPECT_EQ(r.JSON()["positionTs"], "t3");
  r = V("POST", "/archive/playback/cam1_arc/command", R"({"command":"play"})");
  EXPECT_FALSE(r.JSON().contains("speed"));
  EXPECT_FALSE(s.Players()["cam1_arc"].contains("speed"));

  struct Case {
    std::string method, rest, body;
    int status;
    std::string error;
  } cases[] = {
      {"DELETE", "/archive/playback/", "", 405, "method not allowed"},
      {"POST", "/archive/playback/x/state", R"({"timestamp":" "})", 400, "timestamp is required"},
      {"POST", "/archive/playback/x/command", R"({"command":""})", 400, "command is required"},
      {"GET", "/archive/playback/%20/state", "", 400, "invalid clientId"},
      {"POST", "/archive/playback", R"({"timestamp":"t"})", 502, "cameraId is required"},
      {"GET", "/archive/playback/nobody/state", "", 502, "player not known"},
      {"DELETE", "/archive/playback/cam1_arc", "", 200, ""},
  };
  for (const auto& c : cases) {
    auto w = V(c.method, c.rest, c.body);
    EXPECT_EQ(w.code(), c.status) << c.rest << " " << w.body();
    if (!c.error.empty()) {
      EXPECT_EQ(w.JSON()["error"], c.error) << c.rest;
    }
  }
  EXPECT_TRUE(s.Players().empty());
  // A client id holding a slash goes out as one escaped segment.
  (void)V("DELETE", "/archive/playback/p%2F1");
  EXPECT_EQ(s.Requests().back().method, "DELETE");
  EXPECT_EQ(s.Requests().back().path, "/api/Arch/players/p/1");
}

}  // namespace
}  // namespace acs::video

namespace acs::video {
namespace {

// The stream and the poller, with the router served on a loopback port.
class VideoStreamTest : public VideoTest {
 protected:
  Options ServiceOptions() override {
    Options o;
    o.fresh_for = std::chrono::hours(1);
    o.poll_period = std::chrono::milliseconds(20);
    o.stream_ping = std::chrono::milliseconds(50);
    return o;
  }
  void Serve() {
    http::ServerOptions so;
    so.addr = "127.0.0.1:0";
    http_ = std::make_unique<http::Server>(so, handler_);
    ASSERT_TRUE(http_->Listen().ok());
    serving_ = std::thread([this] { (void)http_->Serve(); });
  }
  void TearDown() override {
    if (http_) {
      (void)http_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
      serving_.join();
    }
    VideoTest::TearDown();
  }
  void Store(const std::string& id, bool recording) {
    Json st = {{"cameraId", id}, {"recording", recording}};
    video_->StoreLiveState(std::chrono::system_clock::now(),
                           BuildLiveState(id, &st, Status::Ok(), {}));
  }
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
};

std::string CameraOf(const testing::SseEvent& e) {
  auto v = json::Parse(e.data);
  return v.ok() ? (*v)["cameraId"].get<std::string>() : "?";
}

TEST_F(VideoStreamTest, StreamReplaysThenFollowsFilteredStates) {
  EXPECT_EQ(V("POST", "/camera-state/stream").code(), 405);
  EXPECT_EQ(V("POST", "/camera-state/stream").JSON()["error"], "method not allowed");
  Serve();
  Store("cam2", false);
  Store("cam10", true);
  const std::string path = "/api/v1/video-service/camera-state/stream";
  testing::RawHttpClient all(http_->BoundAddress()), one(http_->BoundAddress()),
      upper(http_->BoundAddress());
  ASSERT_TRUE(all.GetStream(path));
  ASSERT_TRUE(one.GetStream(path + "?cameraId=%20cam1%20"));
  ASSERT_TRUE(upper.GetStream(path + "?cameraId=CAM1"));
  auto first = all.ReadEvents(3);
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0].comment, "ok");
  EXPECT_EQ(CameraOf(first[1]), "cam10");  // by id bytes
  EXPECT_EQ(CameraOf(first[2]), "cam2");
  auto ok = one.ReadEvents(1);
  ASSERT_GE(ok.size(), 1u);
  EXPECT_EQ(ok[0].comment, "ok");
  for (const auto& e : ok) EXPECT_FALSE(e.has_data);  // nothing cached for cam1
  ASSERT_GE(upper.ReadEvents(1).size(), 1u);
  ASSERT_TRUE(testing::WaitUntil([&] { return video_->hub().ClientCount() == 3; }));

  Store("cam1", true);
  Store("cam2", true);
  Store("CAM1", false);
  auto data_only = [](testing::RawHttpClient& c, size_t n) {
    std::vector<testing::SseEvent> out;
    while (out.size() < n) {
      auto got = c.ReadEvents(1);
      if (got.empty()) break;
      for (const auto& e : got)
        if (e.has_data) out.push_back(e);
    }
    return out;
  };
  auto a = data_only(all, 3);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(CameraOf(a[0]), "cam1");
  EXPECT_EQ(CameraOf(a[2]), "CAM1");
  // A read may bring more than one frame (a state can be published again): every frame a filtered
  // client gets is of its own camera.
  auto b = data_only(one, 1);
  ASSERT_GE(b.size(), 1u);
  for (const auto& e : b) EXPECT_EQ(CameraOf(e), "cam1");
  auto c = data_only(upper, 1);
  ASSERT_GE(c.size(), 1u);
  for (const auto& e : c) EXPECT_EQ(CameraOf(e), "CAM1");  // cam1's frames never reached it

  // Pings keep an idle stream open; a closed client leaves the hub.
  bool pinged = false;
  for (int i = 0; i < 5 && !pinged; ++i)
    for (const auto& e : one.ReadEvents(1)) pinged = pinged || e.comment == "ping";
  EXPECT_TRUE(pinged);
  all.Close();
  EXPECT_TRUE(testing::WaitUntil([&] { return video_->hub().ClientCount() == 2; }));
}

TEST_F(VideoStreamTest, PollerRefreshesSavedCamerasOnly) {
  // No base URL: the poller leaves the cache alone.
  ASSERT_TRUE(ReplaceSavedCameras(*db_, {"cam1"}).ok());
  video_->StartPoller();
  video_->StartPoller();  // once only
  UseStandin();
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return vms_.standin().Count("GET /api/Live/cameras/cam1/state") >= 2; }));
  auto cached = video_->CachedLiveState("cam1");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->first.status, "online");
  EXPECT_EQ(vms_.standin().Count("GET /api/Live/cameras/cam2/state"), 0u);
}

}  // namespace
}  // namespace acs::video
