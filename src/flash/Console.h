// The console of zentiq-flash.exe, in plain C++ (native_console.cpp holds
// the system's calls).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "flash/Flash.h"

namespace flash::console {

// The program's arguments as the user wrote them (the wide command line,
// split as CommandLineToArgvW does), in UTF-8, without the program's name.
std::vector<std::string> Arguments();

// This program's own file, in UTF-8.
std::string ProgramFile();

// Output in UTF-8 whatever the console's code page (it is set back at
// Finished), the terminal's escape sequences understood, and "\n" written as
// it stands to a file or a pipe (standard output and error in binary mode).
void SetUp();

// Ctrl-C, Ctrl-Break and the console's close (or the session's end) request
// `interrupt` from the system's handler thread. A close ends the process
// once the handler returns, so the handler holds it until Finished (within
// the few seconds the system allows).
void StopOn(Interrupt& interrupt);

// The program is about to end.
void Finished();

// Whether standard output is a console (not a file or a pipe).
bool OutputIsConsole();

// One line of standard input (without its line end; "" at the end of the
// input), or nullopt when the interrupt came first.
std::optional<std::string> ReadLine(Interrupt& interrupt);

}  // namespace flash::console
