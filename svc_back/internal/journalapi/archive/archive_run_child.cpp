// One archive run over the stores of a data directory, made the way the back end makes it after a
// start: the integrity start-up check and one tick, then the run. The test that kills a run at
// each of its steps starts it.
//
//   archive_run_child <data dir> [<step> <segment id>]
//
// The stores are <data dir>/db/journals.sqlite and <data dir>/db/config.sqlite (controller serial
// "77", segments of 10 rows), the archive directory <data dir>/journal-archive. With a step the
// run halts when it reaches that step for that segment, writes "halted at <step> <segment id>" and
// waits to be killed. Without one it runs to its end, writes "run ok" (exit 0) or "run failed:
// <error>" (exit 1).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/archive/archive.h"

using namespace acs;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s <data dir> [<step> <segment id>]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  auto open = [&](const char* store) {
    return db::OpenAndMigrate(dir + "/db/" + store + ".sqlite", db::testing::MigrationsDir(store));
  };
  auto journal_db = open("journals");
  auto config_db = open("config");
  if (!journal_db.ok() || !config_db.ok()) {
    std::fprintf(stderr, "open stores: %s\n",
                 (journal_db.ok() ? config_db.status() : journal_db.status()).message().c_str());
    return 2;
  }
  auto server = journalapi::Server::New(*journal_db, dir + "/db/journals.sqlite", "", "77");
  if (!server.ok()) {
    std::fprintf(stderr, "journal: %s\n", server.status().message().c_str());
    return 2;
  }
  journalapi::integrity::Integrity integrity(**server, *config_db, nullptr);
  integrity.SetSealLimit(10);
  journalarchive::SettingsStore settings(*journal_db, dir, {}, nullptr);
  journalapi::archive::Archiver archiver(**server, settings, nullptr, &integrity);
  if (argc == 4) {
    const std::string halt_step = argv[2];
    const int64_t halt_segment = std::atoll(argv[3]);
    archiver.SetStepHook([halt_step, halt_segment](std::string_view step, int64_t segment_id) {
      if (step != halt_step || segment_id != halt_segment) return;
      std::printf("halted at %s %lld\n", halt_step.c_str(), static_cast<long long>(segment_id));
      std::fflush(stdout);
      for (;;) ::pause();
    });
  }
  integrity.RunStartupCheck(CancelToken());
  integrity.Tick(CancelToken(), std::chrono::system_clock::now());
  auto run = archiver.Run(CancelToken(), "manual", {"service", "svc_back", "Сервис svc_back"});
  if (!run.ok() || !run->ok) {
    std::printf("run failed: %s\n", (run.ok() ? run->error : run.status().message()).c_str());
    return 1;
  }
  std::printf("run ok: exported %d, pruned %d\n", run->segments_exported, run->segments_pruned);
  return 0;
}
