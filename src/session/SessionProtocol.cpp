#include "session/SessionProtocol.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "common/DebugLog.h"
#include "common/JsonEscape.h"
#include "platform/Platform.h"
#include "session/HttpTransport.h"
#include "session/SessionState.h"

namespace {

constexpr char kSessionPath[] = "/tracker/service/get/session/";
constexpr char kOsType[] = "W";
constexpr char kProtocolVersion[] = "0.2.4";
constexpr char kMasked[] = "***";
// The answer is parsed from a working copy of this many characters.
constexpr size_t kResponseCopyChars = 255;

// Serialises login, extension and logout with each other; held across the request, so it is a
// lock of its own and not SessionState::mutex (which guards short copies only).
std::mutex g_sessionRequestMutex;

// printf into a text of whatever length the arguments need: a request carrying long credentials
// is sent whole, since a cut credential could only be refused.
#ifdef __MINGW_PRINTF_FORMAT
std::string FormatText(const char* format, ...)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
#else
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif
std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (needed > 0) {
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<size_t>(needed));
  }
  va_end(again);
  return text;
}

// The non-empty fields between "|" separators: two separators in a row count as one and a
// leading separator is ignored.
struct Field {
  size_t begin;
  size_t length;
};
std::vector<Field> SplitFields(const std::string& text) {
  std::vector<Field> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('|', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) fields.push_back(Field{pos, end - pos});
    pos = end + 1;
  }
  return fields;
}

// Leading blanks, an optional sign, digits up to the first other character; no digits reads 0.
// Values beyond 32 bits are held at the nearest limit. `has_digits`, when given, tells whether
// any digit was read.
int32_t ReadDecimal(const std::string& field, bool* has_digits = nullptr) {
  char* end = nullptr;
  long value = std::strtol(field.c_str(), &end, 10);
  if (has_digits != nullptr) *has_digits = end != field.c_str();
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<int32_t>(value);
}

struct Credentials {
  std::string username;
  std::string password;
  std::string token;
};

Credentials CopyCredentials() {
  SessionState& state = GetSessionState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return Credentials{state.username, state.password, state.sessionToken};
}

}  // namespace

std::string MaskSessionResponse(const std::string& response) {
  // The token is the fourth field as the server wrote it and the fourth non-empty field as it is
  // read; when an empty field shifts the two apart, both are hidden.
  std::vector<Field> hide;
  std::vector<Field> fields = SplitFields(response);
  if (fields.size() > 3) hide.push_back(fields[3]);
  size_t begin = 0;
  for (int i = 0; i < 3 && begin != std::string::npos; ++i) {
    begin = response.find('|', begin);
    if (begin != std::string::npos) ++begin;
  }
  if (begin != std::string::npos && begin < response.size()) {
    size_t end = response.find('|', begin);
    if (end == std::string::npos) end = response.size();
    if (end > begin && (hide.empty() || hide[0].begin != begin))
      hide.push_back(Field{begin, end - begin});
  }
  // Replace from the back so that earlier offsets stay valid.
  std::string masked = response;
  if (hide.size() == 2 && hide[0].begin < hide[1].begin) std::swap(hide[0], hide[1]);
  for (const Field& f : hide) masked.replace(f.begin, f.length, kMasked);
  return masked;
}

