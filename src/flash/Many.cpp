/*
 * Updates several controllers from one run by starting a separate process of this same program for
 * each and reading back the JSON lines it prints. One loop waits for child output, child ends and
 * device arrivals, then feeds complete lines into each child's record, closes the records of ended
 * children and, with --wait, looks for new nodes. Sets of node paths decide which controllers are
 * still to be taken, so that one just updated is not started again when it comes back. The
 * finished records go to the log, the live display, the closing table and the overall exit status.
 */
#include "flash/Many.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "flash/Devices.h"
#include "flash/Output.h"
#include "flash/Process.h"
#include "platform/timesource.h"

namespace flash {

// ---- the log --------------------------------------------------------------

std::string RecordLine(const Record& r) {
    // The formatted time takes 20 characters and a terminating null. It is the moment the record
    // is written, so in the log it marks the end of an update, not its start.
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    JsonObject o;
    o.Add("time", when).Add("path", r.path).Add("mode", r.mode).AddOptional("device_type", r.deviceType);
    o.AddOptional("version_before", r.versionBefore).AddOptional("section_version", r.sectionVersion);
    // The serial words are already JSON text, copied from the child's result line, so they go in
    // raw; quoting them again would turn the value into a string.
    o.AddRaw("serial_words", r.serialWords).Add("result", r.result).Add("exit_status", r.exitStatus);
    o.Add("message", r.message);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
    o.AddRaw("seconds", seconds);
    return o.Text() + "\n";
}

// A failed append is reported and returned, but End ignores the result: a log that can't be
// written doesn't change an update's outcome.
bool AppendLog(const std::string& file, const std::string& line, std::ostream& err) {
    std::string why;
    const bool ok = AppendOnce(file, line, why);
    if (!ok) err << "zentiq-flash: cannot append to " << file << ": " << why << "\n";
    return ok;
}

// ---- reading our own JSON lines --------------------------------------------

namespace {

// The end of the JSON value that starts at `i` (one past it), or npos.
std::size_t ValueEnd(const std::string& s, std::size_t i) {
    if (i >= s.size()) return std::string::npos;
    if (s[i] == '"') {
        for (std::size_t j = i + 1; j < s.size(); ++j) {
            if (s[j] == '\\') {
                // Skips the escaped character, so that \" inside a string doesn't end it.
                ++j;
            } else if (s[j] == '"') {
                return j + 1;
            }
        }
        return std::string::npos;
    }
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        for (std::size_t j = i; j < s.size(); ++j) {
            if (s[j] == '"') {
                j = ValueEnd(s, j);
                if (j == std::string::npos) return j;
                // ValueEnd returns one past the closing quote and the loop adds one more, so step
                // back or a bracket right after the string is missed. In {"a":"b"} the value
                // string starts at 5 and ends at 8; j goes to 7, then to 8, where the closing
                // brace brings depth to 0 and 9 is returned.
                --j;
            } else if (s[j] == '{' || s[j] == '[') {
                ++depth;
            } else if ((s[j] == '}' || s[j] == ']') && --depth == 0) {
                return j + 1;
            }
        }
        return std::string::npos;
    }
    // A number, true, false or null runs to the next separator or closing bracket, or to the end
    // of the line.
    std::size_t j = i;
    while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']') ++j;
    return j;
}

}  // namespace

// Finds the first "key": in the line and returns its value as written, quotes included. It expects
// no space around the colon. Text inside a JSON string can't match, because its quotes are
// escaped, but a key of a nested object can if it comes first.
std::optional<std::string> RawField(const std::string& line, const std::string& key) {
    const std::string needle = JsonString(key) + ":";
    const std::size_t at = line.find(needle);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + needle.size();
    const std::size_t end = ValueEnd(line, start);
    if (end == std::string::npos) return std::nullopt;
    return line.substr(start, end - start);
}

