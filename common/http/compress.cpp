#include "common/http/compress.h"

#include <zlib.h>

#include <optional>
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

// One gzip member made piece by piece: Add compresses `data` and appends what zlib hands out,
// ending with a sync point (Z_SYNC_FLUSH: everything so far can be decoded) or the member's end
// (Z_FINISH). False once zlib failed; the member is then unusable.
class Deflater {
 public:
  explicit Deflater(int level) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool Add(std::string_view data, int flush, std::string& out) {
    if (!ok_) return false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      const size_t at = out.size();
      const size_t room = deflateBound(&z_, z_.avail_in) + 64;
      out.resize(at + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z_.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&z_, flush);
      out.resize(at + room - z_.avail_out);
      if (rc == Z_STREAM_END) return true;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return ok_ = false;
      // Done when all input went in and zlib had room left over (it has nothing more to hand).
      if (z_.avail_in == 0 && z_.avail_out != 0 && flush != Z_FINISH) return true;
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Holds a JSON answer back until the handler returns, then sends it compressed when it is worth
// it. A JSON answer that the handler flushes once it holds at least the threshold goes on as one
// gzip stream: what is held and every later write are compressed, each flush a sync point, so the
// client decodes what came so far. Everything else passes straight through.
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
    if (mode_ == Mode::kStream) return Compress(data, Z_NO_FLUSH);
    held_.append(data);
    return true;
  }

  bool Flush() override {
    if (mode_ == Mode::kHold && held_.size() >= min_) {
      StartStream();
      return Compress(std::exchange(held_, std::string()), Z_SYNC_FLUSH) && inner_.Flush();
    }
    if (mode_ == Mode::kStream) return Compress({}, Z_SYNC_FLUSH) && inner_.Flush();
    if (mode_ == Mode::kHold) Release(false);
    Pass();
    return inner_.Flush();
  }

  // After the handler returned: the held answer, compressed when it is large enough, or the end
  // of the stream.
  void Finish() {
    if (mode_ == Mode::kStream) {
      (void)Compress({}, Z_FINISH);  // fails only when the client is gone
      return;
    }
    if (mode_ == Mode::kHold) Release(held_.size() >= min_);
    Pass();
  }

 private:
  enum class Mode { kUndecided, kHold, kStream, kPass };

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

  void MarkCompressed() {
    Headers& h = inner_.headers();
    h.Set("Content-Encoding", "gzip");
    h.Add("Vary", "Accept-Encoding");
  }

  void StartStream() {
    MarkCompressed();
    inner_.headers().Del("Content-Length");
    inner_.WriteHeader(status_ != 0 ? status_ : 200);
    deflater_.emplace(1);
    mode_ = Mode::kStream;
  }

  bool Compress(std::string_view data, int flush) {
    std::string out;
    if (!deflater_->Add(data, flush, out)) return false;
    return out.empty() || inner_.Write(out);
  }

  void Release(bool compress) {
    std::string body = std::move(held_);
    held_.clear();
    if (compress) {
      std::string gz = Gzip(body);
      if (!gz.empty() && gz.size() < body.size()) {
        MarkCompressed();
        Headers& h = inner_.headers();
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
  std::optional<Deflater> deflater_;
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
  Deflater d(level);
  std::string out;
  if (!d.Add(data, Z_FINISH, out)) return {};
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
