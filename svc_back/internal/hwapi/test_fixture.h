// Fixture pieces for the package's tests: a journal that keeps what the real journal would accept,
// and ApiTest, the API router in-process on a migrated temporary configuration store.
// Single-threaded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http/request.h"
#include "common/status/status.h"
#include "common/testing/recorder.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/test_writer.h"
#include "svc_back/internal/journalapi/event_input.h"
#include "svc_back/internal/journalapi/registry/registry.h"

namespace acs::hwapi {

// Refuses what the journal refuses (unknown or live type, bad severity override or result, checked
// by the journal's own registry) and keeps every other appended event in `events`; `fail_with`
// makes every append fail.
class RecordingJournal : public journalapi::EventAppender {
 public:
  Status AppendEvent(const CancelToken&, journalapi::EventInput in) override {
    if (!fail_with.ok()) return fail_with;
    static const Result<journalapi::registry::Registry> registry = journalapi::registry::Load();
    if (!registry.ok()) return registry.status();
    auto checked =
        registry->Classify(in.type_code, in.result, in.severity_override, in.alarm_override);
    if (!checked.ok()) {
      ADD_FAILURE() << "the journal refuses the event: " << checked.status().message();
      return checked.status();
    }
    events.push_back(std::move(in));
    return Status::Ok();
  }
  std::vector<journalapi::EventInput> events;
  Status fail_with;  // not OK: every append fails with it (a full disk)
};

struct Published {
  std::string topic;
  Json body;
};

// The API router of controller "3905" in-process on a migrated temporary configuration store, with
// the master controller made, a recording journal and a publish hook that keeps what is published.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = stores_.Open("config");
    ASSERT_TRUE(store.ok()) << store.status().message();
    db_ = *store;
    server_ = std::make_unique<Server>(db_, stores_.Path("config"),
                                       db::testing::MigrationsDir("config"), "3905", nullptr);
    server_->SetMQTTPublishFn([this](const std::string& topic, const std::string& payload, bool) {
      published_.push_back({topic, json::ParseFirst(payload).value()});
      return Status::Ok();
    });
    server_->SetAuditAppender(&journal_);
    ASSERT_TRUE(server_->EnsureMasterController().ok());
    handler_ = server_->Handler();
  }
  void TearDown() override { server_.reset(); }

  RecordingWriter Do(const std::string& method, const std::string& target,
                     const std::string& body = "") {
    http::Request r = testing::NewRequest(method, target, body);
    RecordingWriter w;
    handler_(w, r);
    return w;
  }

  // Line rows of controller "3905" written straight into the store (nothing journaled or
  // announced): a device record needs its line.
  void StoreLines(std::initializer_list<int64_t> line_nos) {
    for (int64_t n : line_nos) {
      ASSERT_TRUE(
          db_->Exec("INSERT INTO lines (controller_serial, line_no, port, baudrate, enabled, "
                    "mode, read_timeout_ms, props_json) VALUES (?,?,?,?,?,?,?,?)",
                    {std::string("3905"), n, std::string(), int64_t{9600}, int64_t{1},
                     std::string("normal"), int64_t{40}, std::string("{}")})
              .ok())
          << n;
    }
  }

  // First, so that the stores close after everything that uses them.
  db::testing::TempStores stores_{"hwapi_test"};
  std::shared_ptr<db::Store> db_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
  std::vector<Published> published_;
  RecordingJournal journal_;
};

}  // namespace acs::hwapi
