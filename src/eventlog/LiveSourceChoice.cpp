#include "eventlog/LiveSourceChoice.h"

#include "common/DebugLog.h"
#include "eventlog/LiveEventSource.h"
#if QM_HAVE_BPF
#include "eventlog/BpfEventSource.h"
#include "eventlog/FallbackEventSource.h"
#include "platform/linux/bpf/BpfTracer.h"
#endif

std::unique_ptr<EventSource> CreateChosenLiveSource(const LiveSourceRequest& request) {
  const LiveSourceKind wanted = request.kind;
  const bool explicit_choice = request.explicit_choice;
  if (wanted == LiveSourceKind::kFanotify) {
    DebugLog(1, "[CEF] live source: fanotify (chosen)");
    return CreateLiveEventSource();
  }
#if QM_HAVE_BPF
  platform::BpfTracer::Options options;
  if (request.max_processes != 0) options.max_processes = request.max_processes;
  if (explicit_choice) {
    // Whatever stands in the way is told by the source's Open().
    DebugLog(1, "[CEF] live source: ebpf (chosen)");
    return std::make_unique<BpfEventSource>(options);
  }
  const platform::BpfTracer::Support support = platform::BpfTracer::Probe();
  if (support.usable) {
    DebugLog(1, "[CEF] live source: ebpf");
    auto bpf = std::make_unique<BpfEventSource>(options);
    const BpfEventSource* loader = bpf.get();
    // A kernel can pass the probe and still refuse the real programs (a verifier stricter than
    // the probe's tiny programs, a tracepoint that is missing, memory limits).
    return std::make_unique<FallbackEventSource>(
        std::move(bpf),
        [loader] { return "the eBPF programs did not load: " + loader->open_error(); },
        [] { return CreateLiveEventSource(); }, "fanotify");
  }
  DebugLog(1, "[CEF] live source: fanotify, because eBPF cannot be used here: %s",
           support.reason.c_str());
#else
  if (explicit_choice) {
    DebugLog(1, "[CEF] [ERROR] live source: fanotify, because this build has no eBPF source");
  } else {
    DebugLog(1, "[CEF] live source: fanotify, because this build has no eBPF source");
  }
#endif
  return CreateLiveEventSource();
}
