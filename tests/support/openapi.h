// The API descriptions of docs_site/ (openapi-*.yaml) as the tests read them: the server prefix of
// each file, its paths and, per path, the methods with what a probe needs to know.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/status/status.h"

namespace acs::testing {

struct ApiOperation {
  std::string method;                       // upper case
  bool event_stream = false;                // the success answer is text/event-stream
  std::optional<std::string> example_body;  // the JSON request example, when the file gives one
};

struct ApiDescription {
  std::string file;                                        // file name
  std::string server;                                      // servers[0].url, "/" when absent
  std::map<std::string, std::vector<ApiOperation>> paths;  // path template → operations
};

// Reads one description; a file that does not parse, or has no paths, fails.
Result<ApiDescription> LoadApiDescription(const std::string& path);
// Every "openapi-*.yaml" of `dir`, by file name.
Result<std::vector<ApiDescription>> LoadApiDescriptions(const std::string& dir);

// A path template with each "{name}" replaced by "1".
std::string ConcretePath(const std::string& path_template);

// Router patterns (http::Mux::Patterns: exact, ending in "/" for everything below, or a route
// "METHOD /path/{name}") that no described path stands for: an exact pattern needs a path of its
// own; a subtree pattern a path below it, or its collection path without the "/"; a route its path
// with that method (a route ending in "{name...}": a path with that method at or below the rest's
// root). A parameter of a pattern stands for any segment of a described path at its place (a
// described parameter or literal); names do not matter.
std::vector<std::string> UndescribedPatterns(const std::vector<std::string>& patterns,
                                             const ApiDescription& description);
// Described paths that no pattern routes.
std::vector<std::string> UnroutedPaths(const std::vector<std::string>& patterns,
                                       const ApiDescription& description);
// Described operations ("METHOD /path") of a path that the router serves by method (routes with a
// method, none without) with no route of their method.
std::vector<std::string> UnroutedOperations(const std::vector<std::string>& patterns,
                                            const ApiDescription& description);

}  // namespace acs::testing