bool InitWithUserCredential() {
  std::lock_guard<std::mutex> serial(g_sessionRequestMutex);
  SessionState& state = GetSessionState();
  const Credentials creds = CopyCredentials();
  const int32_t last_check = state.last_auth_check_time.load();
  DebugLog(3, "[TRACKER] InitWithUserCredential() w/ username[%s] last_auth_check_time[%ld]",
           creds.username.c_str(), static_cast<long>(last_check));

  if (creds.username.empty() || creds.password.empty()) {
    DebugLogW(3, L"[TRACKER] Need your user credentials via arguments or the configuration file.");
    return false;
  }

  // Credentials go in JSON-escaped: a quote or backslash in a password can neither break the
  // request nor add fields to it.
  const std::string name = JsonEscape(creds.username);
  const std::string password = JsonEscape(creds.password);
  std::string request;
  if (last_check == 0) {
    request = FormatText(
        "{\"mode\":\"login\", \"os_type\": \"%s\", \"version\": \"%s\", \"credentials\" "
        ":{\"name\":\"%s\",\"password\":\"%s\"}}",
        kOsType, kProtocolVersion, name.c_str(), password.c_str());
  } else {
    request = FormatText(
        "{\"mode\":\"extend\", \"sid\": \"%ld\", \"credentials\" "
        ":{\"name\":\"%s\",\"password\":\"%s\"}}",
        static_cast<long>(state.sid.load()), name.c_str(), password.c_str());
  }

  std::string response;
  const int32_t status = SendHttpPostRequest(kSessionPath, request.c_str(), &response);
  const std::string shown = MaskSessionResponse(response);
  DebugLog(3, "[TRACKER] InitWithUserCredential() Response[%s]", shown.c_str());

  if (status != 200) {
    DebugLog(3,
             "[TRACKER] InitWithUserCredential() Failed to get response from Server for "
             "user_credential validation.");
    return false;
  }

  std::string copy = response.substr(0, kResponseCopyChars);
  if (response.size() > kResponseCopyChars) {
    DebugLog(3, "[TRACKER] InitWithUserCredential() response cut to %zu characters, length[%zu]",
             kResponseCopyChars, response.size());
  }
  const std::vector<Field> fields = SplitFields(copy);
  auto field = [&](size_t i) { return copy.substr(fields[i].begin, fields[i].length); };

  // An answer without a return code (an empty body, a proxy's page) accepts nothing: reading it
  // as 0 would take the session as granted with sid 0.
  bool has_return_code = false;
  const int32_t return_code = fields.empty() ? 0 : ReadDecimal(field(0), &has_return_code);
  if (!has_return_code) {
    DebugLog(3,
             "[TRACKER] InitWithUserCredential() Failed to get response from Server for "
             "user_credential validation.");
    return false;
  }
  if (return_code != 0) {
    DebugLog(3,
             "[TRACKER] InitWithUserCredential() User credential is not valid or service is not "
             "available. response[%d]",
             return_code);
    return false;
  }

  const int32_t now = static_cast<int32_t>(platform::CurrentTimeSeconds());
  state.last_auth_check_time.store(now);
  state.sid.store(fields.size() > 1 ? ReadDecimal(field(1)) : 0);
  state.user_id.store(fields.size() > 2 ? ReadDecimal(field(2)) : 0);
  if (fields.size() > 3) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.sessionToken = field(3);
  }
  const int32_t sid = state.sid.load();
  DebugLog(3,
           "[TRACKER] InitWithUserCredential() return_code[%d] sid[%d] user_id[%d] token[%s] "
           "last_auth_check_time[%ld]",
           0, sid, state.user_id.load(), kMasked, static_cast<long>(now));

  if (sid != 0) {
    DebugLog(3, "[TRACKER] InitWithUserCredential() - reseponse[%s] sid[%ld]", shown.c_str(),
             static_cast<long>(sid));
    return true;
  }
  DebugLogW(3, L"[TRACKER] Failed to get SID");
  return false;
}

void Logout() {
  std::lock_guard<std::mutex> serial(g_sessionRequestMutex);
  DebugLog(3, "[TRACKER] Logout()");
  SessionState& state = GetSessionState();
  const Credentials creds = CopyCredentials();
  const std::string token = JsonEscape(creds.token);
  const std::string request = FormatText(
      "{\"mode\":\"logout\", \"version\": \"%s\", \"credentials\" "
      ":{\"sid\":\"%ld\",\"sessionToken\":\"%s\"}}",
      kProtocolVersion, static_cast<long>(state.sid.load()), token.c_str());

  std::string response;
  const int32_t status = SendHttpPostRequest(kSessionPath, request.c_str(), &response);
  // The logout answer's format is the server's; should it echo the token, it is masked here too.
  std::string shown = response;
  if (!creds.token.empty()) {
    for (size_t at = shown.find(creds.token); at != std::string::npos;
         at = shown.find(creds.token, at + sizeof(kMasked) - 1)) {
      shown.replace(at, creds.token.size(), kMasked);
    }
  }
  DebugLog(3, "[TRACKER] Logout() return_code[%d] Response[%s]", status, shown.c_str());
}
