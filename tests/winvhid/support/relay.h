// A Windows test program's line to zentiq-vhid, through vhid_relay.py: a
// request goes out on standard output as "vhid> COMMAND" and the daemon's
// one-line answer comes back on standard input. Only one thread may ask.
#pragma once

#include <string>

namespace winvhid {

// The daemon's answer ("ok ...", "error ..." or JSON); empty when no relay
// answers (the program was started without one).
std::string Ask(const std::string& command);

}  // namespace winvhid
