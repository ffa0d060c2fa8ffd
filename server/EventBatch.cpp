#include "EventBatch.h"

#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

using nlohmann::json;

namespace {

// One value of a record as the readers see it: a text, or any other JSON value.
struct FieldValue {
  const std::string* text = nullptr;  // set when the value is a JSON string
  const json* other = nullptr;        // set otherwise
};

// One record of the "data" array: lookup of a key's value, and the raw JSON text that a reject
// keeps.
class RecordView {
 public:
  virtual ~RecordView() = default;
  virtual std::optional<FieldValue> Find(const char* key) const = 0;
  virtual std::string Raw() const = 0;
};

// One key of a record as the reader collects it. Texts are kept as plain strings, not JSON values:
// the slots are reused from record to record, so a text lands in a buffer that is already there
// instead of a fresh allocation per value.
struct FlatField {
  std::string key;
  bool is_text = false;
  std::string text;
  json other;  // the value when it is not a text (an object or array of bounded depth included)
};

// A record as the reader collects it: keys in arrival order. A repeated key counts with its last
// value, as in a parsed object.
class FlatView : public RecordView {
 public:
  FlatView(const std::vector<FlatField>& fields, size_t count) : fields_(fields), count_(count) {}
  std::optional<FieldValue> Find(const char* key) const override {
    const std::string_view wanted(key);  // measured once, not at every comparison
    for (size_t i = count_; i-- > 0;) {
      const FlatField& field = fields_[i];
      if (field.key != wanted) continue;
      if (field.is_text) return FieldValue{&field.text, nullptr};
      return FieldValue{nullptr, &field.other};
    }
    return std::nullopt;
  }
  std::string Raw() const override {
    json object = json::object();
    for (size_t i = 0; i < count_; ++i) {
      const FlatField& field = fields_[i];
      object[field.key] = field.is_text ? json(field.text) : field.other;
    }
    return object.dump();
  }

 private:
  const std::vector<FlatField>& fields_;
  size_t count_;
};

// Outcome of reading one key of a record; the reason names the key.
struct FieldReader {
  const RecordView& record;
  std::string reason;

