// Which live source a run on Linux reads: the eBPF source (BpfEventSource) where the kernel lets
// its programs load, else the fanotify and process-connector source (LiveEventSource).
//
// Thread: any. The choice is logged (one line: which source runs and why); nothing else is.
#pragma once

#include <memory>
#include <string>

#include "eventlog/EventSource.h"

enum class LiveSourceKind { kEbpf, kFanotify };

// "ebpf" or "fanotify"; false for anything else.
bool ParseLiveSourceKind(const std::string& text, LiveSourceKind* kind);

// The source to open for a run that asks for `wanted`. Asking for eBPF gets the fanotify source
// where eBPF cannot load here (not built in, no BTF, no privileges for it, an old kernel).
std::unique_ptr<EventSource> CreateChosenLiveSource(LiveSourceKind wanted);
