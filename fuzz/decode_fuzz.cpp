// Any bytes as a rendered event, decoded into a live EventTrackerHelper and EventDispatcher:
// nothing may crash or leak, and every queued record must be a JSON object.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzText.h"
#include "eventlog/EventDecoder.h"
#include "platform/Platform.h"
#include "tracking/TrackingRun.h"

namespace {

// One tracking core for many inputs, so that a creation in one input makes a later access or exit
// count; renewed now and then to keep its tables small.
std::unique_ptr<TrackingRun::Core> MakeCore() {
  auto core = std::make_unique<TrackingRun::Core>("/nonexistent/tracker.conf",
                                                  "cmd.exe,svchost.exe", nullptr);
  core->helper.setupRegExWithPattern(true, "notepad.exe|^calc|exe$");
  return core;
}

std::unique_ptr<TrackingRun::Core> g_core;
uint32_t g_tick = 0;
unsigned g_inputs = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Time moves a second per input, so that exits retire during the run.
  platform::SetTickSource([] { return g_tick; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_core || ++g_inputs % 4096 == 0) {
    g_core.reset();
    g_core = MakeCore();
  }
  g_tick += 1000;
  const std::u16string text = FuzzEventText(data, size);
  DecodeRenderedEvent(text.c_str(), text.size(),
                      [](const TrackedEvent& event) { g_core->Deliver(event); });

  const std::vector<std::string> records = g_core->dispatcher.TakeRecords();
  for (const std::string& record : records) {
    nlohmann::json parsed = nlohmann::json::parse(record, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      std::fprintf(stderr, "invalid record: %s\n", record.c_str());
      std::abort();
    }
  }
  return 0;
}
