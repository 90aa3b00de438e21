#include "common/http/mux.h"

#include <algorithm>
#include <stdexcept>

namespace acs::http {

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path(p);
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::string cleaned = PathClean(path);
  if (path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

void NotFound(ResponseWriter& w, Request& r) { PlainError(w, 404, "404 page not found"); }

void Mux::Handle(const std::string& pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("http: invalid pattern \"" + pattern + "\"");
  }
  if (!handler) throw std::invalid_argument("http: nil handler for \"" + pattern + "\"");
  if (exact_.count(pattern) != 0) {
    throw std::invalid_argument("http: multiple registrations for " + pattern);
  }
  exact_.emplace(pattern, std::move(handler));
  if (pattern.back() == '/') {
    subtrees_.push_back(pattern);
    std::stable_sort(
        subtrees_.begin(), subtrees_.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
}

const Handler* Mux::Match(const std::string& path) const {
  auto it = exact_.find(path);
  if (it != exact_.end()) return &it->second;
  for (const std::string& p : subtrees_) {
    if (path.starts_with(p)) return &exact_.find(p)->second;
  }
  return nullptr;
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.proto != "HTTP/1.0") w.headers().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  auto redirect_to = [&](const std::string& path) {
    std::string url = EscapePath(r.mount_prefix + path);
    if (!r.raw_query.empty()) url += "?" + r.raw_query;
    Redirect(w, r, url, 301);
  };
  if (r.method != "CONNECT") {
    std::string cleaned = CleanRequestPath(r.path);
    if (cleaned != r.path) {
      redirect_to(cleaned);
      return;
    }
  }
  // A subtree root asked for without its slash, when that path has no pattern of its own.
  if (exact_.count(r.path) == 0 && exact_.count(r.path + "/") != 0) {
    redirect_to(r.path + "/");
    return;
  }
  const Handler* h = Match(r.path);
  if (h == nullptr) {
    NotFound(w, r);
    return;
  }
  (*h)(w, r);
}

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  out.reserve(exact_.size());
  for (const auto& [pattern, handler] : exact_) out.push_back(pattern);
  return out;
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

Handler SharedMuxHandler(std::shared_ptr<const Mux> mux) {
  return [mux = std::move(mux)](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace acs::http
