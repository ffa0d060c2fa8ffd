// The live sources a run on Linux can read, by the names the command line (--source) and
// tracker.conf (SOURCE) give them, and which of them a run asks for.
//
// Plain values, no state: usable from any thread, and on every platform (Windows has one live
// source and reads none of this but the parsing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class LiveSourceKind {
  kEbpf,      // kernel programs; by default, where they cannot load, the fanotify source runs
  kFanotify,  // fanotify filesystem marks and the netlink process connector
};

// "ebpf" or "fanotify", exactly; false (and *kind unchanged) for anything else.
inline bool ParseLiveSourceKind(const std::string& text, LiveSourceKind* kind) {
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

// The source a run asks for, and whether it was named (the command line's --source or
// tracker.conf's SOURCE) or is the default: a named eBPF source runs or fails, the default one
// falls back to fanotify where it cannot load.
struct LiveSourceRequest {
  LiveSourceKind kind = LiveSourceKind::kEbpf;
  bool explicit_choice = false;
  // How many processes the eBPF source's kernel tables follow at once (tracker.conf's
  // MAXPROCESSES); 0 for the source's default.
  uint32_t max_processes = 0;
};

// The command line's choice stands over tracker.conf's SOURCE; without either it is eBPF by
// default.
inline LiveSourceRequest WantedLiveSource(std::optional<LiveSourceKind> command_line,
                                          std::optional<LiveSourceKind> configured) {
  if (command_line) return {*command_line, true};
  if (configured) return {*configured, true};
  return {};
}
