// The program's own texts in and out: its arguments as UTF-8, and UTF-8 text written to standard
// output or standard error so that a person reading a console sees the characters that were meant.
//
// On Linux both are the bytes as they are. On Windows argv holds the command line in the ANSI code
// page, which loses every character outside it ("éditeur" on a machine whose code page lacks é,
// any CJK name on most); the arguments are taken from the UTF-16 command line instead. A console
// shows bytes in its own output code page, so text for a console goes through WriteConsoleW; a
// pipe or a file gets the UTF-8 bytes, the same as on Linux.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The arguments of main, argv[0] first, as UTF-8 texts. Main thread, once at start.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Writes the UTF-8 `text` to `stream` (stdout or stderr), after what the stream already holds,
// and flushes it. Returns false when the write failed. Any thread; callers serialise writes to
// one stream.
bool WriteText(std::FILE* stream, std::string_view text);

}  // namespace platform
