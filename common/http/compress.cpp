#include "common/http/compress.h"

#include <zlib.h>

#include <utility>

#include "common/http/headers.h"

namespace acs::http {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A zero quality ("q=0", "q=0.0", "q=0.000").
bool ZeroQuality(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = Trim(p.substr(2));
    if (v.empty() || v[0] != '0') return false;
    for (char c : v.substr(1))
      if (c != '.' && c != '0') return false;
    return true;
  }
  return false;
}

bool IsJson(std::string_view content_type) {
  std::string_view type = Trim(content_type.substr(0, content_type.find(';')));
  return EqualFoldAscii(type, "application/json") ||
         (type.size() > 5 && EqualFoldAscii(type.substr(type.size() - 5), "+json"));
}

// Holds a JSON answer back until the handler returns, then sends it compressed when it is worth
// it; everything else passes straight through.
class CompressingWriter : public ResponseWriter {
 public:
  CompressingWriter(ResponseWriter& inner, size_t min_bytes) : inner_(inner), min_(min_bytes) {}

  Headers& headers() override { return inner_.headers(); }
  // The status waits with the body: the headers may change until the answer is released.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    if (mode_ == Mode::kPass) inner_.WriteHeader(status);
  }
  int status() const override { return status_ != 0 ? status_ : inner_.status(); }
  bool header_written() const override { return status_ != 0 || inner_.header_written(); }

  bool Write(std::string_view data) override {
    if (mode_ == Mode::kUndecided) Decide();
    if (mode_ == Mode::kPass) return inner_.Write(data);
    held_.append(data);
    return true;
  }

  bool Flush() override {
    if (mode_ == Mode::kHold) Release(false);
    Pass();
    return inner_.Flush();
  }

  // After the handler returned: the held answer, compressed when it is large enough.
  void Finish() {
    if (mode_ == Mode::kHold) Release(held_.size() >= min_);
    Pass();
  }

 private:
  enum class Mode { kUndecided, kHold, kPass };

  void Pass() {
    if (mode_ != Mode::kPass && status_ != 0) inner_.WriteHeader(status_);
    mode_ = Mode::kPass;
  }

  void Decide() {
    const Headers& h = inner_.headers();
    const bool hold = (status_ == 0 || status_ == 200) && IsJson(h.Get("Content-Type")) &&
                      !h.Has("Content-Encoding") && !h.Has("Content-Range");
    if (hold)
      mode_ = Mode::kHold;
    else
      Pass();
  }

  void Release(bool compress) {
    std::string body = std::move(held_);
    held_.clear();
    if (compress) {
      std::string gz = Gzip(body);
      if (!gz.empty() && gz.size() < body.size()) {
        Headers& h = inner_.headers();
        h.Set("Content-Encoding", "gzip");
        h.Add("Vary", "Accept-Encoding");
        if (h.Has("Content-Length")) h.Set("Content-Length", std::to_string(gz.size()));
        body = std::move(gz);
      }
    }
    Pass();
    (void)inner_.Write(body);  // fails only when the client is gone
  }

  ResponseWriter& inner_;
  const size_t min_;
  int status_ = 0;
  Mode mode_ = Mode::kUndecided;
  std::string held_;
};

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = Trim(item.substr(0, semi));
    if (!EqualFoldAscii(coding, "gzip") && coding != "*") continue;
    if (!ZeroQuality(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1)))
      return true;
  }
  return false;
}

std::string Gzip(std::string_view data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  out.resize(n);
  return out;
}

Handler CompressLargeJson(Handler next, size_t min_bytes) {
  return [next = std::move(next), min_bytes](ResponseWriter& w, Request& r) {
    if (r.method == "HEAD" || !AcceptsGzip(r.headers.Get("Accept-Encoding"))) return next(w, r);
    CompressingWriter cw(w, min_bytes);
    next(cw, r);
    cw.Finish();
  };
}

}  // namespace acs::http
