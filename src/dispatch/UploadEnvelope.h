// One batch of records made ready for its post: the upload envelope around the batch's records
// text, and the batch's key.
//
// The records text is the records joined by ", ", exactly as a spool line holds it after its
// count; the key is its BatchKey. Records of no session (sid 0) get the session id current when
// the batch is made, when there is one (SessionStamp.h), before the key is taken. The text is
// written once, inside the envelope, and hashed where it lies. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct UploadEnvelope {
  int32_t count = 0;
  std::string body;  // the upload envelope around the records text
  std::string key;   // BatchKey of the records text (empty should the digest fail)
  // Some records carry sid 0 still: there was no session to give them (see ClassifyStatus).
  bool sessionless = false;

  // Makes the envelope and key of `records`, whose records of no session get `sid` (when not 0).
  static UploadEnvelope Make(std::vector<std::string> records, int32_t sid);
  // The size of the envelope of `records`, without making it.
  static size_t BodySize(const std::vector<std::string>& records);

  // The records text, inside `body`.
  std::string_view records() const;
};
