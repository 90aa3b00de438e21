// Fixture pieces for the package's tests: a migrated temporary permissions store and hardware
// configuration store holding the built-in access-object types, a journal that keeps what it is
// given, and a publish hook that keeps what is published.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/mqtt/topics.h"
#include "common/sync/mutex.h"
#include "common/testing/recorder.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"
#include "svc_back/internal/journalapi/event_input.h"
#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {

class RecordingJournal : public journalapi::EventAppender {
 public:
  Status AppendEvent(const CancelToken&, journalapi::EventInput in) override {
    MutexLock lock(mu_);
    if (!fail_with_.ok()) return fail_with_;
    events_.push_back(std::move(in));
    return Status::Ok();
  }
  // The events kept so far, in append order.
  std::vector<journalapi::EventInput> Events() {
    MutexLock lock(mu_);
    return events_;
  }
  void Clear() {
    MutexLock lock(mu_);
    events_.clear();
  }
  // Every later append fails with `st` and keeps nothing (a full disk, a closed journal).
  void FailWith(Status st) {
    MutexLock lock(mu_);
    fail_with_ = std::move(st);
  }

 private:
  Mutex mu_;
  std::vector<journalapi::EventInput> events_ GUARDED_BY(mu_);
  Status fail_with_ GUARDED_BY(mu_) = Status::Ok();
};

struct Published {
  std::string topic;
  json::Json body;
};

// Both stores, opened in `stores`; the test fails when either does not open.
inline Store OpenTestStores(db::testing::TempStores& stores) {
  Store s;
  auto perm = stores.Open("permissions");
  EXPECT_TRUE(perm.ok()) << perm.status().message();
  auto hw = stores.Open("config");
  EXPECT_TRUE(hw.ok()) << hw.status().message();
  if (!perm.ok() || !hw.ok()) return s;
  Status types = hwapi::accessobjects::EnsureAccessObjectTypes(**hw);
  EXPECT_TRUE(types.ok()) << types.message();
  s.db = *perm;
  s.hw = *hw;
  return s;
}

// An access object of `serial` with its tags; returns its id.
inline int64_t AddAccessObject(db::Store& hw, const std::string& serial, const std::string& type,
                               const std::string& props, const std::vector<std::string>& tags) {
  auto id = hw.ExecReturningId(
      "INSERT INTO access_objects (controller_serial, type, name, props_json) VALUES (?,?,?,?);",
      {serial, type, type + " object", props});
  EXPECT_TRUE(id.ok()) << id.status().message();
  for (const auto& t : tags) {
    EXPECT_TRUE(
        hw.Exec("INSERT INTO access_object_tags (access_object_id, tag) VALUES (?,?);", {*id, t})
            .ok());
  }
  return id.ok() ? *id : 0;
}

inline int64_t Version(db::Store& db) {
  auto v = CurrentPermVersion(db);
  EXPECT_TRUE(v.ok()) << v.status().message();
  return v.ok() ? *v : -1;
}

inline constexpr const char* kSerial = "1234";

// The API router in-process with a recording journal and publish hook.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = OpenTestStores(stores_);
    ASSERT_TRUE(s_.db && s_.hw);
    server_ = std::make_unique<Server>(s_, "perm.db", "migrations", kSerial, nullptr);
    server_->SetAuditAppender(&journal_);
    server_->SetAuditActorResolver([](const http::Request&) {
      return journalapi::Actor{"operator", "7", "admin"};
    });
    server_->SetMQTTPublishFn(
        [this](const std::string& topic, const std::string& body, bool retained) {
          EXPECT_FALSE(retained);
          published_.push_back({topic, Json::parse(body)});
          return Status::Ok();
        });
    handler_ = server_->Handler();
  }
  void TearDown() override { server_->WaitForLazyCleanupForTest(); }

  struct Reply {
    int status;
    std::string body;
    Json json() const { return Json::parse(body); }
  };
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    testing::ResponseRecorder rec;
    http::Request req = testing::NewRequest(method, target, body);
    handler_(rec, req);
    return {rec.code(), rec.body()};
  }
  // One call through the router and the answer it must give (error nullptr: not checked).
  struct RouteCase {
    const char* method;
    std::string target;
    const char* body;
    int status;
    const char* error;
  };
  void ExpectRoutes(const std::vector<RouteCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
      auto r = Call(c.method, c.target, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.error != nullptr) {
        EXPECT_EQ(r.json()["error"], c.error);
      }
    }
  }
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    for (const auto& e : journal_.Events()) out.push_back(e.type_code);
    return out;
  }
  // The change types published, in order.
  std::vector<std::string> Topics() {
    std::vector<std::string> out;
    for (const auto& p : published_) out.push_back(p.topic.substr(p.topic.rfind('/') + 1));
    return out;
  }
  std::string Topic(const std::string& type) { return mqtt::topics::PermChange(kSerial, type); }

  // First, so that the stores close after everything that uses them; a fixture that needs another
  // store opens it here too.
  db::testing::TempStores stores_{"permapi"};
  Store s_;
  RecordingJournal journal_;
  std::vector<Published> published_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
};

}  // namespace acs::permapi
