/*
 * Drives a Mux with requests made by NewRequest and reads status, body and Location back from a
 * ResponseRecorder. The handlers of Named and Params write their own name and what they received,
 * so a body shows which route won. The larger routing tests are tables: one Mux is set up, then a
 * fresh recorder and request are made for each row, which pins the order of redirects, guards,
 * parameter checks, method checks and subtrees. The later tests cover neighbours of the router,
 * such as cookies, HTTP dates, headers and query strings.
 */
#include "common/http/mux.h"

#include <gtest/gtest.h>

#include "common/testing/recorder.h"

namespace acs::http {
namespace {

using ::acs::testing::NewRequest;
using ::acs::testing::ResponseRecorder;

// Writing r.path as well as the name shows that the handler gets the full path, with no prefix
// removed.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) { w.Write(name + " " + r.path); };
}

// The "/" pattern catches what no longer pattern covers, such as "/health/x", since "/health"
// takes that one path and nothing below it. "/api/hw/api/v1/backupx" falls to "/api/hw/" because
// the longer subtree pattern has a slash after "backup".
TEST(MuxTest, RoutingTable) {
  Mux mux;
  mux.Handle("/health", Named("health"));
  mux.Handle("/", Named("root"));
  mux.Handle("/api/hw/", Named("hw"));
  mux.Handle("/api/hw/api/v1/backup", Named("backup"));
  mux.Handle("/api/hw/api/v1/backup/", Named("backup-tree"));
  mux.Handle("/docs", Named("docs-exact"));
  mux.Handle("/docs/", Named("docs"));
  mux.Handle("/only/", Named("only"));

  // Rows with "..", "." or a doubled slash expect the cleaned path itself: "/api/hw/../perm/x"
  // gives "/api/perm/x", whichever pattern serves it later.
  struct Case {
    std::string method, target;
    int code;
    // The Location header for a 301, the body for other codes.
    std::string body_or_location;
  } cases[] = {
      {"GET", "/health", 200, "health /health"},
      {"POST", "/health", 200, "health /health"},
      {"GET", "/health/x", 200, "root /health/x"},
      {"GET", "/unknown", 200, "root /unknown"},
      {"GET", "/api/hw/api/v1/lines", 200, "hw /api/hw/api/v1/lines"},
      {"GET", "/api/hw/", 200, "hw /api/hw/"},
      {"GET", "/api/hw", 301, "/api/hw/"},
      {"GET", "/api/hw?x=1", 301, "/api/hw/?x=1"},
      {"GET", "/api/hw/api/v1/backup", 200, "backup /api/hw/api/v1/backup"},
      {"GET", "/api/hw/api/v1/backup/run", 200, "backup-tree /api/hw/api/v1/backup/run"},
      {"GET", "/api/hw/api/v1/backupx", 200, "hw /api/hw/api/v1/backupx"},
      {"GET", "/docs", 200, "docs-exact /docs"},  // an exact pattern of its own: no redirect
      {"GET", "/only", 301, "/only/"},
      {"GET", "/api/hw/../perm/x", 301, "/api/perm/x"},
      {"GET", "/api//hw/x", 301, "/api/hw/x"},
      {"GET", "/api/hw/./x/", 301, "/api/hw/x/"},
      {"GET", "/a/b/..?q=2", 301, "/a?q=2"},
  };
  for (const auto& tc : cases) {
    ResponseRecorder w;
    Request r = NewRequest(tc.method, tc.target);
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.code(), tc.code) << tc.target;
    if (tc.code == 301) {
      EXPECT_EQ(w.result_headers().Get("Location"), tc.body_or_location) << tc.target;
    } else {
      EXPECT_EQ(w.body(), tc.body_or_location) << tc.target;
    }
  }
}