std::optional<std::string> StringField(const std::string& line, const std::string& key) {
    const std::optional<std::string> raw = RawField(line, key);
    // A null, a number or a nested value has no opening quote and so counts as absent.
    if (!raw || raw->size() < 2 || raw->front() != '"') return std::nullopt;
    std::string text;
    for (std::size_t i = 1; i + 1 < raw->size(); ++i) {
        char c = (*raw)[i];
        // The last character of raw is the closing quote, so an escape is decoded only when its
        // second character lies before that. Escaped quotes, backslashes and slashes stand for
        // themselves and need no case of their own.
        if (c == '\\' && i + 2 < raw->size()) {
            c = (*raw)[++i];
            if (c == 'n') c = '\n';
            else if (c == 'r') c = '\r';
            else if (c == 't') c = '\t';
            else if (c == 'u' && i + 4 < raw->size()) {  // control characters only
                c = static_cast<char>(std::stoi(raw->substr(i + 1, 4), nullptr, 16));
                i += 4;
            }
        }
        text += c;
    }
    return text;
}

// ---- the children ------------------------------------------------------------

namespace {

// JSON null, a missing key and text that is no number, such as a quoted string, all give nullopt,
// which lets callers choose their own default.
std::optional<std::int64_t> NumberField(const std::string& line, const std::string& key) {
    const std::optional<std::string> raw = RawField(line, key);
    if (!raw || raw->empty() || raw->front() == 'n') return std::nullopt;
    try {
        return std::stoll(*raw);
    } catch (...) {
        return std::nullopt;
    }
}

// One controller's update in a process of its own.
struct Child {
    int id = -1;  // among the Children
    // Output received after the last newline, kept until the rest of its line arrives.
    std::string buffer;
    Record record;
    // Stays -1 until the first progress event; LiveLine then shows dots in place of a bar.
    int percent = -1;
    bool finished = false;
    // Tells a child that reported its own outcome from one that died first, for which End makes up
    // a failure.
    bool gotResult = false;
    std::uint64_t startMs = 0;
};

// Holds the state of one --all or --wait run. Entries in children_ are never removed, so the live
// display and the table keep their order and the final status covers every process started.
class Many {
public:
    // The options and the environment are kept by reference and must outlive this object. A
    // backend must already be installed, as its pointer is dereferenced here.
    Many(const ManyOptions& o, Env& env)
        : o_(o), env_(env), system_(*platform::hid::CurrentBackend()), processes_(env.interrupt) {}
    int Run();

private:
    bool Start(const platform::hid::InterfaceInfo& info);
    void Discover();
    void Read(Child& child, const std::string& output);
    void OnLine(Child& child, const std::string& line);
    void End(Child& child, const std::string& endedBy);
    void Draw(bool force);
    std::string LiveLine(const Child& child) const;
    void Table();
    int Running() const;
    int Counted() const;  // finished controllers that count towards --count

