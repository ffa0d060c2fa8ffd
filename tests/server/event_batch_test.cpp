// EventBatch::Parse: the one-pass envelope reader.
#include <gtest/gtest.h>

#include "EventBatch.h"

namespace {

// A process record whose numbers are written as texts. The raw literals leave the backslashes to
// JSON, so C:\\cmd.exe in here is read as C:\cmd.exe.
const char* kProcess =
    R"({"mode": "P", "sid": "77", "type": "EXEC", "ppid": "4", "ptgid": "100", "pid": "100", )"
    R"("tgid": "","pname": "cmd.exe", "comm": "cmd.exe", "executable": "C:\\cmd.exe", )"
    R"("cwd": "", "cmdline": "cmd /c \"x\"", "ids": "alice", "exit_code": "", )"
    R"("event_time": "2026-01-01T00:00:00Z", "tz_hours": "-5"})";
// A file record with a negative number and an empty event_time, two values the first test checks
// for.
const char* kFile =
    R"({"mode": "FA", "sid": "77", "type": "WRITE", "pid": "100", "filepath": "C:\\a\\b.txt", )"
    R"("fd": "-1", "accessmask": "","event_time": "", "tz_hours": "9", "update": "1"})";

// Sends one record of each kind in one envelope: mode P must land in processes and mode FA in
// files, with number texts such as "77" converted and JSON escapes decoded.
TEST(EventBatch, ReadsTheTrackersRecords) {
  EventBatch batch;
  std::string error;
  ASSERT_TRUE(EventBatch::Parse(std::string(R"({"os_type": "W", "version": "0.2.4", "data":[)") +
                                    kProcess + ", " + kFile + "]}",
                                &batch, &error))
      << error;
  EXPECT_EQ(batch.os_type, "W");
  EXPECT_EQ(batch.version, "0.2.4");
  ASSERT_EQ(batch.processes.size(), 1u);
  ASSERT_EQ(batch.files.size(), 1u);
  EXPECT_TRUE(batch.rejects.empty());
  const ProcessRecord& p = batch.processes[0];
  EXPECT_EQ(p.sid, 77);
  EXPECT_EQ(p.ppid, 4);
  EXPECT_EQ(p.executable, R"(C:\cmd.exe)");
  EXPECT_EQ(p.cmdline, R"(cmd /c "x")");
  EXPECT_EQ(p.event_time, "2026-01-01T00:00:00Z");
  EXPECT_EQ(p.tz_hours, -5);
  const FileRecord& f = batch.files[0];
  EXPECT_EQ(f.filepath, R"(C:\a\b.txt)");
  EXPECT_EQ(f.fd, -1);
  EXPECT_EQ(f.update, 1);
  EXPECT_FALSE(f.event_time.has_value()) << "an empty time is no time";
}

