#include "EventBatch.h"

#include <charconv>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Outcome of reading one key of a record; the reason names the key.
struct FieldReader {
  const json& record;
  std::string reason;

  bool Text(const char* key, std::string* out, bool required) {
    auto it = record.find(key);
    if (it == record.end()) {
      if (required) reason = std::string("missing \"") + key + "\"";
      return !required;
    }
    if (!it->is_string()) {
      reason = std::string("\"") + key + "\" is not a text";
      return false;
    }
    const auto& text = it->get_ref<const std::string&>();
    // PostgreSQL cannot hold a NUL inside text; refusing it here keeps both stores alike.
    if (text.find('\0') != std::string::npos) {
      reason = std::string("\"") + key + "\" holds a NUL character";
      return false;
    }
    *out = text;
    return true;
  }

  bool Time(const char* key, std::optional<std::string>* out) {
    std::string text;
    if (!Text(key, &text, true)) return false;
    if (!text.empty()) *out = std::move(text);
    return true;
  }

  // The tracker sends numbers as JSON strings of decimal digits; plain JSON numbers are taken too.
  bool Int(const char* key, int32_t* out, bool required) {
    auto it = record.find(key);
    if (it == record.end()) {
      if (required) reason = std::string("missing \"") + key + "\"";
      return !required;
    }
    if (it->is_number_integer()) {
      auto value = it->get<int64_t>();
      if (value >= INT32_MIN && value <= INT32_MAX) {
        *out = static_cast<int32_t>(value);
        return true;
      }
    } else if (it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (text.empty() && !required) return true;
      const char* begin = text.data();
      const char* end = begin + text.size();
      auto [ptr, ec] = std::from_chars(begin, end, *out);
      if (ec == std::errc() && ptr == end && !text.empty()) return true;
    }
    reason = std::string("\"") + key + "\" is not a 32-bit integer";
    return false;
  }
};

bool ReadProcess(const json& record, ProcessRecord* out, std::string* reason) {
  FieldReader r{record, {}};
  bool ok = r.Int("sid", &out->sid, true) && r.Text("type", &out->type, true) &&
            r.Int("ppid", &out->ppid, true) && r.Int("ptgid", &out->ptgid, true) &&
            r.Int("pid", &out->pid, true) && r.Text("tgid", &out->tgid, false) &&
            r.Text("pname", &out->pname, false) && r.Text("comm", &out->comm, false) &&
            r.Text("executable", &out->executable, false) && r.Text("cwd", &out->cwd, false) &&
            r.Text("cmdline", &out->cmdline, false) && r.Text("ids", &out->ids, false) &&
            r.Text("exit_code", &out->exit_code, false) && r.Time("event_time", &out->event_time) &&
            r.Int("tz_hours", &out->tz_hours, false);
  if (ok && out->type != "EXEC" && out->type != "FORK" && out->type != "EXIT") {
    r.reason = "unknown process record type";
    ok = false;
  }
  if (!ok) *reason = std::move(r.reason);
  return ok;
}

bool ReadFileAccess(const json& record, FileRecord* out, std::string* reason) {
  FieldReader r{record, {}};
  bool ok = r.Int("sid", &out->sid, true) && r.Text("type", &out->type, true) &&
            r.Int("pid", &out->pid, true) && r.Text("filepath", &out->filepath, true) &&
            r.Int("fd", &out->fd, false) && r.Text("accessmask", &out->accessmask, false) &&
            r.Time("event_time", &out->event_time) && r.Int("tz_hours", &out->tz_hours, false) &&
            r.Int("update", &out->update, false);
  if (ok && out->type != "READ" && out->type != "WRITE") {
    r.reason = "unknown file access record type";
    ok = false;
  }
  if (ok && out->update != 0 && out->update != 1) {
    r.reason = "\"update\" is neither 0 nor 1";
    ok = false;
  }
  if (!ok) *reason = std::move(r.reason);
  return ok;
}

}  // namespace

bool EventBatch::Parse(const std::string& body, EventBatch* batch, std::string* error) {
  json envelope = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (envelope.is_discarded()) {
    *error = "body is not JSON";
    return false;
  }
  if (!envelope.is_object()) {
    *error = "body is not a JSON object";
    return false;
  }
  auto data = envelope.find("data");
  if (data == envelope.end() || !data->is_array()) {
    *error = "envelope has no \"data\" array";
    return false;
  }
  for (const char* key : {"os_type", "version"}) {
    auto it = envelope.find(key);
    if (it == envelope.end()) continue;
    if (!it->is_string()) {
      *error = std::string("envelope \"") + key + "\" is not a text";
      return false;
    }
    (key[0] == 'o' ? batch->os_type : batch->version) = it->get<std::string>();
  }

  batch->processes.reserve(data->size());
  for (const json& record : *data) {
    std::string reason;
    auto mode = record.is_object() ? record.find("mode") : record.end();
    if (!record.is_object()) {
      reason = "record is not a JSON object";
    } else if (mode == record.end() || !mode->is_string()) {
      reason = "record has no \"mode\" text";
    } else if (*mode == "P") {
      ProcessRecord process;
      if (ReadProcess(record, &process, &reason)) {
        batch->processes.push_back(std::move(process));
        continue;
      }
    } else if (*mode == "FA") {
      FileRecord file;
      if (ReadFileAccess(record, &file, &reason)) {
        batch->files.push_back(std::move(file));
        continue;
      }
    } else {
      reason = "unknown record mode";
    }
    batch->rejects.push_back({std::move(reason), record.dump()});
  }
  return true;
}
