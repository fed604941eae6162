// An emulated controller as the tool sees it over HID: a boot firmware that
// takes command frames and acknowledges them, and an application firmware
// that drives the update by its own requests. Written from what the tool
// sends and accepts, and strict about it: a frame that breaks the layouts is
// recorded as a violation, never quietly taken.
//
// All state is guarded by the owning bus's one mutex; every method here may
// be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid/hid_backend.h"

namespace emu {

class Bus;
struct Interface;

enum class Mode { Boot, Application };
enum class Direction { ToDevice, ToHost };

// One report as it crossed the bus: 65 bytes with the report id at 0.
struct ReportRecord {
    Direction direction;
    std::array<std::uint8_t, platform::hid::kReportSize> bytes;
};

// Misbehaviour on one report only (numbered from 1, as "reports" below).
struct ReportFault {
    int report = 0;
    bool silent = false;             // this report is not answered
    bool wrongEcho = false;          // its acknowledgement echoes C ^ 1
    bool badFirstByte = false;       // its reply begins with 0x01
    std::uint16_t failStatus = 0;    // its acknowledgement carries this status
    bool unplug = false;             // goes away right after taking it
    std::optional<std::vector<std::uint8_t>> reply{};  // these bytes (zero-filled to 64) instead
};

// Misbehaviour to switch on. "Reports" counts the reports the tool wrote.
struct Faults {
    bool silent = false;             // takes every report, answers none
    int silentAfterReports = -1;     // answers the first N reports only
    int silentBeforeReport = 0;      // answers nothing before the N-th report
    int unplugAfterReports = -1;     // goes away right after taking the N-th report
    int eraseBusy = 0;               // answers the first N erase commands with "busy"
    bool eraseBusyAlways = false;    // ... or every one
    bool wrongEcho = false;          // acknowledges command C as C ^ 1 (3 as 2, 4 as 5)
    bool badFirstByte = false;       // replies begin with 0x01 instead of 0x00
    std::uint16_t failStatus = 0;    // non-zero: every acknowledgement carries this status
    int dropEveryKthReply = 0;       // every k-th reply (either mode) is never sent
    int failAtChunk = -1;            // chunk k (1-based) is answered with failMessage
    std::uint8_t failMessage = 0x15; // FIRMWARE_DATA_FAILED; 0x18 FIRMWARE_UPDATE_FAILED
    std::uint32_t latencyMs = 0;     // real time before each reply can be read
    bool writesFail = false;         // present and opens, but every write fails (nothing taken)
    // Present and opens, but takes no output report: every write waits out
    // its whole time-out (platform::Time().Sleep, virtual in tests), then fails.
    bool writesTimeOut = false;
    std::vector<ReportFault> atReport{};  // faults on single reports
    // A link that moves one report each way per frame: a reply becomes
    // readable only at the next frame boundary (multiples of frameUs of the
    // steady clock) after the report that caused it. 1000 is USB full speed.
    // 0: no frames. latencyMs, if any, comes on top.
    std::uint32_t frameUs = 0;
};

// How the tool kept pace with the controller, recorded when
// ControllerConfig::recordTiming is on (steady clock, nanoseconds).
struct LinkTiming {
    // For each firmware chunk the tool wrote after reading a reply (the
    // request for it, or the acknowledgement of the chunk before): the time
    // from that reply becoming readable to the chunk.
    std::vector<std::int64_t> replyNs;
    // The firmware chunks (boot command 3, WRITE_FIRMWARE_DATA): when the
    // first and the last arrived, how many, and their bytes after the first.
    std::int64_t firstChunkNs = -1, lastChunkNs = -1;
    std::size_t chunks = 0;
    std::uint64_t bytesAfterFirst = 0;
};

// Check words that pass the identity test for `ids` under `idTable`:
// chk_i = idTable[id_i & 0xF] ^ id_i.
std::array<std::uint32_t, 3> PassingChecks(const std::array<std::uint32_t, 3>& ids,
                                           const std::uint32_t (&idTable)[16]);
// The same under the identity table the program is built with.
std::array<std::uint32_t, 3> PassingChecks(const std::array<std::uint32_t, 3>& ids);

struct ControllerConfig {
    Mode mode = Mode::Boot;
    std::string path{};                        // empty: /dev/emu/hidrawN
    std::optional<std::uint16_t> vendorId{};   // default: the maker's vendor id
    std::optional<std::uint16_t> productId{};  // default: 0x3208 boot, 0x5750 application
    platform::hid::OpenError refuseOpen = platform::hid::OpenError::None;
    bool plugged = true;                       // plugged when added