// Each body is read once as sent, and once with a record holding a nested value added (built as a
// small document of its own): the other records must be filed the same way either way.
TEST(EventBatch, FastAndGeneralPathsAgree) {
  // raw_rejects lists the refused records in the order they were sent, as compact JSON with sorted
  // keys: {"mode": "X", "b": 1} comes back as {"b":1,"mode":"X"}. Values keep their JSON type, so
  // a sid sent as text stays quoted. The text 2147483648 is one more than a signed 32-bit integer
  // holds. File records without fd, accessmask, tz_hours and update are still filed, but the
  // process record without ppid and others is refused.
  struct Case {
    const char* name;
    std::string records;
    size_t processes, files;
    std::vector<std::string> raw_rejects;
  } cases[] = {
      {"valid records", std::string(kProcess) + ", " + kFile, 1, 1, {}},
      {"unknown mode", R"({"mode": "X", "b": 1})", 0, 0, {R"({"b":1,"mode":"X"})"}},
      {"not an object", R"(42, "text", null)", 0, 0, {"42", R"("text")", "null"}},
      {"numbers as JSON numbers",
       R"({"mode":"FA","sid":5,"type":"READ","pid":9,"filepath":"x","event_time":""})",
       0,
       1,
       {}},
      {"sid out of range",
       R"({"mode":"FA","sid":"2147483648","type":"READ","pid":"9","filepath":"x","event_time":""})",
       0,
       0,
       {R"({"event_time":"","filepath":"x","mode":"FA","pid":"9","sid":"2147483648","type":"READ"})"}},
      {"JSON number beyond 64-bit signed range",
       R"({"mode":"FA","sid":18446744073709551615,"type":"READ","pid":9,"filepath":"x","event_time":""})",
       0,
       0,
       {R"({"event_time":"","filepath":"x","mode":"FA","pid":9,"sid":18446744073709551615,"type":"READ"})"}},
      {"NUL inside a text",
       R"({"mode":"FA","sid":"1","type":"READ","pid":"9","filepath":"a\u0000b","event_time":""})",
       0,
       0,
       {R"({"event_time":"","filepath":"a\u0000b","mode":"FA","pid":"9","sid":"1","type":"READ"})"}},
      {"missing key",
       R"({"mode":"P","sid":"1","type":"EXIT","pid":"2","event_time":""})",
       0,
       0,
       {R"({"event_time":"","mode":"P","pid":"2","sid":"1","type":"EXIT"})"}},
      {"repeated key: the last counts",
       R"({"mode":"FA","sid":"x","sid":"3","type":"READ","pid":"9","filepath":"x","event_time":""})",
       0,
       1,
       {}},
  };
  // Its mode is unknown, so this record is itself rejected and adds nothing to processes or files.
  const std::string nested = R"({"mode": "nested", "v": {"a": [1]}})";
  const std::string nested_raw = R"({"mode":"nested","v":{"a":[1]}})";
  for (const auto& c : cases) {
    for (bool fallback : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fallback ? " (general path)" : " (fast path)"));
      EventBatch batch;
      std::string error;
      // The nested record goes last, so its reject is expected after those of the case.
      std::string body = R"({"data":[)" + c.records + (fallback ? ", " + nested : "") + "]}";
      ASSERT_TRUE(EventBatch::Parse(body, &batch, &error)) << error;
      EXPECT_EQ(batch.processes.size(), c.processes);
      EXPECT_EQ(batch.files.size(), c.files);
      std::vector<std::string> raw;
      for (const auto& r : batch.rejects) {
        // Only the presence of a reason is checked here; the UTF-8 test below compares exact
        // wording for its own cases.
        EXPECT_FALSE(r.reason.empty());
        raw.push_back(r.raw);
      }
      // Copied because both passes use the same case and only the second adds a reject.
      auto expected = c.raw_rejects;
      if (fallback) expected.push_back(nested_raw);
      EXPECT_EQ(raw, expected);
    }
  }
}

// Separates three stages of refusal: text that does not parse, JSON that is not an object, and an
// object whose members are missing or of the wrong type.
TEST(EventBatch, RefusesBodiesThatAreNotEnvelopes) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "body is not JSON"},
      {R"({"data":[)", "body is not JSON"},
      {"[]", "body is not a JSON object"},
      {"7", "body is not a JSON object"},
      {R"({"os_type":"W"})", "envelope has no \"data\" array"},
      {R"({"data":{}})", "envelope has no \"data\" array"},
      {R"({"data":"x"})", "envelope has no \"data\" array"},
      {R"({"os_type":1,"data":[]})", "envelope \"os_type\" is not a text"},
      {R"({"version":[],"data":[]})", "envelope \"version\" is not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EventBatch batch;
    std::string error;
    // The body is a plain C string here, so a case cannot hold a NUL byte.
    EXPECT_FALSE(EventBatch::Parse(c.body, &batch, &error));
    EXPECT_EQ(error, c.error);
  }
  // Members the envelope does not define are skipped, whatever they hold.
  EventBatch batch;
  std::string error;
  // The inner "data" of "extra" is the number 5. Taking it for the envelope's own array would
  // refuse this body.
  EXPECT_TRUE(EventBatch::Parse(R"({"extra":{"data":5,"x":[{}]},"data":[]})", &batch, &error))
      << error;
}

