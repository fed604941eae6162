// The application firmware: drives an update by its own requests.
//
// Output report of the tool (bytes 1-64): count m (1-63), then m message
// bytes; a message longer than one report continues in the next ones. A
// message: 0x00, type, body length (2), body. APP_COMMAND (0x16) bodies:
// command, and when a payload follows, its length (2) and the payload.
// Input reports to the tool: the message byte count, then one message.
#include <cstdio>
#include <cstring>

#include "emulator/Controller.h"

namespace emu {
namespace {

// Answers the tool's application-mode reports and keeps the transfer moving by asking for each
// chunk. AppReportLocked joins report bytes in assembling_ until one message is whole,
// AppMessageLocked picks the action by type, and AppCommandLocked carries out the commands that
// move a section. Replies leave through SendAppMessageLocked, which SendAppCommandLocked wraps.
// The expected order is start, section info, chunks, end, tracked in started_, section_,
// awaitingEnd_ and dataEnd_. Steps out of order are recorded through ViolationLocked, and some of
// them are still carried out.
constexpr std::uint8_t kAppCommand = 0x16, kVerificationId = 0x19, kStartUpdate = 0x1A,
                       kRecvFailed = 0x1D;
// The version request and its answer share the value 4; only the direction tells them apart.
constexpr std::uint8_t kWriteData = 0, kSectionInfo = 1, kDataEnd = 2, kGetVersion = 4,
                       kVersion = 4, kAppSerial = 6, kSetData = 0x14;
constexpr std::size_t kChunk = 32;

// Reads byte by byte because the fields sit at odd offsets, such as body + 1; the bytes 1C 00 give
// 28.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void AppendLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Formats up to three unsigned values; text beyond 159 characters is cut.
std::string Text(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, format, a, b, c);
    return buffer;
}

}  // namespace

// The body may hold at most 59 bytes, since five of the 64 go to the count and the envelope. The
// longest one built here is the 40-byte verification.
void Controller::SendAppMessageLocked(std::uint8_t type, const std::vector<std::uint8_t>& body) {
    std::array<std::uint8_t, 64> report{};
    // The count covers the four envelope bytes and the body but not itself, so a 40-byte body
    // gives 44.
    report[0] = static_cast<std::uint8_t>(4 + body.size());
    report[1] = config_.faults.badFirstByte ? 0x01 : 0x00;
    report[2] = type;
    report[3] = static_cast<std::uint8_t>(body.size());
    report[4] = static_cast<std::uint8_t>(body.size() >> 8);
    std::memcpy(report.data() + 5, body.data(), body.size());
    // Keeps the finished report, faulty first byte included, so that RECV_FAILED can repeat
    // exactly the same bytes.
    lastMessage_ = report;
    QueueReplyLocked(report);
}

// Without a payload the body is the command byte alone, with no length field. The version answer
// has one: 1 + 2 + 4 = 7 body bytes.
void Controller::SendAppCommandLocked(std::uint8_t command, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> body{command};
    if (!payload.empty()) {
        body.push_back(static_cast<std::uint8_t>(payload.size()));
        body.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        body.insert(body.end(), payload.begin(), payload.end());
    }
    SendAppMessageLocked(kAppCommand, body);
}

// data points at the count byte. Each rejection here empties assembling_, so the next report
// starts a new message instead of being joined to broken bytes.
void Controller::AppReportLocked(const std::uint8_t* data) {
    const std::size_t count = data[0];
    if (count == 0 || count > 63) {
        ViolationLocked(Text("report states %u message bytes, expected 1 to 63", static_cast<unsigned>(count)));
        assembling_.clear();
        return;
    }
    assembling_.insert(assembling_.end(), data + 1, data + 1 + count);
    // Tests the start of the joined message, not of this report, so a continuation may begin with
    // any byte.
    if (assembling_[0] != 0x00) {
        ViolationLocked(Text("message begins 0x%02x, expected 0x00", assembling_[0]));
        assembling_.clear();
        return;
    }
    // Must come before the length is read from bytes 2 and 3.
    if (assembling_.size() < 4) {
        ViolationLocked(Text("message of %u bytes is shorter than its envelope", static_cast<unsigned>(assembling_.size())));
        assembling_.clear();
        return;
    }
    // A 32-byte chunk has a body of 35 bytes and a total of 39, which fits one report. A total of
    // 100 would arrive as 63 and then 37 bytes.
    const std::size_t total = 4 + static_cast<std::size_t>(Le16(assembling_.data() + 2));
    if (assembling_.size() < total) {
        // Only data packets are long enough to be split; wait for the rest.
        if (assembling_[1] != kAppCommand) {
            ViolationLocked(Text("message type 0x%02x of %u bytes split over reports", assembling_[1], static_cast<unsigned>(total)));
            assembling_.clear();
        }
        return;
    }
    // A report can't carry the start of a second message: the surplus makes both be dropped.
    if (assembling_.size() > total) {
        ViolationLocked(Text("report carries %u bytes, its message only %u",
                             static_cast<unsigned>(assembling_.size()), static_cast<unsigned>(total)));
        assembling_.clear();
        return;
    }
    std::vector<std::uint8_t> message;
    // The swap empties assembling_ before the message is handled and keeps the bytes alive in a
    // local, because the handlers get a pointer into them.
    message.swap(assembling_);
    AppMessageLocked(message[1], message.data() + 4, total - 4);
}

