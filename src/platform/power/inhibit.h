// Keeping the machine awake while firmware is written: a controller whose
// write stops half-way because the laptop went to sleep is left without a
// working firmware. The update takes the lock when the user has confirmed
// the package and lets go of it when its worker ends, whatever the ending.
//
// Programs install the inhibitor of their platform; without one (tests, the
// demo, headless builds) the calls do nothing.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace platform::power {

class Inhibitor {
public:
    virtual ~Inhibitor() = default;
    // Takes the lock, with `why` for the desktop to show. Returns whether it
    // is held; a failure is a debug line, never a reason to stop the update.
    // Taking it while held keeps the one lock.
    virtual bool Acquire(const std::u16string& why) = 0;
    // Lets go of the lock; nothing when none is held.
    virtual void Release() = 0;
    virtual bool Held() const = 0;
};

// Several inhibitors taken and let go as one (the system's lock and the
// desktop's). Each is asked whatever the others answered, and each says in
// its own debug lines what it could not get.
class InhibitorGroup : public Inhibitor {
public:
    InhibitorGroup(std::initializer_list<Inhibitor*> members);
    // Whether any of them is held.
    bool Acquire(const std::u16string& why) override;
    // Lets go of each, the last first.
    void Release() override;
    bool Held() const override;

private:
    std::vector<Inhibitor*> members_;
};

// Installs an inhibitor for its lifetime (one at a time).
class ScopedInhibitor {
public:
    explicit ScopedInhibitor(Inhibitor& inhibitor);
    ~ScopedInhibitor();
    ScopedInhibitor(const ScopedInhibitor&) = delete;
    ScopedInhibitor& operator=(const ScopedInhibitor&) = delete;

private:
    Inhibitor* previous_;
};

// The reason the update gives. No text of the program's string table says
// that firmware is being written, so it is English in every language.
inline constexpr char16_t kFirmwareWriteReason[] = u"Writing new firmware into the game controller";

// What the update calls: from the user's confirmation ...
void KeepAwake(const std::u16string& why = kFirmwareWriteReason);
// ... to the end of the update's worker.
void AllowSleep();

// Whether an update is between KeepAwake and AllowSleep with an inhibitor
// installed, whatever the inhibitor managed to take: while it is, the window
// asks the session not to end. Any thread; takes no lock, so the window
// thread may ask while a worker waits for it inside KeepAwake.
bool KeptAwake();

}  // namespace platform::power
