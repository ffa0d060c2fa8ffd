/*
 * Builds the record on first call; concurrent first callers wait for it.
 */
#include "session/SessionState.h"

SessionState& GetSessionState() {
  static SessionState state;
  return state;
}
