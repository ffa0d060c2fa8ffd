// quillmark.exe --service: the headless tracker as the Windows service "quillmark", for
// continuous tracking on a workstation.
//
// The service control manager starts it; it runs one tracking run from its start to its stop,
// with its settings from tracker.conf in %ProgramData%\quillmark (PROCESS and PATHS for the
// patterns, the rest as for the headless tracker), its spool in that folder, and its diagnostic
// log, start-up failures and closing summary appended to quillmark.log there. A stop (sc stop,
// net stop, the system shutting down) is a run's stop, as Ctrl+C is for the headless tracker:
// the exits are recorded, the records uploaded and what cannot be sent is spooled before the
// service reports that it has stopped. A user logging off does not stop it.
//
// Status: start pending while it reads its settings, running until a stop, stop pending while
// the run ends, stopped with exit code 0, or a service-specific code equal to the headless
// tracker's exit status (1 start-up failed, 3 records lost, 4 events missed).
#pragma once

// Connects the calling (main) thread to the service control manager and returns once the service
// has stopped: 0, or the run's exit status. Started by anything but the service control manager
// (from a console, say), it says so on standard error and returns 2.
int RunWindowsService();