// A byte that begins no well-formed UTF-8 character costs the record that holds it, kept as a
// reject (its bytes replaced by U+FFFD) with the reason; outside every record it fails the body.
TEST(EventBatch, ARecordThatIsNotUtf8IsRejectedAlone) {
  // Stands before and after the bad record in each body, so the test shows that reading goes on
  // past the reject.
  const std::string good =
      R"({"mode":"FA","sid":"1","type":"READ","pid":"9","filepath":"ok","event_time":""})";
  // The reason names the key when the bad byte is in a top-level text or in the key itself, and
  // speaks of the whole record when it lies in a nested value. Each bad byte becomes one U+FFFD,
  // written as \xEF\xBF\xBD: the surrogate's three bytes give three. The literal is split after
  // \xff because a hex escape would otherwise take the following b as another digit.
  struct Case {
    const char* name;
    std::string record;
    const char* reason;
    std::string raw;
  } cases[] = {
      {"lone byte in a value",
       "{\"mode\":\"FA\",\"sid\":\"1\",\"type\":\"READ\",\"pid\":\"9\",\"filepath\":\"a\xff"
       "b\",\"event_time\":\"\"}",
       "\"filepath\" is not UTF-8 text",
       "{\"event_time\":\"\",\"filepath\":\"a\xEF\xBF\xBD"
       "b\",\"mode\":\"FA\",\"pid\":\"9\",\"sid\":\"1\",\"type\":\"READ\"}"},
      {"overlong slash", "{\"mode\":\"P\",\"pname\":\"\xC0\xAF\"}", "\"pname\" is not UTF-8 text",
       "{\"mode\":\"P\",\"pname\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"surrogate", "{\"mode\":\"P\",\"cmdline\":\"\xED\xA0\x80\"}",
       "\"cmdline\" is not UTF-8 text",
       "{\"cmdline\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"mode\":\"P\"}"},
      {"cut sequence in a nested value", "{\"mode\":\"P\",\"v\":[\"\xE2\x82\"]}",
       "record holds bytes that are not UTF-8",
       "{\"mode\":\"P\",\"v\":[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]}"},
      {"in a key", "{\"mode\":\"P\",\"k\xF5\":\"v\"}", "\"k\xEF\xBF\xBD\" is not UTF-8 text",
       "{\"k\xEF\xBF\xBD\":\"v\",\"mode\":\"P\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventBatch batch;
    std::string error;
    ASSERT_TRUE(EventBatch::Parse(R"({"data":[)" + good + "," + c.record + "," + good + "]}",
                                  &batch, &error))
        << error;
    // Both good records are filed, and the one between them is the only reject.
    EXPECT_EQ(batch.files.size(), 2u);
    ASSERT_EQ(batch.rejects.size(), 1u);
    EXPECT_EQ(batch.rejects[0].reason, c.reason);
    EXPECT_EQ(batch.rejects[0].raw, c.raw);
  }
  // Four-byte characters and U+FFFD itself are text like any other.
  EventBatch batch;
  std::string error;
  // U+FFFD sent by the client must not be mistaken for a replacement made while reading, which
  // would reject a valid record.
  ASSERT_TRUE(EventBatch::Parse(
      "{\"data\":[{\"mode\":\"FA\",\"sid\":\"1\",\"type\":\"READ\",\"pid\":"
      "\"9\",\"filepath\":\"\xF0\x9F\x93\x81\xEF\xBF\xBD\",\"event_time\":\"\"}]}",
      &batch, &error));
  EXPECT_TRUE(batch.rejects.empty());
  ASSERT_EQ(batch.files.size(), 1u);
  // The bad byte sits in an envelope value, in an envelope key, and in a member after the array.
  // In the last body the good record comes first, and still the whole body fails.
  for (const std::string& body : {std::string("{\"os_type\":\"W\xff\",\"data\":[") + good + "]}",
                                  std::string("{\"x\xff\":1,\"data\":[") + good + "]}",
                                  std::string("{\"data\":[") + good + "],\"extra\":\"\xff\"}"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(EventBatch::Parse(body, &batch, &error));
    EXPECT_EQ(error, "body holds bytes that are not UTF-8 outside its records");
  }
  // Here the byte is in no string at all, so it breaks the JSON syntax and gives the other error.
  EXPECT_FALSE(EventBatch::Parse("{\"data\":[\xff]}", &batch, &error));
  EXPECT_EQ(error, "body is not JSON");
}

}  // namespace