TEST(MuxTest, NotFoundAndRedirectBodies) {
  // There is no "/" pattern here, or it would take "/nothing" and the 404 could not be reached.
  Mux mux;
  mux.Handle("/api/", Named("api"));
  ResponseRecorder w;
  Request r = NewRequest("GET", "/nothing");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.result_headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.result_headers().Get("X-Content-Type-Options"), "nosniff");

  // Redirect writes a small HTML body for GET and none for POST.
  ResponseRecorder get;
  Request g = NewRequest("GET", "/api");
  mux.ServeHTTP(get, g);
  EXPECT_EQ(get.body(), "<a href=\"/api/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.result_headers().Get("Content-Type"), "text/html; charset=utf-8");

  ResponseRecorder post;
  Request p = NewRequest("POST", "/api");
  mux.ServeHTTP(post, p);
  EXPECT_EQ(post.code(), 301);
  EXPECT_EQ(post.body(), "");
}

TEST(MuxTest, BadRegistrationsThrow) {
  Mux mux;
  mux.Handle("/a", Named("a"));
  EXPECT_THROW(mux.Handle("/a", Named("again")), std::invalid_argument);
  EXPECT_THROW(mux.Handle("", Named("empty")), std::invalid_argument);
  EXPECT_THROW(mux.Handle("relative", Named("rel")), std::invalid_argument);
}

// A handler that names itself and the parameters it got.
Handler Params(std::string name) {
  // An untyped parameter prints the number 0, since no parser set it, so "serial=a(0)" means that
  // the text passed unparsed.
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const PathParam& p : r.path_params)
      out += " " + p.name + "=" + p.text + "(" + std::to_string(p.number) + ")";
    w.Write(out);
  };
}

Handler Refuse(std::string text) {
  return [text](ResponseWriter& w, Request& r) { PlainError(w, 400, text); };
}

