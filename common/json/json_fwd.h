// The names of the JSON tree type and of the readers and writers, without their definitions.
//
// A header that only names these types (references, pointers, return and parameter types of
// declarations) includes this file; a header that holds a Json by value or works with one in an
// inline body, and every source file that builds, reads or writes JSON, includes
// common/json/json.h. The full tree type costs every translation unit that sees it a large part
// of its compile time, so headers keep to this one where they can (scripts/check-headers).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace acs::json {

using Json = nlohmann::ordered_json;

struct WriteOptions;
class ObjectReader;
class StreamWriter;

}  // namespace acs::json
