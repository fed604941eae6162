// What the demo programs start with: a fresh folder holding a sample package,
// made the current folder so that the file dialog opens right there, and an
// emulated controller in boot mode (firmware 1.00) on an emulated bus whose
// replies take a little real time, so the progress bar moves visibly.
#pragma once

#include <filesystem>

#include "emulator/Bus.h"
#include "emulator/Controller.h"
#include "emulator/PackageBuilder.h"

namespace emu {

class DemoWorld {
public:
    static constexpr const char* kPackageName = "zentiq-firmware-1.10.dat";

    DemoWorld();
    // Leaves the folder (back to the current folder of before) before it goes.
    ~DemoWorld();
    DemoWorld(const DemoWorld&) = delete;
    DemoWorld& operator=(const DemoWorld&) = delete;

    const std::filesystem::path& Folder() const { return folder_.Path(); }
    const std::filesystem::path& Package() const { return package_; }
    Bus& TheBus() { return bus_; }
    Controller& Pad() { return *pad_; }

private:
    std::filesystem::path home_;
    TempDir folder_;
    std::filesystem::path package_;
    Bus bus_{Bus::Delivery::Thread};
    Controller* pad_ = nullptr;
};

}  // namespace emu
