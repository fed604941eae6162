// zentiq-scenario: runs one scenario and prints its transcript, or compares
// the transcript with an expected one.
//
//   zentiq-scenario FILE.scn                 print the transcript
//   zentiq-scenario FILE.scn EXPECTED        compare; exit 1 and show the
//                                            first difference when they differ
//   zentiq-scenario FILE.scn EXPECTED --update   write EXPECTED from this run
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "scenario/Scenario.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: zentiq-scenario FILE.scn [EXPECTED [--update]]\n";
        return 2;
    }
    scenario::Outcome outcome;
    try {
        outcome = scenario::Run(scenario::ParseFile(argv[1]));
    } catch (const std::exception& e) {
        std::cerr << argv[1] << ": " << e.what() << "\n";
        return 2;
    }
    const auto& got = outcome.transcript;
    if (argc == 2) {
        for (const auto& line : got) std::cout << line << "\n";
        return 0;
    }
    if (argc == 4 && std::string(argv[3]) == "--update") {
        std::ofstream out(argv[2]);
        for (const auto& line : got) out << line << "\n";
        return out ? 0 : 2;
    }
    std::ifstream in(argv[2]);
    if (!in) {
        std::cerr << "cannot read " << argv[2] << "\n";
        return 2;
    }
    std::vector<std::string> want;
    for (std::string line; std::getline(in, line);) want.push_back(line);
    if (want == got) return 0;

    std::size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    std::cerr << argv[1] << ": transcript differs at line " << i + 1 << "\n"
              << "  expected: " << (i < want.size() ? want[i] : "<end>") << "\n"
              << "  got:      " << (i < got.size() ? got[i] : "<end>") << "\n"
              << "--- whole transcript ---\n";
    for (const auto& line : got) std::cerr << line << "\n";
    return 1;
}
