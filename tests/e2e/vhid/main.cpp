// zentiq-vhid: the project's emulated controllers on hidraw nodes, for the
// end-to-end tests of the unmodified program (see node_fs.h for the nodes).
// Meant to run as root inside a private mount namespace whose /dev and
// /sys/class/hidraw are scratch file systems (tests/e2e/run_in_namespace.sh).
//
//   zentiq-vhid --control SOCKET --fuse-dir DIR --uid N --gid N
//               [--access-delay-ms N] [--sys DIR] [--dev DIR] [--frame-us N]
//
// --frame-us N: the reply mode of every controller plugged without a
// frame_us option (default 0, see plug).
//
// Prints "ready" on stdout once it serves. The control channel is a unix
// stream socket taking one command line per connection and answering one
// line ("ok ...", "error ..." or a JSON object):
//
//   plug NAME [mode=boot|app] [type=0x2002] [version=100] [ids=A,B,C]
//             [vendor=0x..] [product=0x..] [firmware_type=1]
//             [busy=always|N] [unplug_at_chunk=K] [silent_at_chunk=K]
//             [restart_ms=N] [frame_us=N]
//        a new controller NAME, or NAME again (no options) after an unplug;
//        answers "ok hidrawN". unplug_at_chunk=K pulls it out right after it
//        took its K-th firmware chunk (either mode), as a hand on the cable.
//        silent_at_chunk=K: a controller that hangs at its K-th firmware
//        chunk: it takes that chunk but never answers it, and from then on
//        the node still takes every report (the write succeeds) while the
//        controller gets none and answers nothing, until it is unplugged.
//        restart_ms=N: a controller that leaves boot mode comes back in
//        application mode N ms later, as a real one restarts (default: at
//        once).
//        frame_us=N: the frame grid. A reply to an output report reaches the
//        node's open files only at the next boundary of an N-microsecond grid
//        of CLOCK_MONOTONIC after that report (1000: a USB full-speed
//        interrupt endpoint polled every frame, bInterval 1), so a host takes
//        one chunk's round trip per frame at best; the boundaries are fixed
//        multiples of N, whoever writes when. 0 (the default unless
//        --frame-us says otherwise): at once, as the controller answers.
//   unplug NAME
//   state NAME          what the controller received, as JSON
//   use NAME            which processes opened its present node and wrote
//                       reports to it: {"opens":{"PID":N,..},"writes":{..}}
//   timing NAME         how the host kept pace with the controller, as JSON:
//                       the firmware chunks it took (boot command 3 or
//                       application-mode data), the bytes after the first
//                       one, the nanoseconds from the first to the last (and
//                       when they came, first_chunk_ns and last_chunk_ns on
//                       CLOCK_MONOTONIC, -1 before any), and
//                       the percentiles of the time from a chunk's reply
//                       becoming readable (on the grid: its boundary) to the
//                       next chunk (reply_p50_ns ..);
//                       on the frame grid also the chunks that missed their
//                       frame (late_replies, and their numbers: late_at)
//   package PATH SECTION.. writes a firmware package, SECTION = type:version:address:length:seed
//   holds NAME PATH TYPE
//        "yes" when the controller holds exactly the section for TYPE of that
//        package (boot mode: its flash is blank but for that section and the
//        value writes; application mode: it received the section and the end)
//   quit
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/BootFrame.h"
#include "emulator/Bus.h"
#include "emulator/PackageBuilder.h"
#include "node_fs.h"
#include "zentiq_config.h"

namespace {

using platform::hid::Access;
using platform::hid::DeviceEvent;
using platform::hid::Handle;
using platform::hid::kInvalidHandle;

std::uint32_t Number(const std::string& text) {
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 0));
}

std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

double MonotonicSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string Words(const std::array<std::uint32_t, 3>& words) {
    char text[64];
    std::snprintf(text, sizeof text, "[%u,%u,%u]", words[0], words[1], words[2]);
    return text;
}

using Clock = std::chrono::steady_clock;

// The first boundary of the frame grid after `t`: the controller's own rule
// for when a reply it makes at `t` becomes readable.
Clock::time_point NextFrameBoundary(Clock::time_point t, std::uint32_t frameUs) {
    const std::chrono::microseconds frame(frameUs);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>((us / frame + 1) * frame));
}

