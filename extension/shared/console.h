// The system console: where the app and the extension write diagnostics that
// are not log-file lines (and a copy of every log-file line). On Linux it is
// standard error, or a writer the program installs.
#pragma once

namespace pelk::ext {

// Writes one formatted line (a newline is added).
void console(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Turns the console on or off (on at start). The crash handler honours it too.
void set_console_enabled(bool enabled);
bool console_enabled();

// Replaces standard error as the console (nullptr restores it); for tests and
// for programs that keep their console elsewhere. The writer gets the line
// without its newline and must not call console() itself.
using ConsoleWriter = void (*)(const char *line);
void set_console_writer(ConsoleWriter writer);

}  // namespace pelk::ext
