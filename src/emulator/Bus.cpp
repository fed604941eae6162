#include "emulator/Bus.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "emulator/Interface.h"
#include "platform/timesource.h"
#include "zentiq_config.h"

namespace emu {

using platform::hid::Access;
using platform::hid::DeviceEvent;
using platform::hid::Handle;
using platform::hid::kInvalidHandle;
using platform::hid::OpenError;
using platform::hid::ReadStatus;

// Watches and their pending events. Shared with every Watch so that a watch
// that outlives the bus stays harmless.
struct EventHub {
    using Callback = std::function<void(DeviceEvent, const std::string&)>;
    struct Pending {
        int watcher;
        DeviceEvent event;
        std::string path;
    };

    // Held while callbacks run, and by a watch being destroyed: so a watch's
    // destructor waits for a running callback and none runs after it.
    // Recursive so that a callback may destroy its own watch.
    std::recursive_mutex deliveryMutex;
    std::mutex mutex;  // guards the members below
    std::condition_variable wake;
    std::map<int, Callback> watchers;
    std::deque<Pending> queue;
    int nextWatcher = 1;
    bool stopping = false;

    void Raise(DeviceEvent event, const std::string& path) {
        std::lock_guard lock(mutex);
        for (const auto& [id, callback] : watchers) queue.push_back({id, event, path});
        wake.notify_all();
    }

