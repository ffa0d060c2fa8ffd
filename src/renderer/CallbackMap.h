// The page callbacks filed by cefSendToEventLogger, one per (message name, page), with the
// JavaScript context each was filed in; and the generation of every frame's window object, which
// tells a live filing from one whose page has since been reloaded or navigated away.
//
// Filing: the first callback filed under a key stays while the window object it was filed from is
// live; once that window object has been cleared (reload, navigation, frame removed) the next
// filing under the key replaces it. A reply reaches a filed callback only while its window object
// is live.
//
// Thread: the web process's main thread only (the page's JavaScript thread); no lock.
#pragma once

#include <jsc/jsc.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "browser/GObjectRef.h"

class CallbackMap {
 public:
  struct Entry {
    GObjectRef<JSCContext> context;
    GObjectRef<JSCValue> function;
    uint64_t frame_id = 0;
    uint64_t generation = 0;
  };

  // The frame's window object was (re)created: filings from its earlier window object go stale.
  // Returns the frame's new generation (1 and up).
  uint64_t OnWindowObjectCleared(uint64_t frame_id);
  // The frame is gone: its filings go stale.
  void OnFrameGone(uint64_t frame_id);

  // Files the entry under (name, page_id) unless a live one is filed there. True when filed.
  bool File(const std::string& name, uint64_t page_id, Entry entry);
  // The live entry under (name, page_id), or null.
  const Entry* FindLive(const std::string& name, uint64_t page_id) const;

 private:
  bool IsLive(const Entry& entry) const;

  std::map<std::pair<std::string, uint64_t>, Entry> entries_;
  std::map<uint64_t, uint64_t> generations_;  // frame id -> generation of its window object
};

// The one map of this web process; never destroyed, so that no JavaScriptCore reference is
// dropped after the engine has gone at exit.
extern CallbackMap& g_callbackMap;