void Controller::AppMessageLocked(std::uint8_t type, const std::uint8_t* body, std::size_t length) {
    switch (type) {
        case kStartUpdate: {
            if (length != 1) ViolationLocked(Text("START_UPDATE with a body of %u bytes", static_cast<unsigned>(length)));
            // The reset runs before started_ is set, so it can't undo the flag.
            ResetTransferLocked();
            started_ = true;
            std::vector<std::uint8_t> verification;
            for (std::uint32_t id : config_.ids) AppendLe32(verification, id);
            for (std::uint32_t check : *config_.checks) AppendLe32(verification, check);
            // Zero padding fixes the firmware type at offset 36. Three ids and three checks fill
            // 24 bytes, leaving 12 zeros.
            verification.resize(36, 0);
            AppendLe32(verification, static_cast<std::uint32_t>(config_.firmwareType));
            SendAppMessageLocked(kVerificationId, verification);
            return;
        }
        case kRecvFailed:
            if (length != 1) ViolationLocked(Text("RECV_FAILED with a body of %u bytes", static_cast<unsigned>(length)));
            // Repeats the last message without touching the transfer state, so no chunk is counted
            // twice. Before the first message there is nothing to repeat.
            if (lastMessage_) QueueReplyLocked(*lastMessage_);
            return;
        case kAppCommand:
            AppCommandLocked(body, length);
            return;
        default:
            ViolationLocked(Text("unknown message type 0x%02x", type));
            return;
    }
}

// Accepts two forms: a lone command byte, which leaves k at 0, or a command with a length and
// exactly that many payload bytes.
void Controller::AppCommandLocked(const std::uint8_t* body, std::size_t length) {
    if (length == 0) {
        ViolationLocked("APP_COMMAND without a command byte");
        return;
    }
    const std::uint8_t command = body[0];
    std::size_t k = 0;
    if (length > 1) {
        if (length < 3) {
            ViolationLocked(Text("APP_COMMAND 0x%02x with a body of %u bytes", command, static_cast<unsigned>(length)));
            return;
        }
        k = Le16(body + 1);
        // A zero length is refused because a command without payload must leave the field out. For
        // section info, 28 + 3 must equal a body of 31.
        if (k == 0 || k + 3 != length) {
            ViolationLocked(Text("APP_COMMAND 0x%02x: payload length %u in a body of %u bytes", command,
                                 static_cast<unsigned>(k), static_cast<unsigned>(length)));
            return;
        }
    }
    // Only k bytes may be read from here, so each case checks k before it decodes fixed fields.
    const std::uint8_t* payload = body + 3;

    switch (command) {
        case kSectionInfo:
            if (k != 28) {
                ViolationLocked(Text("SET_SECTION_INFO with %u payload bytes, expected 28", static_cast<unsigned>(k)));
                return;
            }
            if (!started_) ViolationLocked("SET_SECTION_INFO before START_UPDATE");
            // Only the first 12 of the 28 bytes are kept. The third word is the section length
            // that later decides when the data is complete.
            section_ = Section{Le32(payload), Le32(payload + 4), Le32(payload + 8)};
            received_.clear();
            chunkSizes_.clear();
            awaitingEnd_ = false;
            dataEnd_ = false;
            SendAppCommandLocked(kSetData);
            return;
        case kWriteData: {
            // A chunk refused by one of these three checks gets no new request, so nothing prompts
            // the tool to go on.
            if (k > kChunk) {
                ViolationLocked(Text("chunk of %u bytes, asked for %u", static_cast<unsigned>(k), static_cast<unsigned>(kChunk)));
                return;
            }
            if (!section_) {
                ViolationLocked("WRITE_FIRMWARE_DATA before SET_SECTION_INFO");
                return;
            }
            if (awaitingEnd_) {
                ViolationLocked("WRITE_FIRMWARE_DATA after the whole section arrived");
                return;
            }
            // Packets carry no offset, so a chunk's place in the section is simply its order of
            // arrival.
            received_.insert(received_.end(), payload, payload + k);
            chunkSizes_.push_back(k);
            ChunkTakenLocked(k);
            // Counts from 1: with 3, the third chunk is stored and then answered with the fault
            // message instead of a request. Zero never matches, because the size is at least 1 by
            // now.
            if (static_cast<int>(chunkSizes_.size()) == config_.faults.failAtChunk) {
                SendAppCommandLocked(config_.faults.failMessage);
                return;
            }
            // For a section of 70 bytes, chunks of 32, 32 and 6 reach 70 and set the flag; any
            // further chunk is then a violation.
            if (received_.size() >= section_->length) awaitingEnd_ = true;
            // After the whole section one more request comes; its answer must
            // be FIRMWARE_DATA_END.
            SendAppCommandLocked(kSetData);
            return;
        }
        case kDataEnd:
            if (k != 0) ViolationLocked(Text("FIRMWARE_DATA_END with %u payload bytes", static_cast<unsigned>(k)));
            if (!awaitingEnd_) ViolationLocked("FIRMWARE_DATA_END before the whole section arrived");
            // Set even when the end comes early, so dataEnd_ alone doesn't prove that the section
            // is complete. No reply follows.
            dataEnd_ = true;
            return;
        case kGetVersion:
            if (k != 0) ViolationLocked(Text("GET_FIRMWARE_VERSION with %u payload bytes", static_cast<unsigned>(k)));
            {
                std::vector<std::uint8_t> word;
                AppendLe32(word, config_.version);
                SendAppCommandLocked(kVersion, word);
            }
            return;
        case kAppSerial:
            if (k != 12) {
                ViolationLocked(Text("SET_APP_SERIAL with %u payload bytes, expected 12", static_cast<unsigned>(k)));
                return;
            }
            serialWords_ = {Le32(payload), Le32(payload + 4), Le32(payload + 8)};
            return;
        default:
            ViolationLocked(Text("unknown APP_COMMAND 0x%02x", command));
            return;
    }
}

}  // namespace emu