    // Delivers what is queued now; returns the number delivered.
    std::size_t Deliver() {
        std::lock_guard delivery(deliveryMutex);
        std::size_t delivered = 0;
        for (;;) {
            Pending next;
            Callback callback;
            {
                std::lock_guard lock(mutex);
                if (queue.empty()) return delivered;
                next = std::move(queue.front());
                queue.pop_front();
                auto it = watchers.find(next.watcher);
                if (it == watchers.end()) continue;
                callback = it->second;
            }
            callback(next.event, next.path);
            ++delivered;
        }
    }
};

namespace {

class BusWatch final : public platform::hid::Watch {
public:
    BusWatch(std::shared_ptr<EventHub> hub, int id) : hub_(std::move(hub)), id_(id) {}
    ~BusWatch() override {
        std::lock_guard delivery(hub_->deliveryMutex);
        std::lock_guard lock(hub_->mutex);
        hub_->watchers.erase(id_);
    }

private:
    std::shared_ptr<EventHub> hub_;
    int id_;
};

}  // namespace

// Who holds which plug of which interface. Shared with every claim, so that a
// claim that outlives the bus stays harmless.
struct Bus::ClaimTable {
    using Key = std::pair<const Interface*, std::uint64_t>;  // the interface, its plug
    std::mutex mutex;
    std::set<Key> held;
    std::map<const Interface*, int> refused;
};

namespace {

class BusClaim final : public platform::hid::DeviceClaim {
public:
    explicit BusClaim(std::function<void()> release) : release_(std::move(release)) {}
    ~BusClaim() override { release_(); }

private:
    std::function<void()> release_;
};

}  // namespace

struct Bus::OpenHandle {
    Handle handle;
    Interface* iface;
    Access access;
    std::uint64_t generation;
};

Bus::Bus(Delivery delivery)
    : hub_(std::make_shared<EventHub>()), claims_(std::make_shared<ClaimTable>()), delivery_(delivery) {
    if (delivery_ == Delivery::Thread) deliveryThread_ = std::thread([this] { DeliveryLoop(); });
}

Bus::~Bus() {
    {
        std::lock_guard lock(hub_->mutex);
        hub_->stopping = true;
        hub_->wake.notify_all();
    }
    if (deliveryThread_.joinable()) deliveryThread_.join();
}

void Bus::DeliveryLoop() {
    for (;;) {
        {
            std::unique_lock lock(hub_->mutex);
            hub_->wake.wait(lock, [&] { return hub_->stopping || !hub_->queue.empty(); });
            if (hub_->stopping) return;
        }
        hub_->Deliver();
    }
}

std::size_t Bus::PumpEvents() { return hub_->Deliver(); }

std::vector<std::pair<DeviceEvent, std::string>> Bus::EventLog() const {
    std::lock_guard lock(mutex_);
    return eventLog_;
}

Interface& Bus::NewInterfaceLocked(platform::hid::InterfaceInfo info, OpenError refuse,
                                   Controller* controller) {
    if (info.path.empty()) info.path = "/dev/emu/hidraw" + std::to_string(nextNode_);
    ++nextNode_;
    auto iface = std::make_unique<Interface>();
    iface->info = std::move(info);
    iface->refuse = refuse;
    iface->controller = controller;
    interfaces_.push_back(std::move(iface));
    return *interfaces_.back();
}

Controller& Bus::AddController(ControllerConfig config) {
    std::lock_guard lock(mutex_);
    const bool plug = config.plugged;
    controllers_.push_back(std::make_unique<Controller>(*this, std::move(config)));
    Controller& c = *controllers_.back();
    platform::hid::InterfaceInfo info;
    info.path = c.config_.path;
    info.vendorId = c.config_.vendorId.value_or(zentiq_config::kVendorId);
    info.productId = c.config_.productId.value_or(c.DefaultProductLocked());
    c.iface_ = &NewInterfaceLocked(std::move(info), c.config_.refuseOpen, &c);
    if (plug) PlugLocked(*c.iface_);
    return c;
}

void Bus::AddForeign(platform::hid::InterfaceInfo info, OpenError refuse) {
    std::lock_guard lock(mutex_);
    PlugLocked(NewInterfaceLocked(std::move(info), refuse, nullptr));
}

Interface* Bus::FindLocked(const std::string& path) {
    for (auto& iface : interfaces_) {
        if (iface->info.path == path) return iface.get();
    }
    return nullptr;
}

void Bus::Plug(Controller& controller) {
    std::lock_guard lock(mutex_);
    PlugLocked(*controller.iface_);
}

void Bus::Unplug(Controller& controller) {
    std::lock_guard lock(mutex_);
    UnplugLocked(*controller.iface_);
}

void Bus::SetAccess(Controller& controller, OpenError refuse) {
    std::lock_guard lock(mutex_);
    Interface& iface = *controller.iface_;
    if (iface.refuse == refuse) return;
    iface.refuse = refuse;
    if (iface.plugged) RaiseLocked(DeviceEvent::Changed, iface.info.path);
}

void Bus::Plug(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (Interface* iface = FindLocked(path)) PlugLocked(*iface);
}

void Bus::Unplug(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (Interface* iface = FindLocked(path)) UnplugLocked(*iface);
}

void Bus::PlugLocked(Interface& iface) {
    if (iface.plugged) return;
    iface.plugged = true;
    order_.push_back(&iface);
    RaiseLocked(DeviceEvent::Arrival, iface.info.path);
}

void Bus::UnplugLocked(Interface& iface) {
    if (!iface.plugged) return;
    iface.plugged = false;
    ++iface.generation;
    order_.erase(std::remove(order_.begin(), order_.end(), &iface), order_.end());
    if (iface.controller) iface.controller->replies_.clear();
    RaiseLocked(DeviceEvent::Removal, iface.info.path);
    replyReady_.notify_all();
}

void Bus::RaiseLocked(DeviceEvent event, const std::string& path) {
    eventLog_.emplace_back(event, path);
    hub_->Raise(event, path);
}

std::vector<platform::hid::InterfaceInfo> Bus::Enumerate() {
    std::lock_guard lock(mutex_);
    std::vector<platform::hid::InterfaceInfo> out;
    out.reserve(order_.size());
    for (const Interface* iface : order_) out.push_back(iface->info);
    return out;
}

platform::hid::OpenResult Bus::Open(const std::string& path, Access access) {
    std::lock_guard lock(mutex_);
    Interface* iface = nullptr;
    for (Interface* candidate : order_) {
        if (candidate->info.path == path) iface = candidate;
    }
    if (!iface) return {kInvalidHandle, OpenError::NotFound};
    if (iface->refuse != OpenError::None) return {kInvalidHandle, iface->refuse};
    const Handle handle = nextHandle_++;
    handles_.push_back(std::make_unique<OpenHandle>(OpenHandle{handle, iface, access, iface->generation}));
    return {handle, OpenError::None};
}

void Bus::Close(Handle handle) {
    std::lock_guard lock(mutex_);
    handles_.erase(std::remove_if(handles_.begin(), handles_.end(),
                                  [&](const auto& h) { return h->handle == handle; }),
                   handles_.end());
}

Interface* Bus::LiveLocked(Handle handle, bool forWrite) {
    for (const auto& h : handles_) {
        if (h->handle != handle) continue;
        if (!h->iface->plugged || h->generation != h->iface->generation) return nullptr;
        if (forWrite && h->access == Access::Read) return nullptr;
        if (!forWrite && h->access == Access::Write) return nullptr;
        return h->iface;
    }
    return nullptr;
}

Bus::OpenHandleCount Bus::OpenHandles(const Controller& controller) const {
    std::lock_guard lock(mutex_);
    OpenHandleCount count;
    for (const auto& h : handles_) {
        if (h->iface != controller.iface_) continue;
        const bool live = h->iface->plugged && h->generation == h->iface->generation;
        ++(live ? count.live : count.departed);
    }
    return count;
}

void Bus::SetWriteObserver(WriteObserver observer) {
    std::lock_guard lock(mutex_);
    writeObserver_ = std::move(observer);
}

bool Bus::Write(Handle handle, const std::uint8_t (&report)[platform::hid::kReportSize],
                std::uint32_t timeoutMs) {
    Controller* taker = nullptr;
    {
        std::unique_lock lock(mutex_);
        Interface* iface = LiveLocked(handle, true);
        if (!iface) return false;
        taker = iface->controller;
        if (taker) {
            if (taker->config_.faults.writesFail) return false;
            if (taker->config_.faults.writesTimeOut) {
                // As the system's write that waits for a device that never
                // takes the report; the bus is free meanwhile.
                ++taker->timedOutWrites_;
                lock.unlock();
                platform::Time().Sleep(timeoutMs);
                return false;
            }
            taker->TakeReportLocked(report);
        }
    }
    if (taker && writeObserver_) writeObserver_(*taker, report);
    return true;
}

ReadStatus Bus::Read(Handle handle, std::uint8_t (&report)[platform::hid::kReportSize],
                     std::uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    Interface* iface = LiveLocked(handle, false);
    if (!iface) return ReadStatus::Error;
    Controller* c = iface->controller;
    if (!c || c->replies_.empty()) {
        lock.unlock();
        platform::Time().ReadTimedOut(timeoutMs);
        return ReadStatus::Timeout;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::uint64_t generation = iface->generation;
    for (;;) {
        if (!iface->plugged || iface->generation != generation) return ReadStatus::Error;
        if (c->replies_.empty()) {
            // Taken meanwhile by another reader: wait out the rest of the time-out.
            replyReady_.wait_until(lock, deadline);
            return ReadStatus::Timeout;
        }
        const auto readyAt = c->replies_.front().readyAt;
        if (readyAt <= std::chrono::steady_clock::now()) break;
        if (readyAt > deadline) {
            replyReady_.wait_until(lock, deadline);
            return ReadStatus::Timeout;
        }
        replyReady_.wait_until(lock, readyAt);
    }
    Controller::Reply reply = c->replies_.front();
    c->replies_.pop_front();
    report[0] = 0;
    std::memcpy(report + 1, reply.data.data(), reply.data.size());
    ReportRecord record{Direction::ToHost, {}};
    std::memcpy(record.bytes.data(), report, platform::hid::kReportSize);
    c->reports_.push_back(record);
    c->ReplyReadLocked(reply);
    if (reply.exitAfter) c->ExitBootLocked();
    return ReadStatus::Report;
}

platform::hid::ClaimResult Bus::ClaimDevice(const std::string& path) {
    std::lock_guard lock(mutex_);
    const Interface* iface = nullptr;
    for (const Interface* candidate : order_) {
        if (candidate->info.path == path) iface = candidate;
    }
    return ClaimLocked(iface, true);
}

platform::hid::ClaimResult Bus::ClaimLocked(const Interface* iface, bool countRefusal) {
    using platform::hid::ClaimStatus;
    // A node that is gone or refuses us cannot be opened to be locked.
    if (!iface || !iface->plugged || iface->refuse != OpenError::None) {
        return {nullptr, ClaimStatus::Failed};
    }
    const ClaimTable::Key key{iface, iface->generation};
    std::lock_guard lock(claims_->mutex);
    if (!claims_->held.insert(key).second) {
        if (countRefusal) ++claims_->refused[iface];
        return {nullptr, ClaimStatus::Busy};
    }
    auto release = [table = std::weak_ptr<ClaimTable>(claims_), key] {
        if (auto t = table.lock()) {
            std::lock_guard lock(t->mutex);
            t->held.erase(key);
        }
    };
    return {std::make_unique<BusClaim>(std::move(release)), ClaimStatus::Held};
}

bool Bus::ClaimElsewhere(Controller& controller) {
    std::lock_guard lock(mutex_);
    auto& slot = elsewhere_[controller.iface_];
    slot.reset();  // its claim of an earlier plug, if any
    slot = ClaimLocked(controller.iface_, false).claim;
    return slot != nullptr;
}

void Bus::EndClaimElsewhere(Controller& controller) {
    std::lock_guard lock(mutex_);
    elsewhere_.erase(controller.iface_);
}

bool Bus::Claimed(const Controller& controller) const {
    std::lock_guard lock(mutex_);
    const Interface* iface = controller.iface_;
    std::lock_guard claimLock(claims_->mutex);
    return iface->plugged && claims_->held.count({iface, iface->generation}) != 0;
}

int Bus::RefusedClaims(const Controller& controller) const {
    std::lock_guard claimLock(claims_->mutex);
    auto it = claims_->refused.find(controller.iface_);
    return it == claims_->refused.end() ? 0 : it->second;
}

std::unique_ptr<platform::hid::Watch> Bus::StartWatch(
    std::function<void(DeviceEvent, const std::string&)> onEvent) {
    std::lock_guard lock(hub_->mutex);
    const int id = hub_->nextWatcher++;
    hub_->watchers.emplace(id, std::move(onEvent));
    return std::make_unique<BusWatch>(hub_, id);
}

}  // namespace emu