TEST(MuxTest, RoutesWithMethodsAndParameters) {
  Mux mux;
  // The options are taken by value, so one object can be passed for several routes; routes that
  // share a template must give matching options.
  RouteOptions device;
  device.params.emplace("id", Int64Param(Refuse("invalid deviceId")));
  RouteOptions collection;
  collection.trailing_slash = true;
  RouteOptions method_first;
  // The scan template has no parameter types, so its GET row shows the 405 without a refusal to
  // compete with it.
  method_first.check = ParamCheck::kAfterMethod;
  mux.Handle("GET /api/v1/devices", Named("list"), collection);
  mux.Handle("POST /api/v1/devices", Named("create"), collection);
  mux.Handle("GET /api/v1/devices/{id}", Params("read"), device);
  mux.Handle("PUT /api/v1/devices/{id}", Params("update"), device);
  mux.Handle("POST /api/v1/devices/{id}/change-address", Params("move"), device);
  // This is a template of its own with a GET route alone. POST to it gives 405 and does not fall
  // back to "{id}", because a template is chosen by path before the method is looked at.
  mux.Handle("GET /api/v1/devices/special", Named("special"));
  mux.Handle("POST /api/v1/lines/{serial}/{no}/scan", Params("scan"), method_first);
  // Both routes for "/api/v1/lines/{serial}" land in one template: GET finds its own handler,
  // DELETE falls to the one stored under the empty method.
  mux.Handle("/api/v1/lines/{serial}", Params("line-any"));
  mux.Handle("GET /api/v1/lines/{serial}", Params("line-get"));
  // The subtrees catch paths that no template fits, such as "/api/v1/devices/1/2", whose fifth
  // segment is not "change-address".
  mux.Handle("/api/v1/", Named("tree"));
  mux.Handle("/api/v1/devices/", Named("devices-tree"));
  // Registered before the apply route, yet "/api/v1/revisions/4/apply" goes to apply, because a
  // template without a rest parameter wins whatever the order. "/api/v1/revisions/4" has four
  // segments where this template needs five, so it ends in the "/api/v1/" subtree.
  mux.Handle("GET /api/v1/revisions/{id}/{rest...}", Params("alias"), device);
  mux.Handle("GET /api/v1/revisions/{id}/apply", Params("apply"), device);

  // The 20-digit id is refused at its nineteenth digit: 999999999999999999 is above (2^63 - 1 - 9)
  // / 10, so another 9 would overflow.
  struct Case {
    std::string method, target;
    int code;
    std::string body;
  } cases[] = {
      {"GET", "/api/v1/devices", 200, "list /api/v1/devices"},
      {"GET", "/api/v1/devices/", 200, "list /api/v1/devices/"},  // no subtree-root redirect
      {"POST", "/api/v1/devices", 200, "create /api/v1/devices"},
      {"DELETE", "/api/v1/devices", 405, "405 method not allowed\n"},
      {"GET", "/api/v1/devices/7", 200, "read id=7(7)"},
      {"PUT", "/api/v1/devices/-3", 200, "update id=-3(-3)"},
      {"GET", "/api/v1/devices/+4", 200, "read id=+4(4)"},
      // The parameter is checked before the method.
      {"DELETE", "/api/v1/devices/x", 400, "invalid deviceId\n"},
      {"DELETE", "/api/v1/devices/7", 405, "405 method not allowed\n"},
      {"GET", "/api/v1/devices/99999999999999999999", 400, "invalid deviceId\n"},
      {"POST", "/api/v1/devices/x/change-address", 400, "invalid deviceId\n"},
      {"POST", "/api/v1/devices/12/change-address", 200, "move id=12(12)"},
      {"GET", "/api/v1/devices/12/change-address", 405, "405 method not allowed\n"},
      // A template without a trailing slash does not take one.
      {"POST", "/api/v1/devices/12/change-address/", 200,
       "devices-tree /api/v1/devices/12/change-address/"},
      // A literal segment beats a parameter.
      {"GET", "/api/v1/devices/special", 200, "special /api/v1/devices/special"},
      {"POST", "/api/v1/devices/special", 405, "405 method not allowed\n"},
      {"GET", "/api/v1/devices/1/2", 200, "devices-tree /api/v1/devices/1/2"},
      // A method first, then the parameters (an untyped one takes any segment).
      {"GET", "/api/v1/lines/a/x/scan", 405, "405 method not allowed\n"},
      {"POST", "/api/v1/lines/a/x/scan", 200, "scan serial=a(0) no=x(0)"},
      // The route without a method serves the methods without a route of their own.
      {"GET", "/api/v1/lines/5", 200, "line-get serial=5(0)"},
      {"DELETE", "/api/v1/lines/5", 200, "line-any serial=5(0)"},
      {"GET", "/api/v1/other", 200, "tree /api/v1/other"},
      {"GET", "/api/v1/devices/../lines/5", 301, "/api/v1/lines/5"},
      // A rest parameter takes one segment or more, after every template without one.
      {"GET", "/api/v1/revisions/4/apply", 200, "apply id=4(4)"},
      {"GET", "/api/v1/revisions/4/apply/x", 200, "alias id=4(4) rest=apply/x(0)"},
      {"GET", "/api/v1/revisions/4/x", 200, "alias id=4(4) rest=x(0)"},
      {"GET", "/api/v1/revisions/y/x", 400, "invalid deviceId\n"},
      {"GET", "/api/v1/revisions/4", 200, "tree /api/v1/revisions/4"},
  };
  for (const auto& tc : cases) {
    ResponseRecorder w;
    Request r = NewRequest(tc.method, tc.target);
    mux.ServeHTTP(w, r);
    SCOPED_TRACE(tc.method + " " + tc.target);
    EXPECT_EQ(w.code(), tc.code);
    if (tc.code == 301) {
      EXPECT_EQ(w.result_headers().Get("Location"), tc.body);
    } else {
      EXPECT_EQ(w.body(), tc.body);
    }
  }

  // Byte order puts "/" before letters, so patterns without a method lead the list, and "special"
  // comes before "{id}" because "s" sorts below "{".
  EXPECT_EQ(
      mux.Patterns(),
      (std::vector<std::string>{
          "/api/v1/", "/api/v1/devices/", "/api/v1/lines/{serial}", "GET /api/v1/devices",
          "GET /api/v1/devices/special", "GET /api/v1/devices/{id}", "GET /api/v1/lines/{serial}",
          "GET /api/v1/revisions/{id}/apply", "GET /api/v1/revisions/{id}/{rest...}",
          "POST /api/v1/devices", "POST /api/v1/devices/{id}/change-address",
          "POST /api/v1/lines/{serial}/{no}/scan", "PUT /api/v1/devices/{id}"}));
}

