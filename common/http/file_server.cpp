/*
 * Answers requests from a directory tree with file bytes, a precompressed sibling, a listing, a
 * redirect or an error. The handler cleans the path and passes it to ServeFile, which resolves it
 * to a real path under the root, opens that, and decides from the open descriptor's stat data.
 * Regular files go on to ServeFileOrGzip, which picks the descriptor to send, and then to
 * ServeContent, which settles headers, conditions and range before it streams. Headers have to be
 * set before the status is written, so the order of these steps matters.
 */
#include "common/http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "common/http/compress.h"

namespace acs::http {
namespace {

using SysClock = std::chrono::system_clock;

// Owns one descriptor and closes it on every return path; copying is deleted so that it is closed
// once. A negative value from a failed open is accepted, so callers construct first and test get()
// afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// ENOTDIR arises when a path goes on below a regular file, as in /a.txt/b, and ELOOP also when
// O_NOFOLLOW meets a link. Both count as not found.
void HttpErrorFromErrno(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
    PlainError(w, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    PlainError(w, 403, "403 Forbidden");
  } else {
    PlainError(w, 500, "500 Internal Server Error");
  }
}

// The callers pass a relative path, which the client resolves against the URL it asked for. The
// query string is carried over.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string new_path) {
  if (!r.raw_query.empty()) new_path += "?" + r.raw_query;
  w.headers().Set("Location", new_path);
  w.WriteHeader(301);
}

// Trailing slashes go first, so "/docs/a/" gives "a", while "/" gives an empty string.
std::string BaseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Resolves `name` (a cleaned path starting with "/") under `root` with every symbolic link
// followed; fails with ENOENT when the result leaves the tree.
int ResolveInside(const std::string& root, const std::string& name, std::string* out) {
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) return errno;
  std::string real_root = buf;
  std::string full = real_root + (name == "/" ? "" : name);
  if (::realpath(full.c_str(), buf) == nullptr) return errno;
  std::string real = buf;
  if (real != real_root) {
    std::string prefix = real_root == "/" ? "/" : real_root + "/";
    if (!real.starts_with(prefix)) return ENOENT;
  }
  *out = real;
  return 0;
}

