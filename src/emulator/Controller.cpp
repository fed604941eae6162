#include "emulator/Controller.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "emulator/Bus.h"
#include "emulator/Interface.h"
#include "zentiq_config.h"

namespace emu {

std::array<std::uint32_t, 3> PassingChecks(const std::array<std::uint32_t, 3>& ids,
                                           const std::uint32_t (&idTable)[16]) {
    std::array<std::uint32_t, 3> checks{};
    for (int i = 0; i < 3; ++i) checks[i] = idTable[ids[i] & 0xF] ^ ids[i];
    return checks;
}

std::array<std::uint32_t, 3> PassingChecks(const std::array<std::uint32_t, 3>& ids) {
    return PassingChecks(ids, zentiq_config::kIdTable);
}

Controller::Controller(Bus& bus, ControllerConfig config)
    : bus_(bus), config_(std::move(config)), mode_(config_.mode), flash_(config_.flashSize, 0xFF) {
    if (!config_.checks) config_.checks = PassingChecks(config_.ids);
}

std::uint16_t Controller::DefaultProductLocked() const {
    return mode_ == Mode::Boot ? 0x3208 : 0x5750;
}

// ---- inspection ----

std::string Controller::Path() const {
    std::lock_guard lock(bus_.mutex_);
    return iface_->info.path;
}

Mode Controller::CurrentMode() const {
    std::lock_guard lock(bus_.mutex_);
    return mode_;
}

bool Controller::Plugged() const {
    std::lock_guard lock(bus_.mutex_);
    return iface_->plugged;
}

std::vector<std::uint8_t> Controller::Flash() const {
    std::lock_guard lock(bus_.mutex_);
    return flash_;
}

std::vector<std::uint8_t> Controller::FlashAt(std::uint32_t address, std::size_t length) const {
    std::lock_guard lock(bus_.mutex_);
    if (address >= flash_.size()) return {};
    const std::size_t n = std::min(length, flash_.size() - address);
    return {flash_.begin() + address, flash_.begin() + address + static_cast<std::ptrdiff_t>(n)};
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Controller::Erases() const {
    std::lock_guard lock(bus_.mutex_);
    return erases_;
}

std::vector<ValueWrite> Controller::ValueWrites() const {
    std::lock_guard lock(bus_.mutex_);
    return valueWrites_;
}

std::optional<std::array<std::uint32_t, 3>> Controller::SerialWords() const {
    std::lock_guard lock(bus_.mutex_);
    return serialWords_;
}

std::optional<std::uint32_t> Controller::VersionWordWritten() const {
    std::lock_guard lock(bus_.mutex_);
    return versionWritten_;
}

int Controller::ExitCount() const {
    std::lock_guard lock(bus_.mutex_);
    return exitCount_;
}

int Controller::TimedOutWrites() const {
    std::lock_guard lock(bus_.mutex_);
    return timedOutWrites_;
}

std::optional<Section> Controller::AnnouncedSection() const {
    std::lock_guard lock(bus_.mutex_);
    return section_;
}

std::vector<std::uint8_t> Controller::ReceivedData() const {
    std::lock_guard lock(bus_.mutex_);
    return received_;
}

std::vector<std::size_t> Controller::ChunkSizes() const {
    std::lock_guard lock(bus_.mutex_);
    return chunkSizes_;
}

bool Controller::DataEndReceived() const {
    std::lock_guard lock(bus_.mutex_);
    return dataEnd_;
}

std::vector<std::string> Controller::Violations() const {
    std::lock_guard lock(bus_.mutex_);
    return violations_;
}

std::vector<ReportRecord> Controller::Reports() const {
    std::lock_guard lock(bus_.mutex_);
    return reports_;
}

std::vector<std::array<std::uint8_t, 65>> Controller::ReportsFromTool() const {
    std::lock_guard lock(bus_.mutex_);
    std::vector<std::array<std::uint8_t, 65>> out;
    for (const auto& r : reports_) {
        if (r.direction == Direction::ToDevice) out.push_back(r.bytes);
    }
    return out;
}

void Controller::ClearRecords() {
    std::lock_guard lock(bus_.mutex_);
    reports_.clear();
    violations_.clear();
}

// ---- knobs ----

void Controller::SetFaults(const Faults& faults) {
    std::lock_guard lock(bus_.mutex_);
    config_.faults = faults;
}

void Controller::SetVersion(std::uint32_t version) {
    std::lock_guard lock(bus_.mutex_);
    config_.version = version;
}

void Controller::Reappear() {
    std::lock_guard lock(bus_.mutex_);
    bus_.PlugLocked(*iface_);
}

// ---- the report path ----

void Controller::ViolationLocked(std::string text) { violations_.push_back(std::move(text)); }

bool Controller::AnswersLocked() const {
    const Faults& f = config_.faults;
    if (f.silent) return false;
    if (f.silentAfterReports >= 0 && reportsTaken_ > f.silentAfterReports) return false;
    if (reportsTaken_ < f.silentBeforeReport) return false;
    return true;
}

void Controller::QueueReplyLocked(const std::array<std::uint8_t, 64>& data, bool exitAfter) {
    ++repliesMade_;
    const Faults& f = config_.faults;
    // A silent controller is one that does nothing visible, exit included.
    if (!AnswersLocked()) return;
    if (f.dropEveryKthReply > 0 && repliesMade_ % f.dropEveryKthReply == 0) {
        // A controller told to leave boot mode leaves whether or not its
        // acknowledgement gets through.
        if (exitAfter) ExitBootLocked();
        return;
    }
    auto readyAt = std::chrono::steady_clock::now();
    if (f.frameUs > 0) {
        const std::chrono::microseconds frame(f.frameUs);
        const auto sinceEpoch = readyAt.time_since_epoch();
        readyAt = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                (std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch) / frame + 1) * frame));
    }
    readyAt += std::chrono::milliseconds(f.latencyMs);
    Reply reply{data, readyAt, exitAfter};
    replies_.push_back(reply);
    bus_.replyReady_.notify_all();
}

