// The emulated HID bus: a HID backend whose interfaces are emulated
// controllers and foreign devices (keyboards, other vendors' gadgets), for
// tests, the demo and the benchmarks.
//
//   emu::Bus bus;                              // events pumped by the test
//   platform::hid::ScopedBackend use(bus);
//   emu::Controller& pad = bus.AddController({.mode = emu::Mode::Boot});
//   bus.AddForeign({"/dev/emu/kbd", 0x046d, 0xc31c});
//   ... run the tool ...
//   pad.Flash(); pad.Violations(); pad.Reports();
//
// Enumeration order is the order in which interfaces were plugged.
//
// Reads: a reply is readable as soon as the controller made it (or after
// its latency, waited in real time). A read with nothing pending calls
// platform::Time().ReadTimedOut(timeout) and returns Timeout, so under
// VirtualTime a silent controller costs no real time and the wait is
// recorded. Reads and writes on a handle of an interface that went away
// give Error. A controller with Faults::writesTimeOut waits out each
// write's time-out the same way (as a pause) before the write fails.
//
// Claims: one exclusive claim per plugged interface, as the system's lock on
// a device node. A claim lives until its object is destroyed; one that
// outlives its plug (the controller was pulled out) no longer counts, and
// one that outlives the bus is harmless. ClaimElsewhere stands for another
// program's update holding the controller.
//
// Device events: with Delivery::Pumped (the default) an event is queued for
// the watches present when it happens and delivered by PumpEvents() on the
// calling thread; with Delivery::Thread a thread of the bus delivers it at
// once. Either way no callback runs after its watch is destroyed.
//
// One mutex guards the bus and every controller on it; the window thread and
// a worker may use it at the same time.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator/Controller.h"
#include "platform/hid/hid_backend.h"

namespace emu {

struct EventHub;

class Bus final : public platform::hid::Backend {
public:
    enum class Delivery { Pumped, Thread };

    explicit Bus(Delivery delivery = Delivery::Pumped);
    ~Bus() override;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Adds a controller (plugged at the end of the order unless
    // config.plugged is false). The reference lives as long as the bus.
    Controller& AddController(ControllerConfig config = {});
    // Adds a device that is not a controller: it opens (unless `refuse`),
    // takes writes and never answers.
    void AddForeign(platform::hid::InterfaceInfo info,
                    platform::hid::OpenError refuse = platform::hid::OpenError::None);

    void Plug(Controller& controller);
    void Unplug(Controller& controller);
    void Plug(const std::string& path);
    void Unplug(const std::string& path);
    // Whether the controller's interface may be opened: OpenError::None
    // grants access, anything else refuses every open with that error. On a
    // desktop a new node is root's alone for a few milliseconds until the
    // seat's user is given access; a change while plugged is announced as
    // an attribute change (DeviceEvent::Changed), as the kernel's node shows it.
    void SetAccess(Controller& controller, platform::hid::OpenError refuse);
    // Another program claims the controller as it is plugged now, until
    // EndClaimElsewhere or its next unplug; every claim of the tool is then
    // Busy. False when the controller is not plugged or already claimed.
    bool ClaimElsewhere(Controller& controller);
    void EndClaimElsewhere(Controller& controller);
    // Whether any claim (the tool's or another program's) holds the
    // controller now; and how many claims on it were refused as Busy.
    bool Claimed(const Controller& controller) const;
    int RefusedClaims(const Controller& controller) const;

    // Called on the writing thread with each report a controller took, after
    // the controller handled it and outside the bus's lock (so the observer
    // may hold the writer there, or use the bus). Set it before the tool runs.
    using WriteObserver = std::function<void(Controller&, const std::uint8_t (&)[platform::hid::kReportSize])>;
    void SetWriteObserver(WriteObserver observer);

    // The handles open now on the controller's interface: those of its
    // present plug, and those left from a plug that has gone (a departed
    // device that a system would keep until every handle is closed).
    struct OpenHandleCount {
        int live = 0, departed = 0;
    };
    OpenHandleCount OpenHandles(const Controller& controller) const;

    // Delivers the queued device events on this thread; returns how many.
    std::size_t PumpEvents();
    // Every event the bus raised, in order.
    std::vector<std::pair<platform::hid::DeviceEvent, std::string>> EventLog() const;

    // ---- platform::hid::Backend ----
    std::vector<platform::hid::InterfaceInfo> Enumerate() override;
    platform::hid::OpenResult Open(const std::string& path, platform::hid::Access access) override;
    void Close(platform::hid::Handle handle) override;
    using platform::hid::Backend::Write;
    bool Write(platform::hid::Handle handle,
               const std::uint8_t (&report)[platform::hid::kReportSize],
               std::uint32_t timeoutMs) override;
    platform::hid::ReadStatus Read(platform::hid::Handle handle,
                                   std::uint8_t (&report)[platform::hid::kReportSize],
                                   std::uint32_t timeoutMs) override;
    std::unique_ptr<platform::hid::Watch> StartWatch(
        std::function<void(platform::hid::DeviceEvent, const std::string&)> onEvent) override;
    platform::hid::ClaimResult ClaimDevice(const std::string& path) override;

private:
    friend class Controller;
    struct OpenHandle;
    struct ClaimTable;

    platform::hid::ClaimResult ClaimLocked(const Interface* iface, bool countRefusal);
    Interface& NewInterfaceLocked(platform::hid::InterfaceInfo info,
                                  platform::hid::OpenError refuse, Controller* controller);
    Interface* FindLocked(const std::string& path);
    void PlugLocked(Interface& iface);
    void UnplugLocked(Interface& iface);
    void RaiseLocked(platform::hid::DeviceEvent event, const std::string& path);
    // The interface behind a live handle with the wanted direction; nullptr
    // when the handle is unknown, of a departed interface, or the wrong way.
    Interface* LiveLocked(platform::hid::Handle handle, bool forWrite);
    void DeliveryLoop();

    mutable std::mutex mutex_;
    std::condition_variable replyReady_;  // latency waits, with mutex_
    std::vector<std::unique_ptr<Interface>> interfaces_;
    std::vector<Interface*> order_;
    std::vector<std::unique_ptr<Controller>> controllers_;
    std::vector<std::unique_ptr<OpenHandle>> handles_;
    platform::hid::Handle nextHandle_ = 100;
    int nextNode_ = 0;
    std::vector<std::pair<platform::hid::DeviceEvent, std::string>> eventLog_;

    WriteObserver writeObserver_;
    std::shared_ptr<EventHub> hub_;
    std::shared_ptr<ClaimTable> claims_;
    std::map<const Interface*, std::unique_ptr<platform::hid::DeviceClaim>> elsewhere_;
    Delivery delivery_;
    std::thread deliveryThread_;
};

}  // namespace emu
