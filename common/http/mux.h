// Mux: the request router.
//
// Path patterns: a pattern that ends in "/" matches its whole subtree ("/api/hw/" matches
// "/api/hw/x/y"); any other pattern matches only that path. Of several matching patterns the
// longest wins, so an exact pattern beats a subtree pattern of the same path. Such a pattern
// carries no method: every method reaches its handler.
//
// Routes: a pattern with a method ("POST /api/v1/devices/{id}/change-address") or with parameters
// ("{name}": one non-empty path segment; "{name...}" as the last segment: the rest of the path,
// one segment or more) names one path template. The routes of one template share
// its RouteOptions: the types of its parameters (a segment its type refuses is answered by the
// type's refusal) and whether the parameters are checked before or after the method. A method
// the template has no route for is answered by the method-not-allowed handler (default: 405
// "405 method not allowed\n"); a route registered without a method serves every method that has
// no route of its own. HEAD is a method of its own.
//
// Guards: a guard of a template (RouteOptions::guard) runs on the requests the template matches,
// before its parameters and its method are checked. A guard of a path prefix runs on every request
// for that path or a path below it, before the route is looked for, so a caller check comes before
// every other answer of the router (the parameter refusals, the method-not-allowed answer, the
// redirect of a subtree root, 404). A guard answers the request itself (returning false) or lets it
// go on (true); what it found out for the handler it leaves in the request's memo.
//
// Order of a request: clean-path redirect, the guards of the path (outermost prefix first), exact
// path pattern (not ending in "/"), the most
// specific matching template (one without a rest parameter, then the one of more segments, then at
// the first segment where two templates differ a literal beats a parameter; then its guard, its
// parameters and its method in the order of its RouteOptions), subtree-root
// redirect, longest subtree pattern, 404.
//
// Standard answers of the router:
//  - a path that is not clean ("." or ".." elements, doubled slashes) → 301 to the cleaned path;
//  - the root of a registered subtree without its trailing slash ("/api/hw" when only "/api/hw/"
//    is registered and no template matches it) → 301 to the path with the slash;
//  - no pattern matches → 404 "404 page not found\n".
// The query string is kept by both redirects.
//
// Thread safety: register every pattern before serving; ServeHTTP may then run on any number of
// threads at once. Registering an empty pattern, one whose path does not start with "/", the same
// pattern twice, a template ending in "/", parameter types for a name the template lacks, other
// options for a template registered before, or a second guard of a prefix throws
// std::invalid_argument (a programming error).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/request.h"
#include "common/http/response.h"

namespace acs::http {

// The type of a path parameter: `parse` accepts a segment (setting `*number` for a numeric type)
// or refuses it; a refused segment is answered by `refuse`.
struct ParamType {
  std::function<bool(std::string_view segment, int64_t* number)> parse;
  Handler refuse;
};

// A parameter whose segment is a signed decimal (an optional "+" or "-", then digits, in range);
// any other segment is answered by `refuse`.
ParamType Int64Param(Handler refuse);

// A step before the route: true lets the request go on; false means the guard has answered it.
using Guard = std::function<bool(ResponseWriter& w, Request& r)>;

// When the parameters of a template are checked.
enum class ParamCheck {
  kBeforeMethod,  // a refused segment is answered whatever the method
  kAfterMethod,   // a method without a route is answered first
};

struct RouteOptions {
  // Types by parameter name; a parameter without one takes any segment.
  std::map<std::string, ParamType, std::less<>> params;
  ParamCheck check = ParamCheck::kBeforeMethod;
  // The path with one "/" more at its end is the same route ("/api/v1/devices/").
  bool trailing_slash = false;
  // A step before the parameters and the method (see Guard): a caller or state check that answers
  // before the parameter refusals and the method-not-allowed answer. The guard given with the
  // template's first route serves all its routes; the later ones give one too or none alike.
  Guard guard;
};

class Mux {
 public:
  void Handle(const std::string& pattern, Handler handler);
  // A route; `options` are those of its template (give them with the first route of the template,
  // or give the same again).
  void Handle(const std::string& pattern, Handler handler, RouteOptions options);
  // Runs `guard` on every request for `prefix` or a path below it ("/api/v1/secrets" covers
  // "/api/v1/secrets", "/api/v1/secrets/" and "/api/v1/secrets/x", not "/api/v1/secretsx"; "/"
  // covers every path). The prefix starts with "/" and, unless it is "/", does not end with one.
  void GuardPrefix(const std::string& prefix, Guard guard);
  // The answer to a method that a template has no route for.
  void SetMethodNotAllowed(Handler handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that calls ServeHTTP; the Mux must outlive it.
  Handler AsHandler() const;
  // Every registered pattern as it was registered ("METHOD /path" for a route with a method), in
  // byte order.
  std::vector<std::string> Patterns() const;

 private:
  struct Template {
    std::string path;                   // as registered
    std::vector<std::string> segments;  // "{name}" for a parameter
    RouteOptions options;
    std::map<std::string, Handler> by_method;  // "" for the route of every method
  };

  const Handler* Match(const std::string& path) const;
  const Template* MatchTemplate(const std::string& path, std::vector<PathParam>* params) const;
  void ServeTemplate(const Template& t, std::vector<PathParam> params, ResponseWriter& w,
                     Request& r) const;

  std::map<std::string, Handler> exact_;               // every path pattern, by its text
  std::vector<std::string> subtrees_;                  // path patterns ending in "/", longest first
  std::vector<Template> templates_;                    // in registration order
  std::vector<std::pair<std::string, Guard>> guards_;  // by prefix, shortest first
  Handler method_not_allowed_;
};

// A handler that serves through `mux` and keeps it alive.
Handler SharedMuxHandler(std::shared_ptr<const Mux> mux);

// A handler that calls the member handler `fn` of `obj`; `obj` must outlive it.
template <typename T>
Handler BindHandler(T* obj, void (T::*fn)(ResponseWriter&, Request&)) {
  return [obj, fn](ResponseWriter& w, Request& r) { (obj->*fn)(w, r); };
}

// Cleans a request path the way the router compares it: leading "/" added, "."/".."/"//" removed,
// a trailing "/" kept.
std::string CleanRequestPath(std::string_view p);

// The standard not-found answer: 404 "404 page not found\n".
void NotFound(ResponseWriter& w, Request& r);

}  // namespace acs::http
