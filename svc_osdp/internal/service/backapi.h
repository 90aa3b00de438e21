// The OSDP service's calls of the back end: the configuration slice of its line, the resolution
// of stored secrets (secure-channel keys), the write of a device's properties and the seeding of
// missing lines. Every call carries the service token (through fieldsvc::BackClient) and ends
// within 10 s (6 s per exchange for seeding). No call retries; failures go to the caller.
#pragma once

#include <memory>
#include <string>

#include "common/fieldsvc/backclient.h"
#include "common/httpclient/httpclient.h"
#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_osdp/internal/service/model.h"

namespace acs::osdpsvc::service {

// One path segment and one query value escaped for a URL.
using httpclient::PathEscape;
using httpclient::QueryEscape;

class BackAPI {
 public:
  BackAPI(std::string base_url, std::string token);
  virtual ~BackAPI() = default;

  const std::string& base_url() const { return client_.base_url(); }

  // GET /api/hw/api/v1/osdp/config. Errors: transport and JSON errors, "svc_back status %d: %s".
  virtual Result<OsdpConfigSlice> FetchOsdpConfig(const std::string& serial, int64_t line_no) const;
  // POST /api/security/api/v1/secrets/<ref>/resolve with {"usage"}; the value, which must not be
  // blank ("secret %s resolved to empty value"). The value is never logged.
  virtual Result<std::string> ResolveSecretString(const std::string& ref,
                                                  const std::string& usage) const;
  // The same resolution with the secret's description: its algorithm and the metadata members
  // "cardType" and "cryptoMethod" (empty when absent or not texts).
  struct ResolvedSecret {
    std::string value;
    std::string algorithm, card_type, crypto_method;
  };
  virtual Result<ResolvedSecret> ResolveSecret(const std::string& ref,
                                               const std::string& usage) const;
  // POST /api/security/api/v1/secrets: a new secret of material "osdp_scbk" (usage "osdp_scbk")
  // holding `key_hex`, the secure-channel key this service installs on the device, with the
  // metadata members "deviceId", "installedBy" and "creationMark" (`mark`, which names this one
  // creation); its reference. Errors: transport and JSON errors, "svc_back status %d: %s",
  // "secret store answered no reference". The key is never logged.
  virtual Result<std::string> CreateSCBKSecret(int64_t device_id, const std::string& key_hex,
                                               const std::string& mark) const;
  // GET /api/security/api/v1/secrets?usage=osdp_scbk: the reference of the secret that an earlier
  // CreateSCBKSecret of this device with `mark` made, or empty when there is none. Errors:
  // transport and JSON errors, "svc_back status %d: %s".
  virtual Result<std::string> FindSCBKSecret(int64_t device_id, const std::string& mark) const;
  // PUT /api/hw/api/v1/devices/<id> with {"props"}. "back base url is empty", "svc_back status %d:
  // %s".
  virtual Status PersistDeviceProps(int64_t device_id, const json::Json& props) const;
  // GET /api/hw/api/v1/firmware/<name>/content, written from the start of `fd` and synced to
  // disk; the byte count and the lower-case hex SHA-256 of what was written. Ends within 120 s.
  // Errors: "firmware name is empty", transport errors, "svc_back status %d: %s" (at most 4096
  // bytes of the answer), write errors.
  struct Download {
    int64_t bytes = 0;
    std::string sha256;
  };
  virtual Result<Download> DownloadFirmware(const std::string& name, int fd,
                                            const CancelToken& cancel) const;
  // Creates the owned seed lines that the back end does not have yet; every problem is a failed
  // line.
  SeedLinesResult SeedLinesCreateOnly(const std::string& serial,
                                      const std::vector<SeedLine>& lines) const;

 private:
  fieldsvc::BackClient client_;
  fieldsvc::BackClient seed_client_;
  fieldsvc::BackClient firmware_client_;
};

}  // namespace acs::osdpsvc::service
