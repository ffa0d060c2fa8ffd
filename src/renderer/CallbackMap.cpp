/*
 * Decides which page callback a reply may reach by comparing the generation stored in an entry
 * with its frame's current one. Stale entries aren't swept out; lookups skip them until a new
 * filing overwrites them.
 */
#include "renderer/CallbackMap.h"

CallbackMap& g_callbackMap = *new CallbackMap();

uint64_t CallbackMap::OnWindowObjectCleared(uint64_t frame_id) {
  // A frame seen first starts from 0, so it gets 1.
  return ++generations_[frame_id];
}

void CallbackMap::OnFrameGone(uint64_t frame_id) {
  generations_.erase(frame_id);
}

bool CallbackMap::IsLive(const Entry& entry) const {
  auto it = generations_.find(entry.frame_id);
  return it != generations_.end() && it->second == entry.generation;
}

bool CallbackMap::File(const std::string& name, uint64_t page_id, Entry entry) {
  auto key = std::make_pair(name, page_id);
  auto it = entries_.find(key);
  if (it != entries_.end() && IsLive(it->second)) return false;
  entries_[key] = std::move(entry);
  return true;
}

const CallbackMap::Entry* CallbackMap::FindLive(const std::string& name, uint64_t page_id) const {
  auto it = entries_.find(std::make_pair(name, page_id));
  if (it == entries_.end() || !IsLive(it->second)) return nullptr;
  return &it->second;
}
