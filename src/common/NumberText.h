// Numbers as text for the server, the page and the log, the same whatever the process's locale:
// in the window GTK sets LC_NUMERIC from the environment, and printf's %f would then write a comma
// for the decimal point (turning "size": 0.39 into invalid JSON). Pure functions; any thread.
#pragma once

#include <string>

// `value` with exactly `decimals` digits after a '.', rounded to nearest ("0.39", "-1.50", "12");
// no grouping of thousands. A value that is not finite gives "0" in the same form ("0.00").
std::string FixedText(double value, int decimals);
