#include "dispatch/RecordSink.h"

#include <mutex>
#include <utility>

namespace {
std::mutex g_sinkMutex;  // guards g_sink
RecordSink g_sink;
}  // namespace

void SetRecordSink(RecordSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sink = std::move(sink);
}

RecordSink GetRecordSink() {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  return g_sink;
}
