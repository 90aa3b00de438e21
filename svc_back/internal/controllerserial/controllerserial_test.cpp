/*
 * Runs the serial code against a real SQLite file in a temporary directory. Tests plant values
 * through Store, call EnsureControllerSerial and look at the raw row through Row. The text
 * 'marker' in updated_at reveals any rewrite, since the code under test writes the current time
 * there. Substituted random sources make draws predictable, failing or forbidden.
 */
#include "svc_back/internal/controllerserial/controllerserial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/testing/temp_dir.h"

namespace acs::controllerserial {
namespace {

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    store_ = Open();
  }
  // Failures closes the store itself, so Close is called a second time here.
  void TearDown() override { store_->Close(); }
  // Each call opens another Store on the same file, which lets one test act as several programs.
  std::shared_ptr<db::Store> Open() {
    auto r = db::Store::Open(dir_.File("config.sqlite"));
    EXPECT_TRUE(r.ok()) << r.status().message();
    return *r;
  }
  // A plain INSERT, so it fails if the key already has a row; the table must be new or empty of
  // it.
  void Store(const std::string& value) {
    ASSERT_TRUE(EnsureTable());
    ASSERT_TRUE(store_
                    ->Exec("INSERT INTO server_settings (key, value, updated_at) VALUES "
                           "('controller_serial', ?, 'marker')",
                           {value})
                    .ok());
  }
  bool EnsureTable() {
    return store_
        ->Exec(
            "CREATE TABLE IF NOT EXISTS server_settings (key TEXT PRIMARY KEY, value TEXT NOT "
            "NULL, "
            "updated_at TEXT NOT NULL DEFAULT (datetime('now')))")
        .ok();
  }
  std::pair<std::string, std::string> Row() {
    auto r = store_->QueryRow(
        "SELECT value, updated_at FROM server_settings WHERE key = 'controller_serial'");
    EXPECT_TRUE(r.ok() && *r);
    return r.ok() && *r ? std::pair{(*r)->Text(0), (*r)->Text(1)}
                        : std::pair<std::string, std::string>{};
  }

  acs::testing::TempDir dir_{"acs_serial"};
  std::shared_ptr<db::Store> store_;
};

TEST_F(SerialTest, EmptyStoreGetsOneSerialThatStays) {
  auto serial = EnsureControllerSerial(*store_);
  ASSERT_TRUE(serial.ok()) << serial.status().message();
  uint64_t v = std::stoull(*serial);
  EXPECT_GE(v, 1u);
  EXPECT_LE(v, 4294967295u);
  // The round trip shows that a generated serial has no leading zeros, sign or blanks.
  EXPECT_EQ(std::to_string(v), *serial);
  auto [value, updated_at] = Row();
  EXPECT_EQ(value, *serial);
  EXPECT_EQ(updated_at.size(), 19u);  // "YYYY-MM-DD hh:mm:ss"

  ASSERT_TRUE(store_->Exec("UPDATE server_settings SET updated_at = 'marker'").ok());
  // This source reports a failure when called, so it proves that a stored serial is returned
  // without drawing.
  auto again = EnsureControllerSerial(*store_, [](uint8_t*, size_t) -> Status {
    ADD_FAILURE() << "no draw expected";
    return InternalError("x");
  });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *serial);
  EXPECT_EQ(Row().second, "marker");
}

TEST_F(SerialTest, StoredValues) {
  struct Case {
    const char* stored;
    std::string want;  // empty: the start fails
  };
  // 4294967295 is the largest serial and 4294967296 is one too many. "000" consists of digits but
  // has the value zero, and "+5" fails on its sign.
  const Case cases[] = {
      {" 3905 \n", "3905"},
      {"0042", "0042"},
      {"4294967295", "4294967295"},
      {"\u00a07\u00a0", "7"},
      {"4294967296", ""},
      {"-1", ""},
      {"0", ""},
      {"000", ""},
      {"", ""},
      {"   ", ""},
      {"12a", ""},
      {"+5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Starts every row without a table, since the key left by the previous row would make the
    // insert in Store fail.
    ASSERT_TRUE(store_->Exec("DROP TABLE IF EXISTS server_settings").ok());
    Store(c.stored);
    auto serial = EnsureControllerSerial(*store_);
    if (c.want.empty()) {
      EXPECT_EQ(serial.status().message(), "controller serial not persisted");
      EXPECT_FALSE(LoadControllerSerial(*store_).has_value());
    } else {
      ASSERT_TRUE(serial.ok()) << serial.status().message();
      EXPECT_EQ(*serial, c.want);
    }
    // The row is never rewritten.
    EXPECT_EQ(Row(), (std::pair<std::string, std::string>{c.stored, "marker"}));
  }
}

TEST_F(SerialTest, FourZeroBytesAreDrawnAgain) {
  // The first draw is all zeros and is rejected. The second gives the bytes 0, 0, 1, 2, which read
  // as 1 * 256 + 2 = 258.
  int draws = 0;
  auto source = [&](uint8_t* out, size_t n) -> Status {
    EXPECT_EQ(n, 4u);
    std::memset(out, 0, n);
    if (++draws == 2) {
      out[2] = 0x01;  // 256, most significant byte first
      out[3] = 0x02;
    }
    return Status::Ok();
  };
  auto serial = EnsureControllerSerial(*store_, source);
  ASSERT_TRUE(serial.ok());
  EXPECT_EQ(*serial, "258");
  EXPECT_EQ(draws, 2);
  auto big = GenerateControllerSerial([](uint8_t* out, size_t n) {
    std::memset(out, 0xff, n);
    return Status::Ok();
  });
  EXPECT_EQ(*big, "4294967295");
}

TEST_F(SerialTest, Failures) {
  auto bad_random = EnsureControllerSerial(
      *store_, [](uint8_t*, size_t) { return UnavailableError("no entropy"); });
  EXPECT_EQ(bad_random.status().message(), "generate controller serial: no entropy");
  // A failed draw must leave no row behind, so that a later start can still create the serial.
  EXPECT_FALSE(LoadControllerSerial(*store_).has_value());
  store_->Close();
  EXPECT_EQ(EnsureControllerSerial(*store_).status().message(),
            "ensure server_settings: sql: database is closed");
}

TEST_F(SerialTest, ConcurrentStartsAgreeOnOneSerial) {
  constexpr int kPrograms = 4;
  std::vector<std::shared_ptr<db::Store>> stores;
  for (int i = 0; i < kPrograms; ++i) stores.push_back(Open());
  std::vector<std::string> got(kPrograms);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPrograms; ++i) {
    threads.emplace_back([&, i] {
      auto r = EnsureControllerSerial(*stores[i]);
      // Each thread writes only its own element, and the elements are read after the joins. A
      // failure puts its message here, so it shows up in the comparison.
      got[i] = r.ok() ? *r : r.status().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kPrograms; ++i) EXPECT_EQ(got[i], got[0]);
  // Comparing with the row also rules out that all four agree merely on the same error message.
  EXPECT_EQ(Row().first, got[0]);
}

}  // namespace
}  // namespace acs::controllerserial
