// JSON from a client, parsed into a document only when its nesting stays within a limit.
//
// ParseBounded never throws and never recurses deeper than max_depth on the client's text: the
// parser callback stops the parse at the first value that would nest deeper. Any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

enum class JsonParse { kOk, kNotJson, kTooDeep };

JsonParse ParseBounded(const std::string& text, size_t max_depth, nlohmann::json* out);
