#include "JsonDepth.h"

namespace {

// Thrown from the parser callback to end the parse; caught below, so it never leaves this file.
struct TooDeep {};

}  // namespace

JsonParse ParseBounded(const std::string& text, size_t max_depth, nlohmann::json* out) {
  using nlohmann::json;
  auto limit = [max_depth](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<size_t>(depth) >= max_depth) {
      throw TooDeep();
    }
    return true;
  };
  try {
    *out = json::parse(text, limit, /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    *out = json();
    return JsonParse::kTooDeep;
  }
  return out->is_discarded() ? JsonParse::kNotJson : JsonParse::kOk;
}