// The controllers on the bus and their nodes. One mutex orders the writes
// from the file system's thread, the commands from the control channel and
// the frame grid's deliveries.
class Rig {
  public:
    Rig(vhid::NodeFsConfig config, std::uint32_t frameUs)
        : defaultFrameUs_(frameUs),
          fs_(std::move(config),
              [this](int node, const vhid::OutputReport& r) { return OnWrite(node, r); }) {
        watch_ = bus_.StartWatch([this](DeviceEvent event, const std::string& path) {
            std::lock_guard lock(eventsMutex_);
            events_.emplace_back(event, path);
        });
        framer_ = std::jthread([this](std::stop_token stop) { FrameLoop(stop); });
    }

    bool Start(std::string& error) { return fs_.Start(error); }

    std::string Command(const std::string& line) {
        const auto words = Split(line, ' ');
        if (words.empty()) return "error empty command";
        std::lock_guard lock(mutex_);
        try {
            const std::string& verb = words[0];
            if (verb == "plug" && words.size() >= 2) return Plug(words);
            if (verb == "unplug" && words.size() == 2) return Unplug(words[1]);
            if (verb == "state" && words.size() == 2) return State(words[1]);
            if (verb == "use" && words.size() == 2) return Use(words[1]);
            if (verb == "timing" && words.size() == 2) return Timing(words[1]);
            if (verb == "package" && words.size() >= 3) return Package(words);
            if (verb == "holds" && words.size() == 4)
                return Holds(words[1], words[2], Number(words[3]));
        } catch (const std::exception& e) {
            return std::string("error ") + e.what();
        }
        return "error unknown command: " + line;
    }

  private:
    struct Device {
        emu::Controller* controller = nullptr;
        std::string busPath;
        int node = -1;
        Handle read = kInvalidHandle, write = kInvalidHandle;
        int unplugAtChunk = -1;
        int silentAtChunk = -1;
        bool silent = false;  // hung: reports taken and dropped, no replies
        int ignoredWrites = 0;  // reports the node took while it was silent
        int bootChunks = 0;
        int eraseCommands = 0;
        double unpluggedAt =
            0;  // CLOCK_MONOTONIC seconds of the last pull, as a test's clock reads it
        std::array<std::uint32_t, 3> ids{};  // its identity words, for the serial words they give
        int restartMs = -1;  // after leaving boot mode: back after this long (-1: at once)
        int exitsSeen = 0;
        std::uint32_t frameUs = 0;  // the frame grid of its replies; 0: none
    };

    Device& Find(const std::string& name) {
        auto it = devices_.find(name);
        if (it == devices_.end()) throw std::runtime_error("no controller " + name);
        return it->second;
    }

    std::string Plug(const std::vector<std::string>& words) {
        const std::string& name = words[1];
        if (auto it = devices_.find(name); it != devices_.end()) {
            if (words.size() > 2) return "error " + name + " exists; plug it again without options";
            bus_.Plug(*it->second.controller);
            ApplyEvents();
            return "ok " + fs_.NameOf(it->second.node);
        }
        emu::ControllerConfig config;
        config.path = "vhid:" + name;
        config.recordTiming = true;
        config.faults.frameUs = defaultFrameUs_;
        int unplugAtChunk = -1, silentAtChunk = -1, restartMs = -1;
        for (std::size_t i = 2; i < words.size(); ++i) {
            const auto eq = words[i].find('=');
            if (eq == std::string::npos) return "error bad option " + words[i];
            const std::string key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
            if (key == "mode")
                config.mode = value == "app" ? emu::Mode::Application : emu::Mode::Boot;
            else if (key == "type")
                config.deviceType = static_cast<std::uint16_t>(Number(value));
            else if (key == "version")
                config.version = Number(value);
            else if (key == "vendor")
                config.vendorId = static_cast<std::uint16_t>(Number(value));
            else if (key == "product")
                config.productId = static_cast<std::uint16_t>(Number(value));
            else if (key == "firmware_type")
                config.firmwareType = static_cast<std::int32_t>(Number(value));
            else if (key == "busy" && value == "always")
                config.faults.eraseBusyAlways = true;
            else if (key == "busy")
                config.faults.eraseBusy = static_cast<int>(Number(value));
            else if (key == "unplug_at_chunk")
                unplugAtChunk = static_cast<int>(Number(value));
            else if (key == "silent_at_chunk")
                silentAtChunk = static_cast<int>(Number(value));
            else if (key == "frame_us")
                config.faults.frameUs = Number(value);
            else if (key == "restart_ms") {
                restartMs = static_cast<int>(Number(value));
                config.reappearAfterExit = false;
            }
            else if (key == "ids") {
                const auto ids = Split(value, ',');
                if (ids.size() != 3) return "error ids takes three words";
                for (int k = 0; k < 3; ++k) config.ids[k] = Number(ids[k]);
            } else {
                return "error unknown option " + key;
            }
        }
        Device device;
        device.busPath = config.path;
        device.unplugAtChunk = unplugAtChunk;
        device.silentAtChunk = silentAtChunk;
        device.ids = config.ids;
        device.restartMs = restartMs;
        device.frameUs = config.faults.frameUs;
        device.controller = &bus_.AddController(std::move(config));
        devices_.emplace(name, device);
        ApplyEvents();
        return "ok " + fs_.NameOf(devices_.at(name).node);
    }

