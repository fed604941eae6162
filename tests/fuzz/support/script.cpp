#include "support/script.h"

#include <algorithm>
#include <cstring>

#include "link/BootChannel.h"
#include "platform/timesource.h"

namespace fuzz {

bool ScriptedReads::Write(platform::hid::Handle handle,
                          const std::uint8_t (&report)[platform::hid::kReportSize],
                          std::uint32_t timeoutMs) {
    Exchange e;
    e.fromTool = true;
    std::copy(std::begin(report), std::end(report), e.report.begin());
    exchanges_.push_back(e);
    return ReadsOfTheirOwn::Write(handle, report, timeoutMs);
}

platform::hid::ReadStatus ScriptedReads::Read(platform::hid::Handle /*handle*/,
                                              std::uint8_t (&report)[platform::hid::kReportSize],
                                              std::uint32_t timeoutMs) {
    if (pos_ >= script_.size()) {
        platform::Time().ReadTimedOut(timeoutMs);
        return platform::hid::ReadStatus::Timeout;
    }
    const std::uint8_t n = script_[pos_++];
    if (n == kScriptTimeout) {
        platform::Time().ReadTimedOut(timeoutMs);
        return platform::hid::ReadStatus::Timeout;
    }
    if (n == kScriptError) return platform::hid::ReadStatus::Error;
    if (n <= last_.size()) {
        const std::size_t take = std::min<std::size_t>(n, script_.size() - pos_);
        last_.fill(0);
        std::memcpy(last_.data(), script_.data() + pos_, take);
        pos_ += take;
    }
    report[0] = 0;
    std::memcpy(report + 1, last_.data(), last_.size());
    Exchange e;
    std::copy(std::begin(report), std::end(report), e.report.begin());
    exchanges_.push_back(e);
    return platform::hid::ReadStatus::Report;
}

platform::hid::ReadStatus AcknowledgesEverything::Read(platform::hid::Handle handle,
                                                       std::uint8_t (&report)[platform::hid::kReportSize],
                                                       std::uint32_t timeoutMs) {
    const auto status = bus_.Read(handle, report, timeoutMs);
    std::uint8_t* ack = report + 1;  // behind the report id
    const int command = ack[BootAck::kCommand] | (ack[BootAck::kCommand + 1] << 8);
    const bool firmwareCommand =
        command == kBootCmdErase || command == kBootCmdWriteValue || command == kBootCmdWriteStream;
    if (status == platform::hid::ReadStatus::Report && ack[BootAck::kZero] == 0x00 &&
        ack[BootAck::kMarker] == kBootFrameMarker && firmwareCommand) {
        ack[BootAck::kStatus] = static_cast<std::uint8_t>(kBootStatusDone);
        ack[BootAck::kStatus + 1] = static_cast<std::uint8_t>(kBootStatusDone >> 8);
    }
    return status;
}

platform::hid::ReadStatus RecordedReads::Read(platform::hid::Handle handle,
                                              std::uint8_t (&report)[platform::hid::kReportSize],
                                              std::uint32_t timeoutMs) {
    const auto status = bus_.Read(handle, report, timeoutMs);
    switch (status) {
        case platform::hid::ReadStatus::Timeout:
            script_.push_back(kScriptTimeout);
            break;
        case platform::hid::ReadStatus::Error:
            script_.push_back(kScriptError);
            break;
        case platform::hid::ReadStatus::Report: {
            // Trailing zeros need not be spelled out.
            std::size_t n = 64;
            while (n > 0 && report[n] == 0) --n;
            script_.push_back(static_cast<std::uint8_t>(n));
            script_.insert(script_.end(), report + 1, report + 1 + n);
            break;
        }
    }
    return status;
}

}  // namespace fuzz
