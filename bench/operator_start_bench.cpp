// The start of the installed tolm-server of the build tree with many accounts that must still
// change their password (each with a password of its own, hashed at the program's default Argon2id
// cost), against its start with one account (the first, made with the default password): the
// CPU the whole process spends from its launch until it has been quiet for a while (the default
// password check after the listener opens included), and whether its log names the accounts still
// on the default password. The start after the accounts were added (each hash checked once) is
// shown apart; then restarts of the two servers in alternate rounds (one account, many, one, ...).
// Goal: a restart with the many accounts costs at most 1 CPU-second more than one with one.
//
//   bench/bench_operator_start_bench [accounts=126] [rounds=3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/operatorapi/password.h"
#include "tests/support/server_process.h"

namespace {

using namespace acs;
using Clock = std::chrono::steady_clock;

void Check(const Status& st, const char* what) {
  if (st.ok()) return;
  std::fprintf(stderr, "%s: %s\n", what, st.message().c_str());
  std::exit(1);
}

// A start: CPU-seconds of the process from its launch until its CPU time has grown by less than
// 20 ms over 1.5 s, and the number of accounts its log names as on the default password.
struct Start {
  double cpu_s = 0, wall_s = 0;
  size_t warned = 0;
};

Start Restart(testing::ServerProcess& server) {
  if (server.Running()) server.Stop();
  const size_t log_from = server.ReadLog().size();
  const auto t0 = Clock::now();
  Check(server.Restart(), "restart");
  double last = bench::ProcessCpuMs(server.pid());
  for (auto quiet_since = Clock::now(); Clock::now() - t0 < std::chrono::minutes(5);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const double now = bench::ProcessCpuMs(server.pid());
    if (now - last >= 20) {
      last = now;
      quiet_since = Clock::now();
    } else if (Clock::now() - quiet_since >= std::chrono::milliseconds(1500)) {
      break;
    }
  }
  Start s;
  s.cpu_s = last / 1000;
  s.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string log = server.ReadLog().substr(log_from);
  for (size_t at = log.find("still has the default password"); at != std::string::npos;
       at = log.find("still has the default password", at + 1))
    ++s.warned;
  return s;
}

// Adds accounts 2..n that must change their password, hashed on four threads at `kdf`'s cost.
void AddAccounts(const std::string& operators_path, int n) {
  auto store = db::Store::Open(operators_path);
  Check(store.status(), "operators store");
  std::vector<operatorapi::PasswordHash> hashes(static_cast<size_t>(std::max(0, n - 1)));
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < hashes.size(); i = next++) {
        auto h = operatorapi::HashPassword("own-password-" + std::to_string(i), {});
        Check(h.status(), "hash");
        hashes[i] = *h;
      }
    });
  }
  for (auto& w : workers) w.join();
  Check((*store)->WithTx([&](db::Tx& tx) -> Status {
    for (size_t i = 0; i < hashes.size(); ++i) {
      ACS_ASSIGN_OR_RETURN(int64_t id,
                           tx.ExecReturningId("INSERT INTO operators (login, display_name) VALUES "
                                              "(?, ?)",
                                              {"op" + std::to_string(i), "op"}));
      ACS_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO operator_local_credentials (operator_id, password_hash, "
                  "password_kdf, must_change_password) VALUES (?, ?, ?, 1)",
                  {id, hashes[i].hash, hashes[i].kdf}));
    }
    return Status::Ok();
  }),
        "accounts");
  (*store)->Close();
}

}  // namespace

int main(int argc, char** argv) {
  const int accounts = argc > 1 ? std::max(2, std::atoi(argv[1])) : 126;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  bench::PrintConditions(std::to_string(accounts) + " accounts that must change their password, " +
                         std::to_string(rounds) + " rounds");
  testing::ServerProcessOptions so;
  so.security_yaml = "";  // the program's own hashing cost
  auto one = testing::ServerProcess::Start(so);
  auto many = testing::ServerProcess::Start(so);
  Check(one.status(), "tolm-server (one account)");
  Check(many.status(), "tolm-server (many accounts)");
  (*many)->Stop();
  AddAccounts((*many)->data_dir() + "/db/operators.sqlite", accounts);
  const Start first = Restart(**many);
  std::printf(
      "first start with %d accounts (each hash checked once): %.2f CPU-s, %.1f s until quiet, "
      "%zu named on the default password\n",
      accounts, first.cpu_s, first.wall_s, first.warned);
  std::vector<double> anchor, subject, beyond;
  size_t warned_one = 0, warned_many = 0;
  for (int round = 0; round < rounds; ++round) {
    const Start a = Restart(**one);
    const Start b = Restart(**many);
    anchor.push_back(a.cpu_s);
    subject.push_back(b.cpu_s);
    beyond.push_back(b.cpu_s - a.cpu_s);
    warned_one = a.warned;
    warned_many = b.warned;
    bench::PrintLoad(("after round " + std::to_string(round + 1)).c_str());
  }
  auto line = [](const char* what, const std::vector<double>& v) {
    const bench::Spread s = bench::SpreadOf(v);
    std::printf("  %-44s %7.2f %7.2f %7.2f CPU-s\n", what, s.min, s.median, s.max);
  };
  std::printf("restarts, %d rounds (min/median/max):\n", rounds);
  line("anchor: one account", anchor);
  line(("with " + std::to_string(accounts) + " accounts").c_str(), subject);
  line("beyond one account's (goal <= 1)", beyond);
  std::printf("  named on the default password: %zu (one account), %zu (%d accounts)\n", warned_one,
              warned_many, accounts);
  (*one)->Stop();
  (*many)->Stop();
  return 0;
}