    std::string Unplug(const std::string& name) {
        Find(name).unpluggedAt = MonotonicSeconds();
        bus_.Unplug(*Find(name).controller);
        ApplyEvents();
        return "ok";
    }

    std::string State(const std::string& name) {
        Device& d = Find(name);
        const emu::Controller& c = *d.controller;
        std::ostringstream out;
        out << "{\"plugged\":" << (c.Plugged() ? "true" : "false") << ",\"node\":\""
            << fs_.NameOf(d.node) << "\",\"mode\":\""
            << (c.CurrentMode() == emu::Mode::Boot ? "boot" : "app")
            << "\",\"exits\":" << c.ExitCount() << ",\"erases\":" << c.Erases().size()
            << ",\"erase_commands\":" << d.eraseCommands << ",\"boot_chunks\":" << d.bootChunks
            << ",\"app_chunks\":" << c.ChunkSizes().size()
            << ",\"data_end\":" << (c.DataEndReceived() ? "true" : "false") << ",\"serial\":";
        if (auto serial = c.SerialWords())
            out << Words(*serial);
        else
            out << "null";
        // The serial words this controller's own identity words give.
        std::array<std::uint32_t, 3> own{};
        const auto& ids = d.ids;
        for (int i = 0; i < 3; ++i) own[i] = ids[i] ^ zentiq_config::kSerialTable[ids[i] & 0xF];
        out << ",\"serial_of_ids\":" << Words(own) << ",\"version_written\":";
        if (auto v = c.VersionWordWritten())
            out << *v;
        else
            out << "null";
        out << ",\"violations\":" << c.Violations().size()
            << ",\"silent\":" << (d.silent ? "true" : "false")
            << ",\"ignored_writes\":" << d.ignoredWrites << ",\"unplugged_at\":" << std::fixed
            << std::setprecision(6) << d.unpluggedAt << "}";
        return out.str();
    }

    std::string Use(const std::string& name) {
        const auto use = fs_.UseOf(Find(name).node);
        auto counts = [](const std::map<int, int>& byProcess) {
            std::string text = "{";
            for (const auto& [pid, n] : byProcess) {
                if (text.size() > 1) text += ",";
                text += "\"" + std::to_string(pid) + "\":" + std::to_string(n);
            }
            return text + "}";
        };
        return "{\"opens\":" + counts(use.opens) + ",\"writes\":" + counts(use.writes) + "}";
    }