// Keeps the fraction of a second; callers that compare with HTTP dates must round down first.
SysClock::time_point ModTime(const struct stat& st) {
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts digits alone, without sign or blanks, and leaves *out untouched on failure. The limit of
// 18 digits keeps the value below 10^18, so the int64_t sum cannot overflow.
bool ParseNonNegative(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

struct ByteRange {
  int64_t start;
  int64_t length;
};

// kInvalid is a malformed header; kNoOverlap is a readable one whose ranges all start at or past
// the end of the file. ServeContent answers both with 416 and different text.
enum class RangeError { kNone, kInvalid, kNoOverlap };

// Turns inclusive byte positions into start and length. For a size of 1000, "bytes=0-99,-50" gives
// {0, 100} and {950, 50}, and "bytes=200-" gives {200, 800}. Empty list items are skipped, so
// kNone can come with no ranges at all.
RangeError ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>* ranges) {
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeError::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = Trim(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view start = Trim(ra.substr(0, dash));
      std::string_view end = Trim(ra.substr(dash + 1));
      ByteRange r{};
      int64_t v = 0;
      if (start.empty()) {
        if (end.empty() || !ParseNonNegative(end, &v)) return RangeError::kInvalid;
        // A suffix longer than the file means the whole file: "-5000" of 1000 bytes starts at 0.
        if (v > size) v = size;
        r.start = size - v;
        r.length = size - r.start;
      } else {
        if (!ParseNonNegative(start, &v)) return RangeError::kInvalid;
        // A start past the end drops this range alone, since a later one may still fit:
        // "bytes=5000-,0-9" of 1000 bytes leaves {0, 10}.
        if (v >= size) {
          no_overlap = true;
          if (comma == std::string_view::npos) break;
          s.remove_prefix(comma + 1);
          continue;
        }
        r.start = v;
        if (end.empty()) {
          r.length = size - r.start;
        } else {
          int64_t e = 0;
          if (!ParseNonNegative(end, &e) || r.start > e) return RangeError::kInvalid;
          // The end is inclusive and may exceed the file: "990-2000" of 1000 bytes becomes 990 to
          // 999, length 10.
          if (e >= size) e = size - 1;
          r.length = e - r.start + 1;
        }
      }
      ranges->push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges->empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// Answers 304/412 when the request's conditions say so; true when an answer was given.
bool CheckPreconditions(ResponseWriter& w, const Request& r, SysClock::time_point mod_time,
                        bool* use_range) {
  // HTTP dates have whole seconds. Without rounding down, a file changed at 10.7 s would look
  // newer than the 10 s the client sends back, and would not yield a 304.
  auto mod_secs = std::chrono::floor<std::chrono::seconds>(mod_time);
  // A time of exactly the epoch counts as unknown, which turns the date conditions off.
  bool has_mod = mod_time.time_since_epoch().count() != 0;
  std::string ius = r.headers.Get("If-Unmodified-Since");
  if (!ius.empty() && has_mod && !r.headers.Has("If-Match")) {
    auto t = ParseHTTPTime(ius);
    if (t && mod_secs > *t) {
      w.WriteHeader(412);
      return true;
    }
  }
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  // A 304 has no body, so the headers that describe one, set earlier by the callers, are taken out
  // again.
  auto not_modified = [&] {
    Headers& h = w.headers();
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    w.WriteHeader(304);
  };
  std::string inm = r.headers.Get("If-None-Match");
  // If-None-Match, even when it does not match, keeps If-Modified-Since from being looked at.
  if (!inm.empty()) {
    // No entity tags are issued, so only "*" (any current file) can match.
    if (Trim(inm) == "*") {
      if (get_or_head) {
        not_modified();
      } else {
        w.WriteHeader(412);
      }
      return true;
    }
  } else if (get_or_head && has_mod) {
    std::string ims = r.headers.Get("If-Modified-Since");
    if (!ims.empty()) {
      auto t = ParseHTTPTime(ims);
      if (t && mod_secs <= *t) {
        not_modified();
        return true;
      }
    }
  }
  *use_range = get_or_head && r.headers.Has("Range");
  std::string if_range = r.headers.Get("If-Range");
  // The range holds only if the client's partial copy has exactly this modification time;
  // otherwise the whole file is sent, so that pieces of two versions are not joined.
  if (*use_range && !if_range.empty()) {
    auto t = ParseHTTPTime(if_range);
    if (!t || !has_mod || mod_secs != *t) *use_range = false;
  }
  return false;
}

// `st` must belong to `fd`, because its size becomes the Content-Length. `name` serves only to
// find the type, and a Content-Type already set is kept.
void ServeContent(ResponseWriter& w, const Request& r, const std::string& name, int fd,
                  const struct stat& st) {
  int64_t size = st.st_size;
  Headers& h = w.headers();
  if (!h.Has("Content-Type")) {
    std::string ctype = ContentTypeByExtension(name);
    if (ctype.empty()) {
      char buf[512];
      // pread takes its own offset, so sniffing the first bytes does not move the position for the
      // send loop.
      ssize_t n = ::pread(fd, buf, sizeof(buf), 0);
      if (n < 0) {
        PlainError(w, 500, "seeker can't seek");
        return;
      }
      ctype = DetectContentType(std::string_view(buf, static_cast<size_t>(n)));
    }
    h.Set("Content-Type", ctype);
  }
  SysClock::time_point mod = ModTime(st);
  if (mod.time_since_epoch().count() != 0) h.Set("Last-Modified", FormatHTTPTime(mod));
  bool use_range = false;
  if (CheckPreconditions(w, r, mod, &use_range)) return;

  int code = 200;
  int64_t offset = 0;
  int64_t send = size;
  if (use_range) {
    std::vector<ByteRange> ranges;
    RangeError err = ParseRange(r.headers.Get("Range"), size, &ranges);
    if (err != RangeError::kNone) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      PlainError(
          w, 416,
          err == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range");
      return;
    }
    int64_t sum = 0;
    for (const auto& br : ranges) sum += br.length;
    // Just a single range is answered with 206: "bytes=100-199" of 1000 bytes gives offset 100,
    // send 100 and "bytes 100-199/1000". With several ranges, offset and send stay as they are and
    // the whole file goes out with 200.
    if (ranges.size() == 1 && sum <= size) {
      code = 206;
      offset = ranges[0].start;
      send = ranges[0].length;
      h.Set("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                 std::to_string(offset + send - 1) + "/" + std::to_string(size));
    }
  }
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Length", std::to_string(send));
  w.WriteHeader(code);
  if (r.method == "HEAD") return;
  std::vector<char> buf(32 * 1024);
  while (send > 0) {
    // The last block is cut to what remains, so a file that grows meanwhile cannot exceed the
    // declared length. 70000 bytes go out as 32768, 32768 and 4464.
    size_t want = static_cast<size_t>(std::min<int64_t>(send, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, offset);
    if (n <= 0) return;  // the file shrank or failed: the connection closes short of the length
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    offset += n;
    send -= n;
  }
}

// Serves `real` (the file `name`, open as `fd`), or its precompressed sibling `real`.gz when the
// client takes gzip and asks for no byte range.
void ServeFileOrGzip(ResponseWriter& w, const Request& r, const std::string& name,
                     const std::string& real, int fd, const struct stat& st) {
  const std::string gz_path = real + ".gz";
  // This path does not pass through ResolveInside, so O_NOFOLLOW refuses a .gz that is itself a
  // link and could lead out of the tree. As `real` is resolved, the sibling is sought beside a
  // link's target.
  Fd gz(::open(gz_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat gst {};
  if (gz.get() < 0 || ::fstat(gz.get(), &gst) != 0 || !S_ISREG(gst.st_mode))
    return ServeContent(w, r, name, fd, st);
  Headers& h = w.headers();
  // Set for the plain answer too once a sibling exists, since caches must keep the two forms
  // apart.
  h.Add("Vary", "Accept-Encoding");
  if (r.headers.Has("Range") || !AcceptsGzip(r.headers.Get("Accept-Encoding")))
    return ServeContent(w, r, name, fd, st);
  if (!h.Has("Content-Type")) {
    const std::string ctype = ContentTypeByExtension(name);
    if (!ctype.empty()) h.Set("Content-Type", ctype);
  }
  h.Set("Content-Encoding", "gzip");
  // The .gz file's own stat data goes along, so length and modification time describe the bytes
  // sent, while `name` still gives the type of the unpacked content.
  ServeContent(w, r, name, gz.get(), gst);
}

void DirList(ResponseWriter& w, const Request& r, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    PlainError(w, 500, "Error reading directory");
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report no type, and a link needs its target's type, so stat follows it. If
    // that fails, as for a dangling link, the entry is listed as a non-directory.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      if (::stat((dir + "/" + n).c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    entries.emplace_back(n, is_dir);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting by bytes makes the listing repeatable.
  std::sort(entries.begin(), entries.end());
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& [n, is_dir] : entries) {
    std::string shown = is_dir ? n + "/" : n;
    // The link is escaped for the URL and then for the HTML attribute, the visible text for HTML
    // alone. The slash on directories spares the client the redirect in ServeFile.
    body += "<a href=\"" + HtmlEscape(EscapePath(shown)) + "\">" + HtmlEscape(shown) + "</a>\n";
  }
  body += "</pre>\n";
  w.headers().Set("Content-Type", "text/html; charset=utf-8");
  if (r.method == "HEAD") {
    w.WriteHeader(200);
    return;
  }
  w.Write(body);
}

// `name` is the cleaned path and selects the file, while the redirects are decided on r.path,
// which still shows a trailing slash.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& root,
               const std::string& name) {
  constexpr std::string_view kIndex = "/index.html";
  const std::string& url = r.path;
  // Gives the index page one URL: "./" turns /docs/index.html into /docs/. This comes before any
  // lookup, so it applies whether or not the file exists.
  if (url.size() >= kIndex.size() &&
      url.compare(url.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    LocalRedirect(w, r, "./");
    return;
  }
  // c_str() would end at the NUL, and a different, shorter path would be opened.
  if (name.find('\0') != std::string::npos) {
    PlainError(w, 404, "404 page not found");
    return;
  }
  std::string real;
  if (int err = ResolveInside(root, name, &real); err != 0) {
    HttpErrorFromErrno(w, err);
    return;
  }
  // `real` had no links when it was resolved. If its last component has become one since, the open
  // fails with ELOOP and the answer is 404.
  Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    HttpErrorFromErrno(w, errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    HttpErrorFromErrno(w, errno);
    return;
  }
  bool ends_slash = !url.empty() && url.back() == '/';
  if (S_ISDIR(st.st_mode)) {
    // Without the slash, relative links in the page would resolve one level too high. For /docs
    // the target "docs/" leads to /docs/.
    if (!ends_slash) {
      LocalRedirect(w, r, BaseName(url) + "/");
      return;
    }
    std::string index_real;
    // The index may be a link, so it is resolved and checked like any other name. A failure here
    // is no error and falls through to the listing.
    if (ResolveInside(root, (name == "/" ? "" : name) + std::string(kIndex), &index_real) == 0) {
      Fd ifd(::open(index_real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      struct stat ist {};
      if (ifd.get() >= 0 && ::fstat(ifd.get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
        ServeFileOrGzip(w, r, "index.html", index_real, ifd.get(), ist);
        return;
      }
    }
    bool use_range = false;
    if (CheckPreconditions(w, r, ModTime(st), &use_range)) return;
    w.headers().Set("Last-Modified", FormatHTTPTime(ModTime(st)));
    DirList(w, r, real);
    return;
  }
  // The reverse case: /a.txt/ is sent to "../a.txt", which resolves to /a.txt.
  if (ends_slash) {
    LocalRedirect(w, r, "../" + BaseName(url));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    PlainError(w, 404, "404 page not found");
    return;
  }
  ServeFileOrGzip(w, r, name, real, fd.get(), st);
}

}  // namespace

// Only the part after the last dot of the last path component counts: "a.tar.gz" gives gz, and
// "/v1.2/readme" has none. An empty result makes ServeContent sniff the content.
std::string ContentTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot + 1));
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"yaml", "application/yaml"},
      {"yml", "application/yaml"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

Handler FileServer(std::string root_dir) {
  return [root = std::move(root_dir)](ResponseWriter& w, Request& r) {
    std::string upath = r.path;
    if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
    // The adjusted path goes into a copy, so the caller's request stays unchanged.
    Request req = r;
    req.path = upath;
    ServeFile(w, req, root, PathClean(upath));
  };
}

}  // namespace acs::http
