/*
 * Compares router patterns with the paths and operations that OpenAPI files describe.
 * LoadApiDescriptions() turns a directory of YAML files into ApiDescription values, and the
 * comparison functions split each pattern into method and path and let Fits() decide whether it
 * covers a described path. UndescribedPatterns() looks from the routes to the description,
 * UnroutedPaths() and UnroutedOperations() look the other way. Each returns the mismatches it
 * found, so an empty list means none of that kind.
 */
#include "tests/support/openapi.h"

#include <algorithm>
#include <filesystem>

#include <yaml-cpp/yaml.h>

#include "common/json/json.h"

namespace acs::testing {

namespace {

// A YAML value as JSON: quoted scalars are text, plain ones null, booleans or numbers when they
// read as such.
json::Json ToJson(const YAML::Node& n) {
  if (n.IsMap()) {
    json::Json o = json::Json::object();
    for (const auto& kv : n) o[kv.first.as<std::string>()] = ToJson(kv.second);
    return o;
  }
  if (n.IsSequence()) {
    json::Json a = json::Json::array();
    for (const auto& v : n) a.push_back(ToJson(v));
    return a;
  }
  if (n.IsNull()) return nullptr;
  const std::string v = n.Scalar();
  // yaml-cpp gives quoted scalars the tag "!", so a quoted "5" stays text while a plain 5 becomes
  // a number.
  if (n.Tag() != "!") {
    if (v == "true") return true;
    if (v == "false") return false;
    if (v == "null" || v == "~") return nullptr;
    // The JSON parser decides what a number is; a plain scalar that it refuses, or reads as
    // something else, stays a string.
    auto parsed = json::Parse(v);
    if (parsed.ok() && parsed->is_number()) return *parsed;
  }
  return v;
}

// A pattern ending in '/' takes what lies below it: "/a/" takes "/a/b" but not "/a". The pattern
// must not be empty unless the path is too, since back() needs a character.
bool Routes(const std::string& pattern, const std::string& path) {
  if (pattern == path) return true;
  return pattern.back() == '/' && path.starts_with(pattern);
}

// A router pattern: its method ("" for every method) and its path; a route ending in a rest
// parameter ("{name...}") stands for the subtree below its other segments.
struct Pattern {
  std::string method;
  std::string path;
};

// "GET /files/{rest...}" gives the method "GET" and the path "/files/". Only the last parameter is
// cut, so "/a/{id}/{rest...}" becomes "/a/{id}/" with an empty method.
Pattern SplitPattern(const std::string& pattern) {
  size_t blank = pattern.find(' ');
  std::string path = blank == std::string::npos ? pattern : pattern.substr(blank + 1);
  if (path.ends_with("...}")) path = path.substr(0, path.rfind('{'));
  return {blank == std::string::npos ? "" : pattern.substr(0, blank), path};
}

std::vector<Pattern> SplitPatterns(const std::vector<std::string>& patterns) {
  std::vector<Pattern> out;
  for (const auto& p : patterns) out.push_back(SplitPattern(p));
  return out;
}

// Starts at 1 to skip the leading slash, which the path must have. "/a/b" gives "a" and "b"; "/a/"
// gives "a" and an empty segment, so a trailing slash makes two paths differ in length.
std::vector<std::string> PathSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// A bare "{}" has no name and is compared as literal text.
bool IsParam(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether pattern `p` routes the described path `d`: a subtree pattern every path below it (and
// its root without the "/"); another pattern a path of as many segments whose literal segments it
// repeats (a parameter of the pattern takes any segment, a literal one, too).
bool Fits(const Pattern& p, const std::string& d) {
  if (p.path.back() == '/') {
    // Parameters on both sides become "1" first, so their names do not matter: "/a/{x}/" covers
    // "/a/{y}/b" because "/a/1/b" starts with "/a/1/".
    const std::string root = ConcretePath(p.path), concrete = ConcretePath(d);
    return Routes(root, concrete) || concrete + "/" == root;
  }
  const std::vector<std::string> ps = PathSegments(p.path), ds = PathSegments(d);
  if (ps.size() != ds.size()) return false;
  for (size_t i = 0; i < ps.size(); ++i) {
    // The test is one-sided: the pattern "/a/{id}" fits a described "/a/me", but the pattern
    // "/a/me" does not fit a described "/a/{id}".
    if (!IsParam(ps[i]) && ps[i] != ds[i]) return false;
  }
  return true;
}

// A HEAD route is described by the GET of its path.
bool Describes(const std::vector<ApiOperation>& ops, const std::string& method) {
  return std::any_of(ops.begin(), ops.end(), [&](const ApiOperation& op) {
    return op.method == method || (method == "HEAD" && op.method == "GET");
  });
}

}  // namespace

Result<ApiDescription> LoadApiDescription(const std::string& path) {
  YAML::Node doc;
  // yaml-cpp throws for an unreadable or malformed file; this turns the exception into a status
  // that names the file.
  try {
    doc = YAML::LoadFile(path);
  } catch (const std::exception& e) {
    return InvalidArgumentError(path + ": " + e.what());
  }
  ApiDescription d;
  d.file = std::filesystem::path(path).filename().string();
  // Stays "/" when the file lists no servers; otherwise the first one listed is taken.
  d.server = "/";
  if (doc["servers"] && doc["servers"].size() > 0)
    d.server = doc["servers"][0]["url"].as<std::string>();
  // Without this check UnroutedPaths() would find nothing to report for an empty description, and
  // the comparison would pass unnoticed.
  if (!doc["paths"] || !doc["paths"].IsMap() || doc["paths"].size() == 0) {
    return InvalidArgumentError(path + ": no paths");
  }
  static const char* kMethods[] = {"get", "put", "post", "delete", "patch", "head"};
  for (const auto& entry : doc["paths"]) {
    // Creates the entry even if none of the methods follows, so the path still takes part in
    // UnroutedPaths().
    auto& ops = d.paths[entry.first.as<std::string>()];
    // Looking up fixed names passes over other keys a path may hold beside its methods, such as
    // "parameters".
    for (const char* m : kMethods) {
      YAML::Node op = entry.second[m];
      if (!op) continue;
      ApiOperation o;
      o.method = m;
      std::transform(o.method.begin(), o.method.end(), o.method.begin(), ::toupper);
      for (const auto& resp : op["responses"]) {
        // atoi() gives 0 for a key that is not a number, such as "default", so that answer is not
        // taken for a success.
        int code = std::atoi(resp.first.as<std::string>().c_str());
        if (code >= 200 && code < 300 && resp.second["content"] &&
            resp.second["content"]["text/event-stream"]) {
          o.event_stream = true;
        }
      }
      // A missing key gives an undefined node that tests false, so example_body is set only when
      // the whole chain is present.
      YAML::Node example = op["requestBody"]["content"]["application/json"]["example"];
      if (example) o.example_body = json::Write(ToJson(example));
      ops.push_back(std::move(o));
    }
  }
  return d;
}

Result<std::vector<ApiDescription>> LoadApiDescriptions(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("openapi-") && e.path().extension() == ".yaml")
      files.push_back(e.path().string());
  }
  if (ec) return InvalidArgumentError(dir + ": " + ec.message());
  // Directory order is unspecified; sorting gives the same order of descriptions on each run.
  std::sort(files.begin(), files.end());
  std::vector<ApiDescription> out;
  for (const auto& f : files) {
    // One file that fails to load fails the whole call, so callers do not get a partial list.
    ACS_ASSIGN_OR_RETURN(auto d, LoadApiDescription(f));
    out.push_back(std::move(d));
  }
  return out;
}

// "/a/{id}/b" gives "/a/1/b". An opening brace without a closing one is copied as it stands.
std::string ConcretePath(const std::string& path_template) {
  std::string out;
  for (size_t i = 0; i < path_template.size(); ++i) {
    if (path_template[i] == '{') {
      size_t end = path_template.find('}', i);
      if (end != std::string::npos) {
        out += "1";
        i = end;
        continue;
      }
    }
    out += path_template[i];
  }
  return out;
}

std::vector<std::string> UndescribedPatterns(const std::vector<std::string>& patterns,
                                             const ApiDescription& description) {
  std::vector<std::string> out;
  for (const auto& pattern : patterns) {
    const Pattern p = SplitPattern(pattern);
    bool described = false;
    for (const auto& [path, ops] : description.paths) {
      // A pattern without a method needs only a described path, while "POST /a" also needs a post
      // operation there. The search goes on after a path that fits without the method, since
      // another path may still have it.
      if (Fits(p, path) && (p.method.empty() || Describes(ops, p.method))) {
        described = true;
        break;
      }
    }
    if (!described) out.push_back(pattern);
  }
  return out;
}

// Compares paths only: any pattern that fits is enough, whatever its method.
std::vector<std::string> UnroutedPaths(const std::vector<std::string>& patterns,
                                       const ApiDescription& description) {
  const std::vector<Pattern> split = SplitPatterns(patterns);
  std::vector<std::string> out;
  for (const auto& [path, ops] : description.paths) {
    bool routed = std::any_of(split.begin(), split.end(),
                              [&, &path = path](const Pattern& p) { return Fits(p, path); });
    if (!routed) out.push_back(path);
  }
  return out;
}

// Judges only paths that have a pattern with a method and none without, since a pattern without a
// method takes every method. Subtree patterns are left out on both counts, and a path with no
// pattern at all is left to UnroutedPaths(). With "GET /a" as the only pattern and get and post
// described for "/a", the result is "POST /a".
std::vector<std::string> UnroutedOperations(const std::vector<std::string>& patterns,
                                            const ApiDescription& description) {
  const std::vector<Pattern> split = SplitPatterns(patterns);
  std::vector<std::string> out;
  for (const auto& [path, ops] : description.paths) {
    bool by_method = false, every_method = false;
    for (const Pattern& p : split) {
      if (p.path.back() == '/' || !Fits(p, path)) continue;
      (p.method.empty() ? every_method : by_method) = true;
    }
    if (!by_method || every_method) continue;
    for (const ApiOperation& op : ops) {
      bool routed = std::any_of(split.begin(), split.end(), [&, &path = path](const Pattern& p) {
        return p.path.back() != '/' && p.method == op.method && Fits(p, path);
      });
      if (!routed) out.push_back(op.method + " " + path);
    }
  }
  return out;
}

}  // namespace acs::testing