    std::string Timing(const std::string& name) {
        const Device& d = Find(name);
        const emu::LinkTiming t = d.controller->Timing();
        const std::int64_t frameNs = static_cast<std::int64_t>(d.frameUs) * 1000;
        std::vector<std::int64_t> replies = t.replyNs;
        // Only the replies between chunks: the one before the first chunk
        // (an erase's acknowledgement, read after the erase's pause) is not
        // the transfer's.
        if (!replies.empty() && replies.size() == t.chunks) replies.erase(replies.begin());
        std::string lateAt;  // which chunks were late, numbered from 1
        for (std::size_t i = 0; i < replies.size(); ++i) {
            if (frameNs && replies[i] >= frameNs)
                lateAt += (lateAt.empty() ? "" : ",") + std::to_string(i + 2);
        }
        std::sort(replies.begin(), replies.end());
        auto at = [&](double p) -> std::int64_t {
            if (replies.empty()) return 0;
            return replies[std::min(replies.size() - 1,
                                    static_cast<std::size_t>(p * (replies.size() - 1) + 0.5))];
        };
        std::ostringstream out;
        out << "{\"chunks\":" << t.chunks << ",\"bytes_after_first\":" << t.bytesAfterFirst
            << ",\"span_ns\":" << (t.chunks > 1 ? t.lastChunkNs - t.firstChunkNs : 0)
            << ",\"first_chunk_ns\":" << t.firstChunkNs << ",\"last_chunk_ns\":" << t.lastChunkNs
            << ",\"replies\":" << replies.size() << ",\"reply_p50_ns\":" << at(0.5)
            << ",\"reply_p99_ns\":" << at(0.99)
            << ",\"reply_max_ns\":" << (replies.empty() ? 0 : replies.back())
            // On the grid: the chunks that came a whole frame or more after
            // the reply before them, each a frame the host let go by.
            << ",\"late_replies\":"
            << (frameNs ? std::count_if(replies.begin(), replies.end(),
                                        [frameNs](std::int64_t ns) { return ns >= frameNs; })
                        : 0)
            << ",\"late_at\":[" << lateAt << "]}";
        return out.str();
    }

    std::string Package(const std::vector<std::string>& words) {
        emu::PackageBuilder builder;
        for (std::size_t i = 2; i < words.size(); ++i) {
            const auto f = Split(words[i], ':');
            if (f.size() != 5) return "error section takes type:version:address:length:seed";
            builder.Add(emu::SectionFor(static_cast<std::uint16_t>(Number(f[0])))
                            .Version(static_cast<std::uint16_t>(Number(f[1])))
                            .Address(Number(f[2]))
                            .Pattern(Number(f[3]), static_cast<std::uint8_t>(Number(f[4]))));
        }
        builder.WriteTo(words[1]);
        packages_[words[1]] = builder.Sections();
        return "ok";
    }

    std::string Holds(const std::string& name, const std::string& package, std::uint32_t type) {
        const emu::Controller& c = *Find(name).controller;
        auto p = packages_.find(package);
        if (p == packages_.end()) return "error unknown package " + package;
        const emu::PackageSection* section = nullptr;
        for (const auto& s : p->second) {
            if (s.deviceType == type) section = &s;
        }
        if (!section) return "error no section for that type";
        if (!c.Erases().empty()) {
            std::vector<std::uint8_t> expected(c.Flash().size(), 0xFF);
            std::copy(section->body.begin(), section->body.end(),
                      expected.begin() + section->address);
            for (const auto& w : c.ValueWrites())
                std::copy(w.bytes.begin(), w.bytes.end(), expected.begin() + w.address);
            const auto flash = c.Flash();
            for (std::size_t i = 0; i < flash.size(); ++i) {
                if (flash[i] != expected[i]) return "no flash differs at " + std::to_string(i);
            }
            return "yes";
        }
        if (c.ReceivedData() != section->body)
            return "no received " + std::to_string(c.ReceivedData().size()) + " bytes";
        return c.DataEndReceived() ? "yes" : "no the end never came";
    }

    // Mirrors the bus's arrivals and removals into the node tree.
    void ApplyEvents() {
        for (;;) {
            bus_.PumpEvents();
            std::vector<std::pair<DeviceEvent, std::string>> events;
            {
                std::lock_guard lock(eventsMutex_);
                events.swap(events_);
            }
            if (events.empty()) return;
            for (const auto& [event, path] : events) {
                Device* d = nullptr;
                for (auto& [name, device] : devices_) {
                    if (device.busPath == path) d = &device;
                }
                if (!d) continue;
                if (event == DeviceEvent::Removal && d->node >= 0) {
                    fs_.Remove(d->node);
                    bus_.Close(d->read);
                    bus_.Close(d->write);
                    d->node = -1;
                    if (d->restartMs >= 0 && d->controller->ExitCount() > d->exitsSeen) {
                        d->exitsSeen = d->controller->ExitCount();
                        Restart(*d->controller, d->restartMs);
                    }
                } else if (event == DeviceEvent::Arrival && d->node < 0) {
                    for (const auto& info : bus_.Enumerate()) {
                        if (info.path != path) continue;
                        std::string node;
                        d->node = fs_.Add(info.vendorId, info.productId, node);
                        d->read = bus_.Open(path, Access::Read).handle;
                        d->write = bus_.Open(path, Access::Write).handle;
                        d->bootChunks = 0;
                        d->silent = false;  // plugged again: powered again
                    }
                }
            }
        }
    }

