// Mux: the request router.
//
// A pattern that ends in "/" matches its whole subtree ("/api/hw/" matches "/api/hw/x/y"); any
// other pattern matches only that path. Of several matching patterns the longest wins, so an exact
// pattern beats a subtree pattern of the same path. Patterns carry no method: every method reaches
// the handler, which checks the method itself.
//
// Standard answers of the router:
//  - a path that is not clean ("." or ".." elements, doubled slashes) → 301 to the cleaned path;
//  - the root of a registered subtree without its trailing slash ("/api/hw" when only "/api/hw/"
//    is registered) → 301 to the path with the slash;
//  - no pattern matches → 404 "404 page not found\n".
// The query string is kept by both redirects.
//
// Thread safety: register every pattern before serving; ServeHTTP may then run on any number of
// threads at once. Registering an empty pattern, one that does not start with "/", or the same
// pattern twice throws std::invalid_argument (a programming error).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/http/request.h"
#include "common/http/response.h"

namespace acs::http {

class Mux {
 public:
  void Handle(const std::string& pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that calls ServeHTTP; the Mux must outlive it.
  Handler AsHandler() const;
  // Every registered pattern, in byte order.
  std::vector<std::string> Patterns() const;

 private:
  const Handler* Match(const std::string& path) const;

  std::map<std::string, Handler> exact_;  // every pattern, by its text
  std::vector<std::string> subtrees_;     // patterns ending in "/", longest first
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