TEST(MuxTest, MethodNotAllowedAnswerIsTheRoutersOwn) {
  Mux mux;
  mux.Handle("GET /a", Named("a"));
  // Set after the route was registered, which works because the handler is read when a request is
  // served.
  mux.SetMethodNotAllowed([](ResponseWriter& w, Request& r) { PlainError(w, 405, "not here"); });
  ResponseRecorder w;
  Request r = NewRequest("HEAD", "/a");  // HEAD is a method of its own
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.code(), 405);
  ResponseRecorder p;
  Request post = NewRequest("POST", "/a");
  mux.ServeHTTP(p, post);
  EXPECT_EQ(p.body(), "not here\n");
}

TEST(MuxTest, BadRoutesThrow) {
  Mux mux;
  RouteOptions typed;
  typed.params.emplace("id", Int64Param(Refuse("bad")));
  mux.Handle("GET /x/{id}", Named("x"), typed);
  EXPECT_THROW(mux.Handle("GET /x/{id}", Named("again"), typed), std::invalid_argument);
  // The default options have no type for "id", so they differ from those the template got first.
  EXPECT_THROW(mux.Handle("PUT /x/{id}", Named("untyped")), std::invalid_argument);
  EXPECT_THROW(mux.Handle("GET /y/", Named("subtree")), std::invalid_argument);
  // The typed options name "id", and this template has "{name}" alone.
  EXPECT_THROW(mux.Handle("GET /y/{name}", Named("y"), typed), std::invalid_argument);
  EXPECT_THROW(mux.Handle("GET y", Named("relative")), std::invalid_argument);
  EXPECT_THROW(mux.Handle("GET /z/{rest...}/more", Named("z")), std::invalid_argument);
  // The refused PUT above left nothing behind, so the same route with matching options is
  // accepted.
  EXPECT_NO_THROW(mux.Handle("PUT /x/{id}", Named("typed"), typed));
}

