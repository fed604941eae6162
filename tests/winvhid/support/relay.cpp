#include "support/relay.h"

#include <cstdio>
#include <iostream>

namespace winvhid {

std::string Ask(const std::string& command) {
    // The relay reads lines: the request must leave now, not when the
    // program's output buffer happens to fill.
    std::cout << std::flush;
    std::printf("vhid> %s\n", command.c_str());
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) return {};
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

}  // namespace winvhid
