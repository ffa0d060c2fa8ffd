#include "eventlog/LiveSourceChoice.h"

#include "common/DebugLog.h"
#include "eventlog/LiveEventSource.h"
#if QM_HAVE_BPF
#include "eventlog/BpfEventSource.h"
#include "platform/linux/bpf/BpfTracer.h"
#endif

bool ParseLiveSourceKind(const std::string& text, LiveSourceKind* kind) {
  if (text == "ebpf") {
    *kind = LiveSourceKind::kEbpf;
    return true;
  }
  if (text == "fanotify") {
    *kind = LiveSourceKind::kFanotify;
    return true;
  }
  return false;
}

std::unique_ptr<EventSource> CreateChosenLiveSource(LiveSourceKind wanted) {
  if (wanted == LiveSourceKind::kFanotify) {
    DebugLog(3, "[CEF] live source: fanotify (chosen)");
    return CreateLiveEventSource();
  }
#if QM_HAVE_BPF
  const platform::BpfTracer::Support support = platform::BpfTracer::Probe();
  if (support.usable) {
    DebugLog(3, "[CEF] live source: ebpf");
    return std::make_unique<BpfEventSource>();
  }
  DebugLog(3, "[CEF] live source: fanotify, because eBPF cannot be used here: %s",
           support.reason.c_str());
#else
  DebugLog(3, "[CEF] live source: fanotify, because this build has no eBPF source");
#endif
  return CreateLiveEventSource();
}
