// Where the window finds the page bridge: the web-process extension module lives in a folder
// beside the executable (the build tree and the install folder alike).
#pragma once

#include <string>

// The extension folder beside the running executable; empty when the executable's path cannot
// be read. Any thread.
std::string WebExtensionDir();

// Points the default web context at that folder, for every web process it starts from now on.
// Logs an error when the folder or the module is missing: pages then load without the bridge.
// Main thread, before the first view is created. Idempotent.
void UseWebExtensionDir();