// A caller check on a prefix answers before anything the router would answer below it, and hands
// the handler what it found through the request's memo.
TEST(MuxTest, GuardsAnswerBeforeTheRoutes) {
  Mux mux;
  RouteOptions typed;
  typed.params.emplace("id", Int64Param(Refuse("invalid id")));
  mux.Handle("GET /api/v1/secrets", Named("list"));
  mux.Handle("GET /api/v1/secrets/{id}", Params("read"), typed);
  mux.Handle("/api/v1/secrets/", Named("secrets-tree"));
  mux.Handle("/api/v1/open/", Named("open-tree"));
  // Reads what the "/" guard put into the memo, so the body shows that a guard's finding reaches
  // the handler.
  mux.Handle("/api/v1/inner", [](ResponseWriter& w, Request& r) {
    auto caller = r.memo->Get<std::string>("caller");
    w.Write("inner " + (caller ? *caller : std::string("none")));
  });
  mux.Handle("/", Named("root"));
  std::vector<std::string> ran;
  // A caller named by the "X-Caller" header; "nobody" is refused, "anyone" passes.
  mux.GuardPrefix("/api/v1/secrets", [&ran](ResponseWriter& w, Request& r) {
    ran.push_back("secrets");
    const std::string caller = r.headers.Get("X-Caller");
    // The comma expression answers the request and then yields false, which stops the router.
    if (caller.empty()) return PlainError(w, 401, "who"), false;
    if (caller == "nobody") return PlainError(w, 403, "not you"), false;
    return true;
  });
  mux.GuardPrefix("/api/v1/open", [&ran](ResponseWriter& w, Request& r) {
    ran.push_back("open");
    return true;
  });
  // Registered last but expected first in ran, since guards are sorted by prefix length and not by
  // registration.
  mux.GuardPrefix("/", [&ran](ResponseWriter& w, Request& r) {
    ran.push_back("all");
    r.memo->Set<std::string>("caller", std::make_shared<const std::string>("front"));
    return true;
  });

  struct Case {
    std::string method, target, caller;
    int code;
    std::string body;
    // The prefix guards expected to run, outermost first; a guard that refuses still counts, as it
    // records itself before it decides.
    std::vector<std::string> ran;
  } cases[] = {
      {"GET", "/api/v1/secrets", "", 401, "who\n", {"all", "secrets"}},
      {"GET", "/api/v1/secrets", "nobody", 403, "not you\n", {"all", "secrets"}},
      {"GET", "/api/v1/secrets", "anyone", 200, "list /api/v1/secrets", {"all", "secrets"}},
      // Before the method-not-allowed answer, the parameter refusal and the subtree.
      {"DELETE", "/api/v1/secrets", "", 401, "who\n", {"all", "secrets"}},
      {"DELETE", "/api/v1/secrets", "anyone", 405, "405 method not allowed\n", {"all", "secrets"}},
      {"GET", "/api/v1/secrets/x", "", 401, "who\n", {"all", "secrets"}},
      {"GET", "/api/v1/secrets/x", "anyone", 400, "invalid id\n", {"all", "secrets"}},
      {"GET", "/api/v1/secrets/7", "anyone", 200, "read id=7(7)", {"all", "secrets"}},
      {"GET", "/api/v1/secrets/", "", 401, "who\n", {"all", "secrets"}},
      {"GET", "/api/v1/secrets/a/b", "", 401, "who\n", {"all", "secrets"}},
      // Before the redirect of a subtree root; the clean-path redirect comes first.
      {"GET", "/api/v1/open", "", 301, "/api/v1/open/", {"all", "open"}},
      {"GET", "/api/v1/secrets/../secrets", "", 301, "/api/v1/secrets", {}},
      // A prefix covers whole segments only.
      {"GET", "/api/v1/secretsx", "", 200, "root /api/v1/secretsx", {"all"}},
      {"GET", "/api/v1/inner", "", 200, "inner front", {"all"}},
  };
  for (const auto& tc : cases) {
    // The guards append to one shared vector, so names from the row before must be removed.
    ran.clear();
    ResponseRecorder w;
    Request r = NewRequest(tc.method, tc.target);
    if (!tc.caller.empty()) r.headers.Set("X-Caller", tc.caller);
    mux.ServeHTTP(w, r);
    SCOPED_TRACE(tc.method + " " + tc.target + " as " + tc.caller);
    EXPECT_EQ(w.code(), tc.code);
    if (tc.code == 301) {
      EXPECT_EQ(w.result_headers().Get("Location"), tc.body);
    } else {
      EXPECT_EQ(w.body(), tc.body);
    }
    EXPECT_EQ(ran, tc.ran);
  }
  // Guards are no patterns.
  EXPECT_EQ(mux.Patterns(),
            (std::vector<std::string>{"/", "/api/v1/inner", "/api/v1/open/", "/api/v1/secrets/",
                                      "GET /api/v1/secrets", "GET /api/v1/secrets/{id}"}));

  // A guard that is not empty, so the next four registrations fail for their prefix alone: a
  // repeat, a trailing slash, no leading slash, and an empty one.
  Guard pass = [](ResponseWriter&, Request&) { return true; };
  EXPECT_THROW(mux.GuardPrefix("/api/v1/open", pass), std::invalid_argument);
  EXPECT_THROW(mux.GuardPrefix("/api/v1/x/", pass), std::invalid_argument);
  EXPECT_THROW(mux.GuardPrefix("api", pass), std::invalid_argument);
  EXPECT_THROW(mux.GuardPrefix("", pass), std::invalid_argument);
  EXPECT_THROW(mux.GuardPrefix("/api/v1/y", Guard{}), std::invalid_argument);
}

