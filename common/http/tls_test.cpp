/*
 * Runs real servers on loopback ports and talks to them with libcurl or a raw socket.
 * MakeSelfSigned creates a fresh certificate in memory, which goes to the server as its identity
 * and to curl as the CA to trust, so verification stays on and no files are needed. Running keeps
 * a server serving on a second thread for the length of a scope; Fetch does one request on a
 * handle that the caller owns and may reuse. The tests cover serving and restarting, a client that
 * leaves mid-stream, and keys that Listen must refuse.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <future>

#include "common/http/server.h"
#include "common/testing/raw_http.h"

namespace acs::http {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1 and its key, both PEM.
TlsPem MakeSelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The URLs name an IP address, so the entry has to be of type IP and not DNS.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  // X509_add_ext stored a copy, so this one still has to be freed.
  X509_EXTENSION_free(san);
  // Signed last: the signature covers the fields and extensions set above, so a later change would
  // void it.
  X509_sign(cert, key, EVP_sha256());
  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the bytes are copied out before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  TlsPem pem;
  pem.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  pem.key_pem = to_pem(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

struct CurlResult {
  CURLcode rc = CURLE_OK;
  long code = 0;
  long new_connections = 0;
  std::string body;
};

// Returns the full chunk size; any other number would make libcurl end the transfer with
// CURLE_WRITE_ERROR.
size_t Collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// Options stay on the handle between calls, so the CA of an earlier call remains when ca_pem is
// empty; the body pointer is set anew each time because it refers to this call's result.
CurlResult Fetch(CURL* curl, const std::string& url, const std::string& ca_pem) {
  CurlResult r;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  if (!ca_pem.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  r.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.code);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &r.new_connections);
  return r;
}

// Binds in the constructor, so that addr() can be used as soon as listen_status() is ok, and
// serves on its own thread until Stop or destruction.
class Running {
 public:
  Running(ServerOptions opts, Handler h) : server_(std::move(opts), std::move(h)) {
    listen_ = server_.Listen();
    if (listen_.ok()) serve_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~Running() { Stop().IgnoreError(); }
  Status Stop() {
    // Invalid when Listen failed and after an earlier Stop, since get() empties the future; this
    // lets the destructor call Stop again.
    if (!serve_.valid()) return Status::Ok();
    // get() waits until Serve returns, so Shutdown has to come first.
    Status s = server_.Shutdown(std::chrono::steady_clock::now() + 2s);
    Status served = serve_.get();
    EXPECT_TRUE(served.ok()) << served.message();
    return s;
  }
  const Status& listen_status() const { return listen_; }
  std::string addr() const { return server_.BoundAddress(); }

 private:
  Server server_;
  Status listen_;
  std::future<Status> serve_;
};

TEST(TlsTest, HttpsListenerServesTheSameHandlerAndStartsAndStops) {
  Handler root = [](ResponseWriter& w, Request& r) {
    w.Write(std::string(r.tls ? "tls" : "plain") + " " + r.path);
  };
  ServerOptions plain_opts;
  // Port 0 lets the system choose a free port; BoundAddress tells which.
  plain_opts.addr = "127.0.0.1:0";
  Running plain(plain_opts, root);
  ASSERT_TRUE(plain.listen_status().ok());

  TlsPem pem = MakeSelfSigned();
  ServerOptions tls_opts;
  tls_opts.addr = "127.0.0.1:0";
  tls_opts.tls = pem;
  auto https = std::make_unique<Running>(tls_opts, root);
  ASSERT_TRUE(https->listen_status().ok()) << https->listen_status().message();

  CURL* curl = curl_easy_init();
  auto a = Fetch(curl, "https://" + https->addr() + "/x", pem.cert_pem);
  ASSERT_EQ(a.rc, CURLE_OK) << curl_easy_strerror(a.rc);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "tls /x");
  auto b = Fetch(curl, "https://" + https->addr() + "/y", pem.cert_pem);
  ASSERT_EQ(b.rc, CURLE_OK);
  EXPECT_EQ(b.body, "tls /y");
  EXPECT_EQ(b.new_connections, 0);  // kept alive
  auto c = Fetch(curl, "http://" + plain.addr() + "/z", "");
  EXPECT_EQ(c.body, "plain /z");
  curl_easy_cleanup(curl);

  // Plain HTTP spoken to the HTTPS port gets no HTTP answer; the listener goes on.
  {
    ::acs::testing::RawHttpClient raw(https->addr());
    raw.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(raw.WaitClosed());
    // rfind with position 0 matches only at the start, so this checks that the answer does not
    // begin with an HTTP status line.
    EXPECT_EQ(raw.buffered().rfind("HTTP/1.1", 0), std::string::npos);
  }

  // Stop HTTPS at run time, start it again with a new certificate; HTTP is not affected.
  EXPECT_TRUE(https->Stop().ok());
  https.reset();
  TlsPem pem2 = MakeSelfSigned();
  tls_opts.tls = pem2;
  Running again(tls_opts, root);
  ASSERT_TRUE(again.listen_status().ok());
  CURL* curl2 = curl_easy_init();
  auto d = Fetch(curl2, "https://" + again.addr() + "/again", pem2.cert_pem);
  ASSERT_EQ(d.rc, CURLE_OK) << curl_easy_strerror(d.rc);
  EXPECT_EQ(d.body, "tls /again");
  auto e = Fetch(curl2, "http://" + plain.addr() + "/still", "");
  EXPECT_EQ(e.body, "plain /still");
  curl_easy_cleanup(curl2);
}

TEST(TlsTest, ClientGoingAwayCancelsAStreamOverTls) {
  TlsPem pem = MakeSelfSigned();
  ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.tls = pem;
  // Declared before the server, so that it outlives the handler that sets it.
  std::promise<bool> cancelled;
  Running https(opts, [&](ResponseWriter& w, Request& r) {
    w.Write(": ok\n\n");
    // The client aborts on its first bytes, so these have to leave the server before the handler
    // starts waiting.
    w.Flush();
    cancelled.set_value(r.cancel.WaitFor(10s));
  });
  ASSERT_TRUE(https.listen_status().ok());
  CURL* curl = curl_easy_init();
  std::string url = "https://" + https.addr() + "/sse";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_blob blob{const_cast<char*>(pem.cert_pem.data()), pem.cert_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  // Abort the transfer as soon as the first bytes arrive.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t, void*) -> size_t { return 0; });
  CURLcode rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_WRITE_ERROR);
  curl_easy_cleanup(curl);  // closes the connection
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(TlsTest, UnusableKeyIsRefusedAtListen) {
  TlsPem pem = MakeSelfSigned();
  TlsPem other = MakeSelfSigned();
  // The key of another certificate, an unreadable certificate and an unreadable key, in that
  // order; each must be refused before anything is served.
  struct Case {
    TlsPem pem;
  } cases[] = {
      {{pem.cert_pem, other.key_pem}}, {{"not a cert", pem.key_pem}}, {{pem.cert_pem, "junk"}}};
  for (const auto& tc : cases) {
    ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.tls = tc.pem;
    Server s(opts, [](ResponseWriter&, Request&) {});
    EXPECT_EQ(s.Listen().code(), StatusCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace acs::http
