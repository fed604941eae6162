// The console of zentiq-flash.exe, in plain C++ (native_console.cpp holds
// the system's calls).
#pragma once

#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "flash/Flash.h"

namespace flash::console {

// The program's arguments as the user wrote them (the wide command line,
// split as CommandLineToArgvW does), in UTF-8, without the program's name.
std::vector<std::string> Arguments();

// This program's own file, in UTF-8.
std::string ProgramFile();

// The terminal's escape sequences understood on the console, and "\n"
// written as it stands to a file or a pipe (the C runtime's standard output
// and error in binary mode).
void SetUp();

// Standard output (1) or error (2) for UTF-8 text: on a console, written as
// UTF-16 with WriteConsoleW (right whatever the console's code page, and no
// character split between two writes); elsewhere the bytes as they stand.
std::unique_ptr<std::streambuf> OutputBuffer(int which);

// Ctrl-C, Ctrl-Break and the console's close (or the session's end) request
// `interrupt` from the system's handler thread. A close ends the process
// once the handler returns, so the handler holds it until Finished (within
// the few seconds the system allows). So does the process's stop event
// being set (StopEventName), which is how --all and --wait stop their
// children, whatever console they are on.
void StopOn(Interrupt& interrupt);

// The name of the event that stops the zentiq-flash of process `pid` (in the
// session's own namespace).
std::wstring StopEventName(unsigned long pid);

// The program is about to end.
void Finished();

// Whether standard output is a console (not a file or a pipe).
bool OutputIsConsole();

// One line of standard input (without its line end; "" at the end of the
// input), or nullopt when the interrupt came first.
std::optional<std::string> ReadLine(Interrupt& interrupt);

}  // namespace flash::console