// A template's guard runs on the requests the template matches, before its parameters and its
// method; a path no route of the template names is not guarded.
TEST(MuxTest, TemplateGuardsAnswerBeforeParametersAndMethod) {
  Mux mux;
  // Held by reference in the guard, so a row can open or close it after registration.
  bool open = false;
  RouteOptions guarded;
  guarded.params.emplace("id", Int64Param(Refuse("invalid id")));
  guarded.guard = [&open](ResponseWriter& w, Request& r) {
    if (!open) PlainError(w, 503, "closed");
    return open;
  };
  // Has the same parameter types as guarded but no guard, so the last check below fails over the
  // guard alone.
  RouteOptions unguarded;
  unguarded.params = guarded.params;
  mux.Handle("GET /a/{id}", Params("read"), guarded);
  mux.Handle("PUT /a/{id}", Params("write"), guarded);
  mux.Handle("POST /b", Named("b"));
  // The path "/a/1/2" has three segments and the template two, so it reaches this subtree and is
  // served while the guard is closed.
  mux.Handle("/a/", Named("a-tree"));

  struct Case {
    bool open;
    std::string method, target;
    int code;
    std::string body;
  } cases[] = {
      {false, "GET", "/a/1", 503, "closed\n"},
      {false, "GET", "/a/x", 503, "closed\n"},
      {false, "DELETE", "/a/1", 503, "closed\n"},
      {false, "GET", "/a/1/2", 200, "a-tree /a/1/2"},
      {false, "GET", "/b", 405, "405 method not allowed\n"},
      {true, "GET", "/a/x", 400, "invalid id\n"},
      {true, "DELETE", "/a/1", 405, "405 method not allowed\n"},
      {true, "PUT", "/a/1", 200, "write id=1(1)"},
  };
  for (const auto& tc : cases) {
    open = tc.open;
    ResponseRecorder w;
    Request r = NewRequest(tc.method, tc.target);
    mux.ServeHTTP(w, r);
    SCOPED_TRACE(tc.method + " " + tc.target + (tc.open ? " open" : " closed"));
    EXPECT_EQ(w.code(), tc.code);
    EXPECT_EQ(w.body(), tc.body);
  }
  // The routes of a template are guarded alike.
  EXPECT_THROW(mux.Handle("DELETE /a/{id}", Params("drop"), unguarded), std::invalid_argument);
}

// A relative location is joined to the directory of the request path: "../c/" from "/a/b" starts
// at "/a/" and goes up to "/c/". An absolute URL passes unchanged, a query is kept, and bytes
// outside ASCII are percent-encoded. The 308 shows that the caller picks the status.
TEST(RedirectTest, RelativeLocationsAreResolvedAgainstThePath) {
  struct Case {
    std::string path, location, want;
  } cases[] = {
      {"/app", "/app/", "/app/"},
      {"/docs/x/index.html", "./", "/docs/x/"},
      {"/a/b", "c?d=1", "/a/c?d=1"},
      {"/a/b", "../c/", "/c/"},
      {"/a", "https://example.com/x", "https://example.com/x"},
      {"/a", "/caf\xc3\xa9", "/caf%C3%A9"},
  };
  for (const auto& tc : cases) {
    ResponseRecorder w;
    Request r = NewRequest("GET", tc.path);
    Redirect(w, r, tc.location, 308);
    EXPECT_EQ(w.code(), 308);
    EXPECT_EQ(w.result_headers().Get("Location"), tc.want) << tc.location;
  }
}

// A ".." above the root is dropped, so "/a/../../b" gives "/b"; the trailing slash survives
// cleaning, and "//" still comes out as a single "/".
TEST(CleanRequestPathTest, Table) {
  EXPECT_EQ(CleanRequestPath(""), "/");
  EXPECT_EQ(CleanRequestPath("a/b"), "/a/b");
  EXPECT_EQ(CleanRequestPath("/a/../../b"), "/b");
  EXPECT_EQ(CleanRequestPath("/a/b/"), "/a/b/");
  EXPECT_EQ(CleanRequestPath("//"), "/");
  EXPECT_EQ(CleanRequestPath("/a/./"), "/a/");
}