    const ManyOptions& o_;
    Env& env_;
    platform::hid::Backend& system_;
    Children processes_;
    std::vector<std::unique_ptr<Child>> children_;
    std::set<std::string> done_;  // handled; taken again only after it went away
    // Nodes of controllers that left boot mode after their update and have
    // not been seen back in application mode yet.
    std::set<std::string> awaiting_;
    bool interrupted_ = false;
    // Lines written by the last drawing, which is how far the cursor must go up before the next.
    int drawn_ = 0;
    std::uint64_t lastDrawMs_ = 0;
};

int Many::Running() const {
    int n = 0;
    for (const auto& c : children_) n += c->finished ? 0 : 1;
    return n;
}

// A child that found no controller gives its place back. With --count 3, two successes and one
// such ending count as 2, so one more controller is taken; a failed update does count.
int Many::Counted() const {
    int n = 0;
    for (const auto& c : children_) n += c->finished && c->record.exitStatus != kExitNoController ? 1 : 0;
    return n;
}

bool Many::Start(const platform::hid::InterfaceInfo& info) {
    // The child gets --yes because the confirmation is not asked per controller, and --json
    // because OnLine reads its events.
    const std::vector<std::string> words = {env_.program, "update", o_.package, "--device", info.path, "--yes", "--json"};
    std::string why;
    const std::optional<int> id = processes_.Start(words, why);
    if (!id) {
        env_.err << "zentiq-flash: cannot start " << env_.program << ": " << why << "\n";
        return false;
    }
    auto child = std::make_unique<Child>();
    child->id = *id;
    child->record.path = info.path;
    // The mode at the start is kept for the whole update. End and Discover rely on it to know that
    // the controller will change nodes or modes afterwards.
    child->record.mode = InBootMode(info) ? "boot" : "application";
    child->startMs = platform::Time().NowMs();
    children_.push_back(std::move(child));
    // Marked only after a successful start, so with --wait a node whose process could not be
    // started is tried again on the next pass.
    done_.insert(info.path);
    return true;
}

void Many::Discover() {
    const std::vector<platform::hid::InterfaceInfo> now = SupportedControllers(system_);
    // A node that went away may be another controller when it comes back.
    std::erase_if(done_, [&](const std::string& path) {
        for (const auto& info : now) {
            if (info.path == path) return false;
        }
        // A node may vanish for a while during its own update. Forgetting it then would start a
        // second process on the same controller when it reappears.
        for (const auto& c : children_) {
            if (!c->finished && c->record.path == path) return false;
        }
        return true;
    });
    // A controller that has just left boot mode comes back running its new
    // firmware: the same controller, not a new one. Back at its own node...
    for (const auto& info : now) {
        if (!InBootMode(info) && awaiting_.erase(info.path)) done_.insert(info.path);
    }
    // Covers the time before End has put the node of a boot-mode update into awaiting_.
    bool bootRunning = false;
    for (const auto& c : children_) bootRunning |= !c->finished && c->record.mode == "boot";
    for (const auto& info : now) {
        if (done_.contains(info.path)) continue;
        // Running updates reserve their places: with --count 3, one counted and two running,
        // nothing more is started.
        if (o_.count && Counted() + Running() >= *o_.count) return;
        if (!InBootMode(info)) {
            // ... or at another. While a boot-mode update runs, its return
            // may come before its result: an application-mode arrival waits.
            if (bootRunning) continue;
            if (!awaiting_.empty()) {
                // Which controller came back can't be told from a new path, so arrivals are
                // matched by number: with two awaited, the next two new application-mode nodes
                // each use up one entry and a third is updated.
                awaiting_.erase(awaiting_.begin());
                done_.insert(info.path);
                continue;
            }
        }
        // On a desktop a new node is root's until the user is given access
        // a moment later (an attribute change that wakes this loop again).
        if (o_.wait) {
            const auto opened = system_.Open(info.path, platform::hid::Access::ReadWrite);
            // The node is left out of done_, so a later pass tries it again. When the open
            // succeeds, the handle is closed before the child starts, since the child opens the
            // node itself.
            if (opened.handle == platform::hid::kInvalidHandle) continue;
            system_.Close(opened.handle);
        }
        Start(info);
    }
}

void Many::OnLine(Child& child, const std::string& line) {
    const std::optional<std::string> event = StringField(line, "event");
    if (!event) return;
    Record& r = child.record;
    if (*event == "found") {
        r.deviceType = NumberField(line, "device_type");
        r.versionBefore = StringField(line, "version");
    } else if (*event == "confirmed") {
        r.sectionVersion = StringField(line, "section_version");
    } else if (*event == "progress") {
        // A progress line without a percent keeps the last known one.
        child.percent = static_cast<int>(NumberField(line, "percent").value_or(child.percent));
    } else if (*event == "result") {
        child.gotResult = true;
        // Fields missing from a result line fall back to failure, so a malformed result can't pass
        // as a success.
        r.result = StringField(line, "result").value_or("failed");
        r.exitStatus = static_cast<int>(NumberField(line, "exit_status").value_or(kExitFailed));
        r.message = StringField(line, "message").value_or("");
        if (const auto words = RawField(line, "serial_words")) r.serialWords = *words;
    }
    if (o_.json) {
        // The child's event, said of its controller.
        const std::string prefix = "{\"node\":" + JsonString(r.path) + ",";
        // The line's own opening brace is dropped and the node put in front: {"event":"found"}
        // becomes {"node":"...","event":"found"}.
        env_.out << prefix << line.substr(1) << "\n";
        env_.out.flush();
    }
}

// Output arrives in arbitrary pieces, so one call may complete several lines or none. Text never
// ended by a newline is not parsed.
void Many::Read(Child& child, const std::string& output) {
    child.buffer += output;
    for (std::size_t nl; (nl = child.buffer.find('\n')) != std::string::npos;) {
        OnLine(child, child.buffer.substr(0, nl));
        child.buffer.erase(0, nl + 1);
    }
}

void Many::End(Child& child, const std::string& endedBy) {
    child.finished = true;
    Record& r = child.record;
    r.seconds = static_cast<double>(platform::Time().NowMs() - child.startMs) / 1000.0;
    // Without a result line the process's end is all that is known, so the record is filled in
    // here before it is logged or shown.
    if (!child.gotResult) {
        r.result = "failed";
        r.exitStatus = kExitFailed;
        r.message = endedBy.empty() ? "the update's process ended without a result"
                                    : "the update's process ended by " + endedBy;
    }
    // If the controller is already back in application mode at the same path, there is nothing to
    // await. An entry added anyway would swallow the next new controller's arrival.
    if (r.exitStatus == kExitSuccess && r.mode == "boot") {
        bool back = false;
        for (const auto& info : SupportedControllers(system_)) back |= info.path == r.path && !InBootMode(info);
        if (!back) awaiting_.insert(r.path);
    }
    if (o_.log) AppendLog(*o_.log, RecordLine(r), env_.err);
    if (!o_.json && !env_.terminal.OutputIsTerminal()) {
        env_.out << LiveLine(child) << "\n";
        env_.out.flush();
    }
    if (o_.json) {
        JsonObject o;
        o.Add("node", r.path).Add("event", "finished").Add("result", r.result).Add("exit_status", r.exitStatus);
        env_.out << o.Text() << "\n";
        env_.out.flush();
    }
}

std::string Many::LiveLine(const Child& c) const {
    const Record& r = c.record;
    std::string line = r.path + "  " + r.mode;
    if (r.deviceType) line += " " + Hex4(static_cast<unsigned>(*r.deviceType));
    if (r.versionBefore) line += "  " + *r.versionBefore;
    if (r.sectionVersion) line += " -> " + *r.sectionVersion;
    if (c.finished) return line + "  " + r.result + ": " + r.message;
    if (c.percent >= 0) return line + "  " + ProgressBar(c.percent, 0, std::nullopt);
    return line + "  ...";
}

// Redraws the block of live lines in place, at most every 100 ms unless forced; Run forces the
// first and the last drawing so that the final state is shown.
void Many::Draw(bool force) {
    if (o_.json) return;
    if (!env_.terminal.OutputIsTerminal()) return;  // a line per controller as it ends (End)
    const std::uint64_t now = platform::Time().NowMs();
    if (!force && now - lastDrawMs_ < 100) return;
    lastDrawMs_ = now;
    // Moves up over the previous block, then clears and rewrites each line. With two lines drawn
    // and three children now, the cursor goes up two and the third line extends the block.
    if (drawn_ > 0) env_.out << "\x1b[" << drawn_ << "A";
    for (const auto& c : children_) env_.out << "\r\x1b[K" << LiveLine(*c) << "\n";
    drawn_ = static_cast<int>(children_.size());
    env_.out.flush();
}

void Many::Table() {
    if (o_.json) {
        int ok = 0;
        for (const auto& c : children_) ok += c->record.exitStatus == kExitSuccess ? 1 : 0;
        env_.out << JsonObject().Add("event", "done").Add("controllers", static_cast<int>(children_.size()))
                        .Add("succeeded", ok).Text()
                 << "\n";
        return;
    }
    char line[512];
    std::snprintf(line, sizeof line, "%-20s %-22s %-12s %-12s %6s\n", "CONTROLLER", "BEFORE", "AFTER", "RESULT", "TIME");
    env_.out << line;
    for (const auto& c : children_) {
        const Record& r = c->record;
        const std::string before = r.versionBefore.value_or("-");
        // A success shows the package's version. A failure after the confirmation shows
        // "(incomplete)", as the old version can no longer be assumed; other endings repeat the
        // version from before.
        const std::string after = r.exitStatus == kExitSuccess ? r.sectionVersion.value_or("-")
                                  : r.exitStatus == kExitFailed && r.sectionVersion ? "(incomplete)"
                                                                                    : before;
        char seconds[16];
        std::snprintf(seconds, sizeof seconds, "%.1fs", r.seconds);
        std::snprintf(line, sizeof line, "%-20s %-22s %-12s %-12s %6s\n", r.path.c_str(), before.c_str(),
                      after.c_str(), r.result.c_str(), seconds);
        env_.out << line;
    }
    env_.out.flush();
}

int Many::Run() {
    if (env_.program.empty()) {
        env_.err << "zentiq-flash: --all and --wait need the program's own path\n";
        return kExitUsage;
    }
    // The watch only wakes the loop; the loop looks for itself.
    std::unique_ptr<platform::hid::Watch> watch;
    // The watch starts before the first Discover, so a controller plugged in between the two still
    // wakes the loop.
    if (o_.wait) {
        watch = system_.StartWatch([this](platform::hid::DeviceEvent, const std::string&) { processes_.Wake(); });
    }
    Discover();
    if (!o_.wait && children_.empty()) {
        env_.out << (o_.json ? "{\"event\":\"done\",\"controllers\":0,\"succeeded\":0}\n"
                             : "no supported controller attached\n");
        return kExitNoController;
    }
    if (o_.wait && !o_.json) {
        env_.out << "waiting for controllers" << (o_.count ? " (" + std::to_string(*o_.count) + ")" : "")
                 << "; Ctrl-C ends\n";
    }
    Draw(true);
    for (;;) {
        // Whether new controllers are still taken. The loop ends only when this is false and no
        // child is running, so an interrupt or a reached count still lets started updates finish
        // and be recorded.
        const bool more = o_.wait && !interrupted_ && (!o_.count || Counted() < *o_.count);
        if (!more && Running() == 0) break;
        // A watch that misses an event costs at most this much. Once the
        // interrupt was seen, only the children's ends are waited for.
        const int timeout = more ? 1000 : -1;
        const std::vector<Children::Event> events =
            processes_.Wait(interrupted_ ? (Running() ? -1 : 0) : timeout, !interrupted_);
        // A request stays set, so interrupted_ makes this block run once. Stopped children are not
        // dropped: their ends still come through the loop and get a record.
        if (!interrupted_ && env_.interrupt.Requested()) {
            interrupted_ = true;
            for (const auto& c : children_) {
                if (!c->finished) processes_.Stop(c->id);
            }
        }
        for (const Children::Event& event : events) {
            for (const auto& c : children_) {
                if (c->id != event.id || c->finished) continue;
                // Output is read before the end is handled, because the result line may come in
                // the same event; the other way round, End would record a failure.
                if (!event.output.empty()) Read(*c, event.output);
                if (event.ended) End(*c, event.endedBy);
            }
        }
        // Runs after the ends were handled, so freed places and newly awaited nodes are already
        // known.
        if (o_.wait && !interrupted_) Discover();
        Draw(false);
    }
    watch.reset();
    Draw(true);
    Table();

    // Reached with --wait when the run was interrupted before any controller was taken.
    if (children_.empty()) return kExitNoController;
    // One unsuccessful child makes the whole run fail, even one that Counted leaves out: three
    // successes and one child that found no controller return kExitFailed.
    for (const auto& c : children_) {
        if (c->record.exitStatus != kExitSuccess) return kExitFailed;
    }
    return kExitSuccess;
}

}  // namespace

int RunMany(const ManyOptions& options, Env& env) {
    Many many(options, env);
    return many.Run();
}

}  // namespace flash
