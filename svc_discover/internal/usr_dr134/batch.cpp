// Batch adoption: every target is configured at once over the single socket of one batch wake;
// a router hands each reply to the task that waits on the sender's address.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_discover/internal/usr_dr134/driver.h"
#include "svc_discover/internal/usr_dr134/raw.h"
#include "svc_discover/internal/usr_dr134/router.h"

namespace acs::discover::usr_dr134 {

uint32_t ResolveBroadcastTarget(const std::string& iface, const std::string& broadcast);

namespace {}  // namespace

// Lays each item over the shared keys and has ParseAdoptParams judge the result. One bad item
// rejects the whole batch, with its zero-based index in the error. An empty array gives an empty
// list, which AdoptBatch refuses.
Result<std::vector<AdoptParams>> ParseBatchAdoptParams(const json::Json& params) {
  if (!params.is_object()) return InvalidArgumentError("missing batch adoption params");
  auto items = params.find("items");
  if (items == params.end() || !items->is_array())
    return InvalidArgumentError("batch adoption items must be an array");
  json::Json shared = json::Json::object();
  for (const char* k : {"broadcast", "port", "keyword", "atTimeoutMs", "tcpPort"}) {
    auto it = params.find(k);
    if (it != params.end()) shared[k] = *it;
  }
  std::vector<AdoptParams> out;
  for (size_t i = 0; i < items->size(); ++i) {
    const json::Json& e = (*items)[i];
    if (!e.is_object())
      return InvalidArgumentError("batch adoption item " + std::to_string(i) +
                                  " must be an object");
    json::Json merged = shared;
    // The item's own value wins: with a shared tcpPort of 8000, an item that gives 9000 keeps 9000
    // and the others get 8000.
    for (auto it = e.begin(); it != e.end(); ++it) merged[it.key()] = it.value();
    Result<AdoptParams> p = ParseAdoptParams(merged);
    if (!p.ok()) return adapters::Wrap("batch adoption item " + std::to_string(i), p.status());
    // The whole batch is served by one client and one wake built from the first item, so a
    // differing port, keyword or broadcast could not be honoured. Time-outs and tcpPort may
    // differ.
    if (!out.empty() && (p->port != out[0].port || p->keyword != out[0].keyword ||
                         p->broadcast != out[0].broadcast)) {
      return InvalidArgumentError("batch adoption items must share broadcast, port, and keyword");
    }
    out.push_back(std::move(*p));
  }
  return out;
}

// Picks a transport for each item, wakes the adapters on the broadcast path once, then configures
// all items in parallel, one thread each. Problems with the request or the wake fail the call; a
// failure of one adapter only marks its own entry in the results.
Result<adapters::BatchAdoptResult> Driver::AdoptBatch(const adapters::Context& ctx,
                                                      const adapters::BatchAdoptRequest& req) {
  ACS_ASSIGN_OR_RETURN(std::vector<AdoptParams> items, ParseBatchAdoptParams(req.params));
  if (items.empty()) return InvalidArgumentError("batch adoption requires at least one item");
  ACS_RETURN_IF_ERROR(ValidateBatchIPAssignments(items));
  // Taken before any network traffic and kept in scope until the function returns, after all
  // threads have been joined.
  ACS_ASSIGN_OR_RETURN(auto turn, Turn(ctx, "batch adoption " + req.request_id));
  int raw_count = 0;
  std::vector<bool> use_raw(items.size(), false);
  std::optional<uint32_t> first_raw;
  for (size_t i = 0; i < items.size(); ++i) {
    const AdoptParams& p = items[i];
    // Only static items outside the interface's subnet go raw. Items in another mode stay on the
    // broadcast path, where their task reports an error.
    if (p.mode == "static" &&
        !AdoptTargetIsOnLocalIPv4Subnet(req.network_interface, p.current_ip)) {
      use_raw[i] = true;
      ++raw_count;
      if (!first_raw) first_raw = ParseIPv4(p.current_ip);
    }
  }
  // The link is probed once, with the first raw address, and the outcome decides for all raw items
  // together.
  if (raw_count > 0) {
    Status st = RawLinkPreflight(req.network_interface, *first_raw);
    if (!st.ok()) {
      Logf(
          "svc_discover: usr-dr134 cross-subnet raw config unavailable for %d/%zu batch items "
          "err=%s; falling back to "
          "legacy broadcast/same-subnet flow (cross-subnet configuration needs raw socket "
          "privileges on macOS/Linux)",
          raw_count, items.size(), st.message().c_str());
      use_raw.assign(items.size(), false);
      // Needed along with clearing use_raw: if all 3 of 3 items had been raw, a count left at 3
      // would skip the router that they now depend on.
      raw_count = 0;
    }
  }
  const AdoptParams& first = items.front();
  ATClient client =
      NewATClient(first.port, first.at_timeout,
                  FormatIPv4(ResolveBroadcastTarget(req.network_interface, first.broadcast)));
  // Replaces the process-wide keyword that NewATClient filled in with the one the batch agreed on.
  client.wake = first.keyword;
  std::unique_ptr<BatchRouter> router;
  // With 5 items of which 2 are raw, the wake is sent with a count of 3. When all are raw, no wake
  // goes out and router stays null, which is fine because raw tasks never touch it.
  if (raw_count < static_cast<int>(items.size())) {
    ACS_ASSIGN_OR_RETURN(
        ATSession session,
        EnterBatchNetworkATSession(client, ctx, static_cast<int>(items.size()) - raw_count));
    router = std::make_unique<BatchRouter>(session);
  }

  // Sized up front so that each thread writes only its own element; no lock is needed and nothing
  // is moved while threads run.
  std::vector<adapters::BatchAdoptItemResult> results(items.size());
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < items.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    tasks.emplace_back([&, i] {
      const AdoptParams& p = items[i];
      const char* transport = use_raw[i] ? "raw-unicast-mac" : "broadcast";
      Logf("svc_discover: usr-dr134 configure start targetMac=%s currentIp=%s transport=%s",
           p.target_mac.c_str(), p.current_ip.c_str(), transport);
      adapters::BatchAdoptItemResult r;
      r.target_mac = p.target_mac;
      r.current_ip = p.current_ip;
      // The default outcome, so the branches that fail only have to fill in the error text.
      r.status = "error";
      const uint32_t remote = *ParseIPv4(p.current_ip);
      if (use_raw[i]) {
        r = ConfigureViaRawLink(ctx, req.network_interface, p);
      } else if (p.mode != "static") {
        r.error = "auto ip is not implemented";
      } else {
        // The adapter at the current address must be the one asked for: its answer to the wake
        // names its MAC.
        std::optional<ParsedResponse> line = router->DiscoveryOf(ctx, remote, client.timeout);
        if (!line || !MacsEqual(line->mac, p.target_mac)) {
          r.error = "target MAC " + p.target_mac + " was not found at current IP " + p.current_ip;
        } else {
          Result<std::unique_ptr<BatchTarget>> target = router->Target(p.current_ip);
          if (target.ok()) {
            r = ConfigureAlreadyInATMode(ctx, **target, p);
          } else {
            r.error = target.status().message();
          }
        }
      }
      Logf(
          "svc_discover: usr-dr134 configure result targetMac=%s currentIp=%s transport=%s "
          "status=%s err=%s",
          p.target_mac.c_str(), p.current_ip.c_str(), transport, r.status.c_str(), r.error.c_str());
      results[i] = std::move(r);
    });
  }
  // Must come before closing the router, which running tasks still use, and before the results are
  // read.
  for (std::thread& t : tasks) t.join();
  if (router) router->Close().IgnoreError();
  int ok = 0;
  for (const auto& r : results) ok += r.status == "completed" ? 1 : 0;
  adapters::BatchAdoptResult out;
  // One success is enough: 1 of 3 gives "completed" with "1/3 successful" in the message, so
  // callers must look at the single results to find failures.
  out.status = ok > 0 ? "completed" : "error";
  out.message = "USR-DR134 batch configuration completed: " + std::to_string(ok) + "/" +
                std::to_string(items.size()) + " successful";
  out.results = std::move(results);
  return out;
}

}  // namespace acs::discover::usr_dr134
