// The session with the tracking server: login, extension and logout requests to
// "/tracker/service/get/session/", and the plain-text answer that fills SessionState.
//
// Any thread may call (the main thread at start-up and for page requests, a run's dispatcher
// thread for the twelve-hour renewal); calls are serialised with each other by a lock of this
// module, held across the request. SessionState's text fields are copied under its mutex, which
// is never held across a request. The password and the session token are never logged: they are
// shown as "***".
#pragma once

#include <cstdint>
#include <string>

// Logs in (last_auth_check_time 0) or extends the session (otherwise) with the stored user name
// and password. True when the server accepted and granted a non-zero sid. Sends nothing and
// returns false when the user name or the password is empty.
bool InitWithUserCredential();

// Tells the server that the session ends. Changes nothing in SessionState, whatever the outcome.
void Logout();

// The response text with its fourth non-empty "|"-separated field (the session token) replaced
// by "***", for the log.
std::string MaskSessionResponse(const std::string& response);
