// Which live source a run on Linux reads: the eBPF source (BpfEventSource) where the kernel lets
// its programs load, else the fanotify and process-connector source (LiveEventSource).
//
// Thread: any. The choice is logged at level 1, so that every log level shows it (one line: which
// source runs and why); nothing else is.
#pragma once

#include <memory>

#include "eventlog/EventSource.h"
#include "eventlog/LiveSourceKind.h"

// The source to open for a run that asks for `wanted`. Asking for eBPF by default gets the
// fanotify source where eBPF cannot be used here (not built in, no BTF, no privileges for it, an
// old kernel), and also where the programs then fail to load or attach when the source opens.
// Asked for explicitly (`explicit_choice`), eBPF is what runs: where it cannot, the source's
// Open() fails with the reason in the log (a build without the eBPF source logs that as an error
// and runs fanotify).
// request.max_processes sizes the eBPF source's kernel tables (0: its default).
std::unique_ptr<EventSource> CreateChosenLiveSource(const LiveSourceRequest& request);