TEST(CookieTest, StringAndParsing) {
  Cookie c;
  c.name = "sid";
  c.value = "abc";
  c.path = "/";
  c.http_only = true;
  c.secure = true;
  c.same_site = SameSite::kLax;
  c.max_age = 3600;
  EXPECT_EQ(CookieString(c), "sid=abc; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax");
  // A cookie that removes "sid": a negative max_age is written as Max-Age=0, and the expiry at the
  // epoch says the same to clients that read Expires.
  Cookie clear;
  clear.name = "sid";
  clear.path = "/";
  clear.max_age = -1;
  clear.expires = std::chrono::system_clock::from_time_t(0);
  EXPECT_EQ(CookieString(clear), "sid=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0");
  Cookie odd;
  odd.name = "n";
  // The value is written in quotes because of its blank, while ";" and the inner quote are left
  // out, which gives "a bc".
  odd.value = "a b;\"c";
  EXPECT_EQ(CookieString(odd), "n=\"a bc\"");
  // A blank is not allowed in a cookie name, and the result is an empty string, not a partial
  // cookie.
  odd.name = "bad name";
  EXPECT_EQ(CookieString(odd), "");

  Request r = NewRequest("GET", "/");
  // The name "sid" appears in two Cookie header lines; the first one wins, and a missing name
  // gives an empty result.
  r.headers.Add("Cookie", "a=1; sid=first");
  r.headers.Add("Cookie", "sid=second");
  EXPECT_EQ(r.Cookie("sid"), "first");
  EXPECT_EQ(r.Cookie("a"), "1");
  EXPECT_FALSE(r.Cookie("b"));
}

// Three spellings of one moment are parsed: the usual form, the older one with dashes and a
// two-digit year, and the C asctime form with a padded day. A zone other than GMT is refused.
TEST(HttpTimeTest, FormatAndParse) {
  auto t = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(FormatHTTPTime(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPTime("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(ParseHTTPTime("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(ParseHTTPTime("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_FALSE(ParseHTTPTime("yesterday"));
  EXPECT_FALSE(ParseHTTPTime("Sun, 06 Nov 1994 08:49:37 CET"));
}

// Set replaces both values of the name, whatever case they were added in, and the field stays
// ahead of "B".
TEST(HeadersTest, CaseInsensitiveOrdered) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  h.Add("B", "3");
  EXPECT_EQ(h.Get("x-A"), "1");
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-A", "9");
  EXPECT_EQ(h.Values("x-a"), std::vector<std::string>{"9"});
  EXPECT_EQ(h.fields().front().first, "X-A");
  h.Del("b");
  EXPECT_FALSE(h.Has("B"));
}

// Of six pieces four survive: "%zz" is a broken escape and ";d=1" holds a semicolon, so both are
// dropped, while "c" without "=" keeps an empty value.
TEST(QueryTest, ParseAndEscape) {
  auto q = ParseQuery("a=1&b=x+y&a=%32&bad=%zz&c&;d=1");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"b", "x y"}));
  EXPECT_EQ(q[2].second, "2");
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(EscapePath("/a b/%/é"), "/a%20b/%25/%C3%A9");
  EXPECT_FALSE(PathUnescape("%4").ok());
  // In a path "+" stays a plus, unlike in the query above, where it became a blank.
  EXPECT_EQ(PathUnescape("a+b%2F").value(), "a+b/");
}

// Leading blanks do not hide an HTML start, JSON counts as plain text, control bytes give the
// binary type, and empty input is taken as text.
TEST(DetectContentTypeTest, Table) {
  EXPECT_EQ(DetectContentType("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("<?xml version=\"1.0\"?>"), "text/xml; charset=utf-8");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\nxxxx"), "image/png");
  EXPECT_EQ(DetectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string("\x01\x02\x03", 3)), "application/octet-stream");
  EXPECT_EQ(DetectContentType(""), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace acs::http