void Controller::ReplyReadLocked(const Reply& reply) {
    if (config_.recordTiming) replyReadable_ = reply.readyAt;
}

void Controller::ChunkTakenLocked(std::size_t bytes) {
    if (!config_.recordTiming) return;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (timing_.chunks++ == 0) {
        timing_.firstChunkNs = now;
    } else {
        timing_.bytesAfterFirst += bytes;
    }
    timing_.lastChunkNs = now;
    if (replyGapNs_ >= 0) timing_.replyNs.push_back(replyGapNs_);
}

LinkTiming Controller::Timing() const {
    std::lock_guard lock(bus_.mutex_);
    return timing_;
}

void Controller::TakeReportLocked(const std::uint8_t (&report)[platform::hid::kReportSize]) {
    replyGapNs_ = -1;
    if (replyReadable_) {
        replyGapNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                           *replyReadable_)
                          .count();
        replyReadable_.reset();
    }
    ReportRecord record{Direction::ToDevice, {}};
    std::memcpy(record.bytes.data(), report, platform::hid::kReportSize);
    reports_.push_back(record);
    ++reportsTaken_;
    // A fault on this report alone: the standing faults are widened for it
    // and put back once it was handled.
    const ReportFault* one = nullptr;
    for (const auto& f : config_.faults.atReport) {
        if (f.report == reportsTaken_) one = &f;
    }
    std::optional<Faults> standing;
    std::optional<ReportFault> single;
    if (one) {
        single = *one;
        standing = config_.faults;
        Faults& f = config_.faults;
        f.silent = f.silent || single->silent || single->reply.has_value();
        f.wrongEcho = f.wrongEcho || single->wrongEcho;
        f.badFirstByte = f.badFirstByte || single->badFirstByte;
        if (single->failStatus != 0) f.failStatus = single->failStatus;
    }
    if (report[0] != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "report id 0x%02x, expected 0", report[0]);
        ViolationLocked(text);
    } else if (mode_ == Mode::Boot) {
        BootFrameLocked(report + 1);
    } else {
        AppReportLocked(report + 1);
    }
    if (single) {
        config_.faults = std::move(*standing);
        if (single->reply) {
            std::array<std::uint8_t, 64> data{};
            std::copy_n(single->reply->begin(), std::min<std::size_t>(single->reply->size(), 64), data.begin());
            replies_.push_back(Reply{data, std::chrono::steady_clock::now(), false});
            bus_.replyReady_.notify_all();
        }
        if (single->unplug) bus_.UnplugLocked(*iface_);
    }
    const int unplugAfter = config_.faults.unplugAfterReports;
    if (unplugAfter >= 0 && reportsTaken_ == unplugAfter) bus_.UnplugLocked(*iface_);
}

void Controller::ExitBootLocked() {
    ++exitCount_;
    bus_.UnplugLocked(*iface_);
    mode_ = Mode::Application;
    iface_->info.vendorId = zentiq_config::kVendorId;
    iface_->info.productId = 0x5750;
    // The application firmware that starts now is the one just written: it
    // reports the version word the tool stored at 512, if it stored one.
    if (versionWritten_) config_.version = *versionWritten_;
    ResetTransferLocked();
    if (config_.reappearAfterExit) bus_.PlugLocked(*iface_);
}

void Controller::ResetTransferLocked() {
    started_ = false;
    section_.reset();
    received_.clear();
    chunkSizes_.clear();
    awaitingEnd_ = false;
    dataEnd_ = false;
    assembling_.clear();
    lastMessage_.reset();
}

}  // namespace emu
