// A controller that says whatever a script says. Writes go to an emulated
// controller on the emulated bus, which judges every frame the tool writes
// and keeps what the frames did (flash, chunks, section, serial words), but
// whatever the controller answers is never read: each read of the tool takes
// the next record of the script instead.
//
// Script records, one after another:
//   n (0-64), then n bytes   a report carrying those bytes, the rest zero
//                            (a record cut short by the end takes what is left)
//   0xFF                     no report within the read's time-out
//   0xFE                     the read fails (the device failed or went away)
//   any other byte           the previous report once more
// When the script has ended, every read times out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "emulator/Bus.h"

namespace fuzz {

inline constexpr std::uint8_t kScriptTimeout = 0xFF;
inline constexpr std::uint8_t kScriptError = 0xFE;
inline constexpr std::uint8_t kScriptRepeat = 0xFD;

// Everything but the reads goes to the emulated bus.
class ReadsOfTheirOwn : public platform::hid::Backend {
public:
    explicit ReadsOfTheirOwn(emu::Bus& bus) : bus_(bus) {}

    std::vector<platform::hid::InterfaceInfo> Enumerate() override { return bus_.Enumerate(); }
    platform::hid::OpenResult Open(const std::string& path, platform::hid::Access access) override {
        return bus_.Open(path, access);
    }
    void Close(platform::hid::Handle handle) override { bus_.Close(handle); }
    using platform::hid::Backend::Write;
    bool Write(platform::hid::Handle handle,
               const std::uint8_t (&report)[platform::hid::kReportSize],
               std::uint32_t timeoutMs) override {
        return bus_.Write(handle, report, timeoutMs);
    }
    std::unique_ptr<platform::hid::Watch> StartWatch(
        std::function<void(platform::hid::DeviceEvent, const std::string&)> onEvent) override {
        return bus_.StartWatch(std::move(onEvent));
    }

protected:
    emu::Bus& bus_;
};

// One report that crossed, in the order of the run.
struct Exchange {
    bool fromTool = false;
    std::array<std::uint8_t, platform::hid::kReportSize> report{};  // id at 0
};

class ScriptedReads final : public ReadsOfTheirOwn {
public:
    ScriptedReads(emu::Bus& bus, std::span<const std::uint8_t> script) : ReadsOfTheirOwn(bus), script_(script) {}

    using ReadsOfTheirOwn::Write;
    bool Write(platform::hid::Handle handle,
               const std::uint8_t (&report)[platform::hid::kReportSize],
               std::uint32_t timeoutMs) override;
    platform::hid::ReadStatus Read(platform::hid::Handle handle,
                                   std::uint8_t (&report)[platform::hid::kReportSize],
                                   std::uint32_t timeoutMs) override;

    // Every report written and every report read, in order.
    const std::vector<Exchange>& Exchanges() const { return exchanges_; }

private:
    std::span<const std::uint8_t> script_;
    std::vector<Exchange> exchanges_;
    std::size_t pos_ = 0;
    std::array<std::uint8_t, 64> last_{};
};

// A boot-mode controller that acknowledges every erase and write as done,
// even one its own firmware refused (a region outside its flash): the tool
// then goes on to everything it would write, and where it writes shows.
// The emulated controller still judges every frame and keeps what the
// frames it could take did.
class AcknowledgesEverything final : public ReadsOfTheirOwn {
public:
    using ReadsOfTheirOwn::ReadsOfTheirOwn;

    platform::hid::ReadStatus Read(platform::hid::Handle handle,
                                   std::uint8_t (&report)[platform::hid::kReportSize],
                                   std::uint32_t timeoutMs) override;
};

// Reads from the bus and writes down what each read got as a script record:
// a good run against the emulated controller, played back by ScriptedReads,
// takes the same road (the seed corpora are made this way).
class RecordedReads final : public ReadsOfTheirOwn {
public:
    using ReadsOfTheirOwn::ReadsOfTheirOwn;

    platform::hid::ReadStatus Read(platform::hid::Handle handle,
                                   std::uint8_t (&report)[platform::hid::kReportSize],
                                   std::uint32_t timeoutMs) override;

    const std::vector<std::uint8_t>& Script() const { return script_; }

private:
    std::vector<std::uint8_t> script_;
};

}  // namespace fuzz