  bool Text(const char* key, std::string* out, bool required) {
    auto it = record.Find(key);
    if (!it) {
      if (required) reason = std::string("missing \"") + key + "\"";
      return !required;
    }
    if (!it->text) {
      reason = std::string("\"") + key + "\" is not a text";
      return false;
    }
    const std::string& text = *it->text;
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
    auto it = record.Find(key);
    if (!it) {
      if (required) reason = std::string("missing \"") + key + "\"";
      return !required;
    }
    if (it->other && it->other->is_number_unsigned()) {
      // Read as unsigned: a value past INT64_MAX read as signed would wrap to a small number.
      auto value = it->other->get<uint64_t>();
      if (value <= INT32_MAX) {
        *out = static_cast<int32_t>(value);
        return true;
      }
    } else if (it->other && it->other->is_number_integer()) {
      auto value = it->other->get<int64_t>();
      if (value >= INT32_MIN && value <= INT32_MAX) {
        *out = static_cast<int32_t>(value);
        return true;
      }
    } else if (it->text) {
      const std::string& text = *it->text;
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

bool ReadProcess(const RecordView& record, ProcessRecord* out, std::string* reason) {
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

bool ReadFileAccess(const RecordView& record, FileRecord* out, std::string* reason) {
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

// Files one record of the "data" array as a process record, a file record or a reject.
void Classify(const RecordView& record, EventBatch* batch) {
  std::string reason;
  auto mode = record.Find("mode");
  if (!mode || !mode->text) {
    reason = "record has no \"mode\" text";
  } else if (*mode->text == "P") {
    ProcessRecord process;
    if (ReadProcess(record, &process, &reason))
      return batch->processes.push_back(std::move(process));
  } else if (*mode->text == "FA") {
    FileRecord file;
    if (ReadFileAccess(record, &file, &reason)) return batch->files.push_back(std::move(file));
  } else {
    reason = "unknown record mode";
  }
  batch->rejects.push_back({std::move(reason), record.Raw()});
}

constexpr const char* kNotJson = "body is not JSON";

// Length of the well-formed UTF-8 character at [at, end), or 0 when the byte at `at` begins none
// (overlong forms, surrogates, values past U+10FFFF and cut sequences are not well-formed), the
// rule the JSON reader applies to texts.
size_t Utf8CharLength(const unsigned char* at, const unsigned char* end) {
  const unsigned char c = at[0];
  if (c < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - at) < length || at[1] < low || at[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (at[i] < 0x80 || at[i] > 0xBF) return 0;
  }
  return length;
}

// The body with each byte that begins no well-formed UTF-8 character replaced by U+FFFD, and the
// offsets (in the repaired text) where the replacements stand. Nothing when the body is UTF-8.
bool RepairUtf8(const std::string& body, std::string* repaired, std::vector<size_t>* bad) {
  const auto* at = reinterpret_cast<const unsigned char*>(body.data());
  const auto* end = at + body.size();
  for (const unsigned char* p = at; p < end;) {
    const size_t length = Utf8CharLength(p, end);
    if (length == 0) {
      bad->push_back(repaired->size());
      *repaired += "\xEF\xBF\xBD";
      ++p;
    } else {
      repaired->append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  return !bad->empty();
}

// An iterator over the body for the JSON reader that tells how far it has read, so the reader can
// tell which record a replaced byte stood in.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *furthest_ = ++at_;
    return *this;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

// Where the replaced bytes of a repaired body stand, and how far the reader has read it.
struct BadBytes {
  const char* begin = nullptr;     // the repaired text
  const char* furthest = nullptr;  // one past the last byte read
  std::vector<size_t> offsets;     // ascending
  size_t next = 0;                 // offsets before this one are accounted for

  // Whether a replaced byte lies in what has been read since the last call; accounts for it.
  bool TakeRead() {
    const size_t read = static_cast<size_t>(furthest - begin);
    bool any = false;
    while (next < offsets.size() && offsets[next] < read) {
      any = true;
      ++next;
    }
    return any;
  }
  bool AllTaken() const { return next == offsets.size(); }
};

// Reads an envelope in one pass without building a document of the whole body: the tracker's
// records (scalar values only) go straight into reused slots; a value nested inside a record, or a
// record that is not an object, is built as a document of its own, which the nesting limit keeps
// small. Nesting deeper than the limit anywhere in the body ends the parse, so nothing recurses
// on client data later (a reject's raw text is written out from such a document).
class EnvelopeReader : public nlohmann::json_sax<json> {
 public:
  // With `bad` (a repaired body), a record that held a replaced byte becomes a reject, and one
  // outside every record fails the body.
  EnvelopeReader(EventBatch* batch, size_t max_depth, BadBytes* bad = nullptr)
      : batch_(batch), max_depth_(max_depth), bad_(bad) {}

  bool seen_data() const { return seen_data_; }
  const std::string& error() const { return error_; }

  bool null() override { return Scalar(json(nullptr)); }
  bool boolean(bool value) override { return Scalar(json(value)); }
  bool number_integer(number_integer_t value) override { return Scalar(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Scalar(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return Scalar(json(value)); }
  bool string(string_t& value) override {
    if (skip_ == 0 && building_.empty()) {
      if (depth_ == 1 && (key_ == "os_type" || key_ == "version")) {
        (key_ == "os_type" ? batch_->os_type : batch_->version) = value;
        return true;
      }
      if (depth_ == 3) {
        FlatField& field = record_[count_ - 1];
        field.is_text = true;
        field.text.assign(value);
        if (bad_ && bad_key_.empty() && bad_->TakeRead()) bad_key_ = field.key;
        return true;
      }
    }
    if (bad_ && building_.empty() && depth_ < 2 && bad_->TakeRead()) return FailNotUtf8();
    return Scalar(json(std::move(value)));
  }
  bool binary(binary_t&) override { return Fail(kNotJson); }

  bool start_object(std::size_t) override { return Open(/*object=*/true); }
  bool start_array(std::size_t) override { return Open(/*object=*/false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& value) override {
    if (skip_ > 0) return true;
    if (!building_.empty()) {
      pending_key_ = value;
    } else if (depth_ == 1) {
      if (bad_ && bad_->TakeRead()) return FailNotUtf8();
      key_ = value;
    } else if (depth_ == 3) {
      if (count_ == record_.size()) record_.emplace_back();
      record_[count_++].key.assign(value);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    if (error_.empty()) error_ = kNotJson;
    return false;
  }

 private:
  bool Fail(const std::string& message) {
    error_ = message;
    return false;
  }
  bool FailNotUtf8() { return Fail("body holds bytes that are not UTF-8 outside its records"); }

  // Adds a value to the document being built; returns where it landed.
  json* Insert(json value) {
    json& top = *building_.back();
    if (top.is_object()) return &(top[pending_key_] = std::move(value));
    top.push_back(std::move(value));
    return &top.back();
  }

  bool Scalar(json value) {
    if (skip_ > 0) return true;
    if (!building_.empty()) {
      Insert(std::move(value));
      return true;
    }
    switch (depth_) {
      case 0:
        return Fail("body is not a JSON object");
      case 1:
        if (key_ == "data") return Fail("envelope has no \"data\" array");
        if (key_ == "os_type" || key_ == "version") {
          return Fail("envelope \"" + key_ + "\" is not a text");
        }
        return true;
      case 2:
        if (bad_) bad_->TakeRead();  // a replaced byte inside: a reject all the same
        batch_->rejects.push_back({"record is not a JSON object", value.dump()});
        return true;
      default: {
        FlatField& field = record_[count_ - 1];
        field.is_text = false;
        field.other = std::move(value);
        return true;
      }
    }
  }

  bool Open(bool object) {
    if (++level_ > max_depth_) {
      return Fail("JSON nested deeper than " + std::to_string(max_depth_) + " levels");
    }
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    json empty = object ? json::object() : json::array();
    if (!building_.empty()) {
      building_.push_back(Insert(std::move(empty)));
      return true;
    }
    switch (depth_) {
      case 0:
        if (!object) return Fail("body is not a JSON object");
        break;
      case 1:
        if (key_ == "data") {
          if (object) return Fail("envelope has no \"data\" array");
          // A repeated "data" counts with its last value, as in a parsed object.
          if (seen_data_) {
            batch_->processes.clear();
            batch_->files.clear();
            batch_->rejects.clear();
          }
          seen_data_ = true;
        } else if (key_ == "os_type" || key_ == "version") {
          return Fail("envelope \"" + key_ + "\" is not a text");
        } else {
          skip_ = 1;  // some other member of the envelope: not ours to read
          return true;
        }
        break;
      case 2:
        if (bad_ && bad_->TakeRead()) return FailNotUtf8();
        if (!object) {
          element_ = std::move(empty);  // a record that is an array: kept as a reject
          building_.push_back(&element_);
          return true;
        }
        count_ = 0;
        if (bad_ && bad_->TakeRead()) return FailNotUtf8();
        bad_key_.clear();
        break;
      default: {
        FlatField& field = record_[count_ - 1];
        field.is_text = false;
        field.other = std::move(empty);
        building_.push_back(&field.other);
        return true;
      }
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --level_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (!building_.empty()) {
      building_.pop_back();
      if (building_.empty() && depth_ == 2) {
        if (bad_) bad_->TakeRead();
        batch_->rejects.push_back({"record is not a JSON object", element_.dump()});
      }
      return true;
    }
    if (depth_ == 3) {
      const FlatView record(record_, count_);
      const bool not_utf8 = bad_ && (bad_->TakeRead() || !bad_key_.empty());
      if (!not_utf8) {
        Classify(record, batch_);
      } else {
        batch_->rejects.push_back({bad_key_.empty() ? "record holds bytes that are not UTF-8"
                                                    : "\"" + bad_key_ + "\" is not UTF-8 text",
                                   record.Raw()});
      }
    }
    --depth_;
    return true;
  }

  EventBatch* batch_;
  const size_t max_depth_;
  size_t level_ = 0;  // nesting of the whole body
  int depth_ = 0;     // 1 envelope, 2 data array, 3 record
  int skip_ = 0;      // nesting inside an envelope member that is skipped
  bool seen_data_ = false;
  std::string key_;                // current key of the envelope
  std::vector<FlatField> record_;  // slots [0, count_) hold the current record
  size_t count_ = 0;
  std::vector<json*> building_;  // path to the innermost open value of a nested document
  std::string pending_key_;      // key of the next value inside a nested object
  BadBytes* bad_;                // set when reading a repaired body
  std::string bad_key_;          // the first key of the current record whose text was repaired
  json element_;                 // a "data" element that is not an object
  std::string error_;
};

}  // namespace

bool EventBatch::Parse(const std::string& body, EventBatch* batch, std::string* error) {
  EventBatch parsed;
  EnvelopeReader reader(&parsed, kMaxDepth);
  bool ok = json::sax_parse(body, &reader);
  std::string failure = reader.error();
  // The JSON reader refuses a byte that is not UTF-8 anywhere in the body. Such a byte in one
  // record must cost that record only: read the body again with the bytes replaced, and keep
  // each record that held one aside as a reject.
  std::string repaired;
  BadBytes bad;
  if (!ok && failure == kNotJson && RepairUtf8(body, &repaired, &bad.offsets)) {
    parsed = EventBatch();
    bad.begin = bad.furthest = repaired.data();
    EnvelopeReader second(&parsed, kMaxDepth, &bad);
    ok = json::sax_parse(CountingIterator(repaired.data(), &bad.furthest),
                         CountingIterator(repaired.data() + repaired.size(), &bad.furthest),
                         &second);
    failure = second.error();
    if (ok && !bad.AllTaken()) {
      ok = false;
      failure = "body holds bytes that are not UTF-8 outside its records";
    }
    if (ok && !second.seen_data()) {
      ok = false;
      failure = "envelope has no \"data\" array";
    }
  } else if (ok && !reader.seen_data()) {
    ok = false;
    failure = "envelope has no \"data\" array";
  }
  if (!ok) {
    *error = failure.empty() ? kNotJson : failure;
    return false;
  }
  *batch = std::move(parsed);
  return true;
}
