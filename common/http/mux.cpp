/*
 * Stores path patterns, method-and-parameter templates and prefix guards, and sends a request to a
 * handler, a redirect or an error answer. The two Handle overloads fill exact_ and subtrees_ or
 * templates_, and GuardPrefix fills guards_; bad input throws before anything is stored. ServeHTTP
 * then reads these members in a fixed order, with MatchTemplate picking a template, ServeTemplate
 * running its checks, and Match falling back to subtree patterns. The sorted vectors carry
 * precedence: their order decides which subtree wins and which guard runs first.
 */
#include "common/http/mux.h"

#include <algorithm>
#include <stdexcept>

namespace acs::http {

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path(p);
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::string cleaned = PathClean(path);
  // PathClean drops a trailing slash, so it is put back: "/a/./" becomes "/a" and then "/a/". A
  // result of "/" stays as it is, or "//" would be rebuilt as "//".
  if (path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

void NotFound(ResponseWriter& w, Request& r) { PlainError(w, 404, "404 page not found"); }

namespace {

bool IsParam(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// "{name...}": the rest of the path, one segment or more.
bool IsRest(std::string_view segment) { return IsParam(segment) && segment.ends_with("...}"); }

// Needs a segment that passed IsParam. "{rest...}" loses its braces, then the three dots, and
// gives "rest".
std::string_view ParamName(std::string_view segment) {
  segment = segment.substr(1, segment.size() - 2);
  if (segment.ends_with("...")) segment.remove_suffix(3);
  return segment;
}

// The segments of a path below its leading "/" ("/" has none).
std::vector<std::string_view> Segments(std::string_view path) {
  // The views point into the caller's string, which must outlive them. "/a/b/" gives "a", "b" and
  // an empty last segment, the mark MatchTemplate reads as a trailing slash.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty()) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) out.emplace_back();  // a trailing "/"
  }
  return out;
}

bool ParseDecimal(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // The negative range reaches one further than the positive one, 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot exceed the limit. For a positive number with
    // v at 922337203685477580 a 7 still fits, while an 8 lowers the quotient to 922337203685477579
    // and is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// std::function values cannot be compared, so types are matched by parameter name and guards by
// presence. The parsers, refusals and guard of a later route are then dropped in favour of those
// the template got first.
bool SameOptions(const RouteOptions& a, const RouteOptions& b) {
  if (a.check != b.check || a.trailing_slash != b.trailing_slash) return false;
  if (static_cast<bool>(a.guard) != static_cast<bool>(b.guard)) return false;
  if (a.params.size() != b.params.size()) return false;
  for (const auto& [name, type] : a.params)
    if (b.params.count(name) == 0) return false;
  return true;
}

}  // namespace

ParamType Int64Param(Handler refuse) {
  return ParamType{[](std::string_view s, int64_t* n) { return ParseDecimal(s, n); },
                   std::move(refuse)};
}

void Mux::Handle(const std::string& pattern, Handler handler) {
  if (pattern.find(' ') != std::string::npos || pattern.find('{') != std::string::npos) {
    return Handle(pattern, std::move(handler), RouteOptions{});
  }
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("http: invalid pattern \"" + pattern + "\"");
  }
  if (!handler) throw std::invalid_argument("http: nil handler for \"" + pattern + "\"");
  if (exact_.count(pattern) != 0) {
    throw std::invalid_argument("http: multiple registrations for " + pattern);
  }
  exact_.emplace(pattern, std::move(handler));
  if (pattern.back() == '/') {
    // Longest first lets Match stop at its first hit: "/api/hw/" is tried before "/".
    subtrees_.push_back(pattern);
    std::stable_sort(
        subtrees_.begin(), subtrees_.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
}

// Routes with the same path text share one Template, with handlers keyed by method. "/x/{id}" and
// "/x/{no}" are thus two templates, and for a path that fits both equally MatchTemplate keeps the
// one registered first.
void Mux::Handle(const std::string& pattern, Handler handler, RouteOptions options) {
  std::string method, path = pattern;
  if (size_t blank = pattern.find(' '); blank != std::string::npos) {
    method = pattern.substr(0, blank);
    path = pattern.substr(blank + 1);
  }
  auto invalid = [&](const std::string& why) {
    throw std::invalid_argument("http: " + why + " \"" + pattern + "\"");
  };
  // The last test refuses " /x", whose method would come out empty and pass for a route of every
  // method.
  if (path.empty() || path.front() != '/' || (method.empty() && pattern.front() == ' ')) {
    invalid("invalid pattern");
  }
  if (path.size() > 1 && path.back() == '/') invalid("a route names one path, not a subtree:");
  if (!handler) invalid("nil handler for");
  std::vector<std::string> segments;
  for (std::string_view s : Segments(path)) segments.emplace_back(s);
  // Written as i + 1 because size() - 1 would wrap around for "/", which has no segments.
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (IsRest(segments[i])) invalid("a rest parameter that is not the last segment in");
  }
  for (const auto& [name, type] : options.params) {
    if (std::none_of(segments.begin(), segments.end(), [&, &name = name](const std::string& s) {
          return IsParam(s) && ParamName(s) == name;
        })) {
      invalid("no parameter " + name + " in");
    }
    if (!type.parse || !type.refuse) invalid("parameter type without parse or refusal in");
  }
  for (Template& t : templates_) {
    if (t.path != path) continue;
    if (!SameOptions(t.options, options)) invalid("other options for the template of");
    if (!t.by_method.emplace(method, std::move(handler)).second) {
      invalid("multiple registrations for");
    }
    return;
  }
  Template t{path, std::move(segments), std::move(options), {}};
  t.by_method.emplace(method, std::move(handler));
  templates_.push_back(std::move(t));
}

void Mux::GuardPrefix(const std::string& prefix, Guard guard) {
  if (prefix.empty() || prefix.front() != '/' || (prefix.size() > 1 && prefix.back() == '/')) {
    throw std::invalid_argument("http: invalid guard prefix \"" + prefix + "\"");
  }
  if (!guard) throw std::invalid_argument("http: nil guard for \"" + prefix + "\"");
  for (const auto& [p, g] : guards_) {
    if (p == prefix) throw std::invalid_argument("http: multiple guards for \"" + prefix + "\"");
  }
  guards_.emplace_back(prefix, std::move(guard));
  // Prefixes that cover the same path nest in each other, so shortest first means outermost first.
  std::stable_sort(guards_.begin(), guards_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
}

void Mux::SetMethodNotAllowed(Handler handler) { method_not_allowed_ = std::move(handler); }

const Handler* Mux::Match(const std::string& path) const {
  auto it = exact_.find(path);
  if (it != exact_.end()) return &it->second;
  for (const std::string& p : subtrees_) {
    if (path.starts_with(p)) return &exact_.find(p)->second;
  }
  return nullptr;
}

const Mux::Template* Mux::MatchTemplate(const std::string& path,
                                        std::vector<PathParam>* params) const {
  if (templates_.empty()) return nullptr;
  std::vector<std::string_view> segs = Segments(path);
  const bool slash = !segs.empty() && segs.back().empty();
  auto rest_of = [](const Template& t) { return !t.segments.empty() && IsRest(t.segments.back()); };
  // Whether `a` is more specific than `b`: a template without a rest parameter, then the longer
  // one, then at the first segment where they differ a literal beats a parameter.
  auto more_specific = [&](const Template& a, const Template& b) {
    if (rest_of(a) != rest_of(b)) return !rest_of(a);
    if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
    for (size_t i = 0; i < a.segments.size(); ++i) {
      bool pa = IsParam(a.segments[i]), pb = IsParam(b.segments[i]);
      if (pa != pb) return !pa;
    }
    return false;
  };
  const Template* best = nullptr;
  size_t best_n = 0;
  for (const Template& t : templates_) {
    size_t n = segs.size();
    // A trailing slash is accepted by templates that allow it, and its empty segment is left out
    // of n and so of a rest value.
    if (slash) {
      if (!t.options.trailing_slash) continue;
      --n;
    }
    const bool rest = rest_of(t);
    // With a rest parameter n may exceed the template's segment count, otherwise it must equal it;
    // either way segs[i] below stays in range.
    if (rest ? n < t.segments.size() : n != t.segments.size()) continue;
    bool match = true;
    for (size_t i = 0; i < t.segments.size() && match; ++i) {
      const std::string& want = t.segments[i];
      match = IsParam(want) ? !segs[i].empty() : want == segs[i];
    }
    if (!match || (best != nullptr && !more_specific(t, *best))) continue;
    best = &t;
    best_n = n;
  }
  if (best == nullptr) return nullptr;
  params->clear();
  for (size_t i = 0; i < best->segments.size(); ++i) {
    const std::string& seg = best->segments[i];
    if (!IsParam(seg)) continue;
    std::string text(segs[i]);
    // For "/api/v1/revisions/4/apply/x" against "/api/v1/revisions/{id}/{rest...}" i is 4 here,
    // text starts as "apply", and j = 5 adds "/x".
    if (IsRest(seg)) {
      for (size_t j = i + 1; j < best_n; ++j) text += "/" + std::string(segs[j]);
    }
    params->push_back(PathParam{std::string(ParamName(seg)), std::move(text)});
  }
  return best;
}

void Mux::ServeTemplate(const Template& t, std::vector<PathParam> params, ResponseWriter& w,
                        Request& r) const {
  // Moves params into the request, so it may succeed once per request; the two values of
  // ParamCheck pick one of its two calls below. On a refusal r.path_params is left as it was.
  auto check_params = [&]() {
    for (PathParam& p : params) {
      auto type = t.options.params.find(p.name);
      if (type == t.options.params.end()) continue;
      if (!type->second.parse(p.text, &p.number)) {
        type->second.refuse(w, r);
        return false;
      }
    }
    r.path_params = std::move(params);
    return true;
  };
  auto route = t.by_method.find(r.method);
  if (route == t.by_method.end()) route = t.by_method.find("");
  // The outcome of the lookup is held back, because the guard, and with kBeforeMethod the
  // parameters too, must answer before a 405.
  const bool allowed = route != t.by_method.end();
  if (t.options.guard && !t.options.guard(w, r)) return;
  if (t.options.check == ParamCheck::kBeforeMethod && !check_params()) return;
  if (!allowed) {
    if (method_not_allowed_) return method_not_allowed_(w, r);
    return PlainError(w, 405, "405 method not allowed");
  }
  if (t.options.check == ParamCheck::kAfterMethod && !check_params()) return;
  route->second(w, r);
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.proto != "HTTP/1.0") w.headers().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  auto redirect_to = [&](const std::string& path) {
    // The path is escaped before the query is added, so the "?" and the raw query stay as they
    // are.
    std::string url = EscapePath(r.mount_prefix + path);
    if (!r.raw_query.empty()) url += "?" + r.raw_query;
    Redirect(w, r, url, 301);
  };
  if (r.method != "CONNECT") {
    std::string cleaned = CleanRequestPath(r.path);
    // The redirect is sent before the guards run, so they meet the cleaned path when the client
    // asks again.
    if (cleaned != r.path) {
      redirect_to(cleaned);
      return;
    }
  }
  for (const auto& [prefix, guard] : guards_) {
    // The prefix "/" needs its own test, as the character after it in "/a" is "a" and not a slash.
    // In the last test the path is longer than the prefix, since equality was ruled out before it.
    const bool covered = prefix == "/" || r.path == prefix ||
                         (r.path.starts_with(prefix) && r.path[prefix.size()] == '/');
    if (covered && !guard(w, r)) return;
  }
  // An exact pattern first; a subtree pattern (its own root included) only after the templates.
  if (auto it = exact_.find(r.path); it != exact_.end() && it->first.back() != '/') {
    return it->second(w, r);
  }
  std::vector<PathParam> params;
  if (const Template* t = MatchTemplate(r.path, &params)) {
    return ServeTemplate(*t, std::move(params), w, r);
  }
  // A subtree root asked for without its slash, when that path has no pattern of its own.
  if (exact_.count(r.path + "/") != 0) {
    redirect_to(r.path + "/");
    return;
  }
  // Patterns without a final slash were served above, so this finds a subtree root or the longest
  // subtree around the path.
  const Handler* h = Match(r.path);
  if (h == nullptr) {
    NotFound(w, r);
    return;
  }
  (*h)(w, r);
}

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  out.reserve(exact_.size() + templates_.size());
  for (const auto& [pattern, handler] : exact_) out.push_back(pattern);
  for (const Template& t : templates_) {
    for (const auto& [method, handler] : t.by_method)
      out.push_back(method.empty() ? t.path : method + " " + t.path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

Handler SharedMuxHandler(std::shared_ptr<const Mux> mux) {
  return [mux = std::move(mux)](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace acs::http