    bool OnWrite(int node, const vhid::OutputReport& report) {
        std::lock_guard lock(mutex_);
        Device* d = nullptr;
        for (auto& [name, device] : devices_) {
            if (device.node == node) d = &device;
        }
        if (!d) return false;
        if (d->silent) {  // hung: the report goes nowhere
            ++d->ignoredWrites;
            return true;
        }
        const bool boot = d->controller->CurrentMode() == emu::Mode::Boot;
        std::uint8_t bytes[platform::hid::kReportSize];
        std::memcpy(bytes, report.data(), sizeof bytes);
        // Taken before the controller makes its reply, so never after the
        // boundary that reply waits for.
        const auto due = d->frameUs ? NextFrameBoundary(Clock::now(), d->frameUs) : Clock::time_point();
        if (!bus_.Write(d->write, bytes)) return false;
        const auto frame = boot ? emu::BootFrameOf(report) : std::nullopt;
        if (frame && frame->command == 3) ++d->bootChunks;
        if (frame && frame->command == 4) ++d->eraseCommands;  // busy answers included
        const int chunks =
            boot ? d->bootChunks : static_cast<int>(d->controller->ChunkSizes().size());
        if (d->unplugAtChunk > 0 && chunks >= d->unplugAtChunk) {
            d->unplugAtChunk = -1;
            d->unpluggedAt = MonotonicSeconds();
            bus_.Unplug(*d->controller);
        }
        if (d->silentAtChunk > 0 && chunks >= d->silentAtChunk) {
            d->silentAtChunk = -1;
            d->silent = true;  // this chunk's reply is dropped below, as every later one
        }
        ApplyEvents();
        if (d->frameUs) {
            dues_.push_back({due, d->controller, false});
            frameWake_.notify_all();
        } else {
            Drain(*d);
        }
        return true;
    }

    // The frame grid: at each boundary a reply waits for, that reply goes to
    // the node's files. A boundary crossed while the controller was making
    // it puts the reply on the next one, looked at once more.
    struct Due {
        Clock::time_point at;
        const emu::Controller* controller;
        bool again;
    };

