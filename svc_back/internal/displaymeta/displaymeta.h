// The built-in journal display dictionary "journal-display.v3": Russian labels for the raw keys and
// codes that journal records keep (field paths of change records, context keys, coded values), plus
// the permission labels that the web application reads from the journal meta reply.
//
// The document is parsed once, on first use (thread-safe), and only read afterwards; every function
// may be called from any thread. A document that does not parse (never the case for a correct
// build, which the tests prove) makes every look-up report "not found" and DictionaryStatus()
// return "displaymeta: invalid journal dictionary: <parse error>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json/json_fwd.h"

#include "common/status/status.h"

namespace acs::displaymeta {

// Label of a field path: the exact path (after alias resolution), else the dotted parts labelled
// one by one and joined with " / " (unknown parts kept raw) when at least one part is known.
std::optional<std::string> LookupJournalFieldLabel(std::string_view path);

// Label of `value` within value group `group` (exact, case-sensitive; no aliases).
std::optional<std::string> LookupJournalValueLabel(std::string_view group, std::string_view value);

// OK when the built-in document parsed.
Status DictionaryStatus();

// The whole document as parsed (a null value when it did not parse); for the journal meta reply.
const json::Json& JournalDictionaryDocument();

// The document's version ("journal-display.v3").
std::string DictionaryVersion();

}  // namespace acs::displaymeta