    std::uint16_t deviceType = 0x2002;         // DeviceInfo offset 0
    std::uint32_t version = 100;               // DeviceInfo version word; FIRMWARE_VERSION
    std::array<std::uint32_t, 3> ids = {0x1234ABC0, 0x0BADF00D, 0xC0FFEE42};
    std::optional<std::array<std::uint32_t, 3>> checks{};  // default: PassingChecks(ids)
    std::int32_t firmwareType = 1;             // VERIFICATION_ID body offset 36
    std::size_t flashSize = 1u << 20;          // addresses beyond are a violation
    bool reappearAfterExit = true;             // after boot exit: back at once as application
    bool recordTiming = false;                 // keep LinkTiming (benchmarks)
    Faults faults{};
};

struct Section {
    std::uint32_t version = 0, address = 0, length = 0;
};

struct ValueWrite {  // a boot-mode write of a single value (command 2)
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
};

class Controller {
public:
    Controller(Bus& bus, ControllerConfig config);
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // ---- inspection ----
    std::string Path() const;
    Mode CurrentMode() const;
    bool Plugged() const;
    std::vector<std::uint8_t> Flash() const;
    std::vector<std::uint8_t> FlashAt(std::uint32_t address, std::size_t length) const;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Erases() const;  // (address, length)
    std::vector<ValueWrite> ValueWrites() const;
    // The three words last written to address 256 (boot) or by SET_APP_SERIAL.
    std::optional<std::array<std::uint32_t, 3>> SerialWords() const;
    // The word last written to address 512.
    std::optional<std::uint32_t> VersionWordWritten() const;
    int ExitCount() const;
    // Writes that waited out their time-out untaken (Faults::writesTimeOut).
    int TimedOutWrites() const;
    std::optional<Section> AnnouncedSection() const;
    std::vector<std::uint8_t> ReceivedData() const;  // chunk bytes in order
    std::vector<std::size_t> ChunkSizes() const;
    bool DataEndReceived() const;
    std::vector<std::string> Violations() const;
    std::vector<ReportRecord> Reports() const;
    LinkTiming Timing() const;
    // The reports the tool wrote, 65 bytes each.
    std::vector<std::array<std::uint8_t, 65>> ReportsFromTool() const;
    void ClearRecords();  // reports and violations

    // ---- knobs ----
    void SetFaults(const Faults& faults);
    void SetVersion(std::uint32_t version);
    // Brings back a controller that left boot mode with reappearAfterExit off.
    void Reappear();

private:
    friend class Bus;
    struct Reply {
        std::array<std::uint8_t, 64> data;
        std::chrono::steady_clock::time_point readyAt;
        bool exitAfter = false;
    };
    // A reply was read (timing): its readable time waits for the next report.
    void ReplyReadLocked(const Reply& reply);
    void ChunkTakenLocked(std::size_t bytes);

    // All *Locked functions run with the bus mutex held.
    void TakeReportLocked(const std::uint8_t (&report)[platform::hid::kReportSize]);
    bool AnswersLocked() const;
    void QueueReplyLocked(const std::array<std::uint8_t, 64>& data, bool exitAfter = false);
    void ViolationLocked(std::string text);
    void ExitBootLocked();
    void ResetTransferLocked();
    std::uint16_t DefaultProductLocked() const;

    // boot firmware (BootFirmware.cpp)
    void BootFrameLocked(const std::uint8_t* frame);
    void BootAckLocked(std::uint16_t command, std::uint16_t status, const std::uint8_t* data = nullptr,
                       std::size_t length = 0, bool exitAfter = false);
    bool InFlashLocked(std::uint32_t address, std::uint64_t length) const;

    // application firmware (AppFirmware.cpp)
    void AppReportLocked(const std::uint8_t* data);
    void AppMessageLocked(std::uint8_t type, const std::uint8_t* body, std::size_t length);
    void AppCommandLocked(const std::uint8_t* body, std::size_t length);
    void SendAppMessageLocked(std::uint8_t type, const std::vector<std::uint8_t>& body);
    void SendAppCommandLocked(std::uint8_t command, const std::vector<std::uint8_t>& payload = {});

    Bus& bus_;
    ControllerConfig config_;
    Interface* iface_ = nullptr;
    Mode mode_;
    std::vector<std::uint8_t> flash_;
    std::deque<Reply> replies_;
    std::vector<ReportRecord> reports_;
    std::vector<std::string> violations_;
    int reportsTaken_ = 0;
    int repliesMade_ = 0;
    int busyGiven_ = 0;
    int exitCount_ = 0;
    int timedOutWrites_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> erases_;
    std::vector<ValueWrite> valueWrites_;
    std::optional<std::array<std::uint32_t, 3>> serialWords_;
    std::optional<std::uint32_t> versionWritten_;

    // application transfer
    bool started_ = false;
    std::optional<Section> section_;
    std::vector<std::uint8_t> received_;
    std::vector<std::size_t> chunkSizes_;
    bool awaitingEnd_ = false;
    bool dataEnd_ = false;
    std::vector<std::uint8_t> assembling_;  // a message split over reports
    std::optional<std::array<std::uint8_t, 64>> lastMessage_;

    LinkTiming timing_;
    std::optional<std::chrono::steady_clock::time_point> replyReadable_;
    std::int64_t replyGapNs_ = -1;  // of the report being taken
};

}  // namespace emu