    void FrameLoop(std::stop_token stop) {
        ::prctl(PR_SET_TIMERSLACK, 1UL);  // woken at the boundary, not up to 50 us after it
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            if (dues_.empty()) {
                frameWake_.wait(lock, stop, [this] { return !dues_.empty(); });
                continue;
            }
            const auto first = std::min_element(dues_.begin(), dues_.end(),
                                                [](const Due& a, const Due& b) { return a.at < b.at; });
            const Clock::time_point at = first->at;
            if (at > Clock::now()) {
                // Woken early by a write whose boundary may come first.
                frameWake_.wait_until(lock, stop, at, [this, at] {
                    return std::any_of(dues_.begin(), dues_.end(), [at](const Due& d) { return d.at < at; });
                });
                continue;
            }
            const Due due = *first;
            dues_.erase(first);
            Device* d = nullptr;
            for (auto& [name, device] : devices_) {
                if (device.controller == due.controller) d = &device;
            }
            if (!d || d->node < 0) continue;
            if (Drain(*d) == 0 && !due.again && d->node >= 0)
                dues_.push_back({NextFrameBoundary(due.at, d->frameUs), due.controller, true});
        }
    }

    // The controller back in application mode after its restart time, off
    // the caller's thread (which holds the rig's lock).
    void Restart(emu::Controller& controller, int ms) {
        restarts_.emplace_back([this, &controller, ms](std::stop_token stop) {
            const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (std::chrono::steady_clock::now() < at) {
                if (stop.stop_requested()) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::lock_guard lock(mutex_);
            controller.Reappear();
            ApplyEvents();
        });
    }

    // Hands the controller's ready replies to the files open on its node;
    // how many.
    int Drain(Device& d) {
        std::uint8_t report[platform::hid::kReportSize];
        int n = 0;
        while (d.node >= 0 && bus_.Read(d.read, report, 0) == platform::hid::ReadStatus::Report) {
            if (d.silent) continue;  // made, never sent
            vhid::InputReport input;
            std::memcpy(input.data(), report + 1, input.size());
            fs_.Input(d.node, input);
            ++n;
            ApplyEvents();  // a reply may end boot mode: the controller leaves and comes back
        }
        return n;
    }

    std::mutex mutex_;
    const std::uint32_t defaultFrameUs_;
    emu::Bus bus_;
    std::unique_ptr<platform::hid::Watch> watch_;
    std::mutex eventsMutex_;
    std::vector<std::pair<DeviceEvent, std::string>> events_;
    std::map<std::string, Device> devices_;
    std::map<std::string, std::vector<emu::PackageSection>> packages_;
    // The replies waiting for a boundary; a write may add one until fs_ goes.
    std::condition_variable_any frameWake_;  // with mutex_
    std::vector<Due> dues_;
    // Last, so it goes first: no write reaches the members above once they go.
    vhid::NodeFs fs_;
    // Restarts still waiting end before anything else goes.
    std::vector<std::jthread> restarts_;
    // Last of all: the grid stops first.
    std::jthread framer_;
};

int Usage() {
    std::cerr << "usage: zentiq-vhid --control SOCKET --fuse-dir DIR --uid N --gid N "
                 "[--access-delay-ms N] [--sys DIR] [--dev DIR] [--frame-us N]\n"
                 "  --frame-us N  replies reach the node at the next boundary of an N us grid\n"
                 "                (1000: USB full speed, bInterval 1); 0, the default: at once.\n"
                 "                plug's frame_us=N sets it for one controller.\n"
                 "plug NAME .. silent_at_chunk=K: the controller hangs at its K-th firmware chunk\n"
                 "                (either mode): the node takes every report, nothing is answered.\n"
                 "The control commands are listed at the top of tests/e2e/vhid/main.cpp.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    vhid::NodeFsConfig config;
    std::string control;
    std::uint32_t frameUs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--control")
            control = value;
        else if (key == "--fuse-dir")
            config.fuseDir = value;
        else if (key == "--sys")
            config.sysroot = value;
        else if (key == "--dev")
            config.devroot = value;
        else if (key == "--uid")
            config.user.uid = static_cast<unsigned>(std::stoul(value));
        else if (key == "--gid")
            config.user.gid = static_cast<unsigned>(std::stoul(value));
        else if (key == "--access-delay-ms")
            config.accessDelayMs = std::stoi(value);
        else if (key == "--frame-us")
            frameUs = static_cast<std::uint32_t>(std::stoul(value));
        else
            return Usage();
    }
    if (control.empty() || config.fuseDir.empty() || argc % 2 != 1) return Usage();

    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (server < 0 || control.size() >= sizeof address.sun_path) {
        std::cerr << "zentiq-vhid: bad control socket " << control << "\n";
        return 1;
    }
    std::strcpy(address.sun_path, control.c_str());
    ::unlink(control.c_str());
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 4) != 0) {
        std::perror("zentiq-vhid: control socket");
        return 1;
    }

    Rig rig(config, frameUs);
    std::string error;
    if (!rig.Start(error)) {
        std::cerr << "zentiq-vhid: " << error << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;

    for (;;) {
        int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            std::perror("zentiq-vhid: accept");
            return 1;
        }
        std::string line;
        char c;
        while (::read(client, &c, 1) == 1 && c != '\n') line += c;
        const bool quit = line == "quit";
        std::string answer = quit ? "ok" : rig.Command(line);
        answer += '\n';
        (void)!::write(client, answer.data(), answer.size());
        ::close(client);
        if (quit) break;
    }
    ::close(server);
    ::unlink(control.c_str());
    return 0;
}
