/*
 * Runs child programs and gathers their output on one thread with poll. Start gives each child a
 * pipe as its standard output and files it under an id; Wait polls those pipes beside the
 * interrupt's descriptor and a pipe of its own, which Wake writes to. Wait drops a child from the
 * map once it has been reaped, so Stop finds only processes not yet waited for. The map has no
 * lock, so calls other than Wake must not overlap.
 */
#include "flash/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace flash {

struct Children::Impl {
    struct Child {
        pid_t pid = -1;
        int fd = -1;  // its standard output
    };
    Interrupt& interrupt;
    int wake[2] = {-1, -1};
    std::map<int, Child> running;
    int next = 0;
};

Children::Children(Interrupt& interrupt) : impl_(new Impl{interrupt, {-1, -1}, {}, 0}) {
    // Neither end blocks: Wake must not stall on a full pipe, and the draining loop in Wait ends
    // when a read finds nothing. If the pipe cannot be made, both ends stay -1, which poll skips.
    if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

Children::~Children() {
    for (const int fd : impl_->wake) {
        if (fd >= 0) ::close(fd);
    }
    // No signal is sent here, so destruction lasts until every remaining child has exited, by
    // itself or through an earlier Stop.
    for (auto& [id, child] : impl_->running) {
        ::close(child.fd);
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::optional<int> Children::Start(const std::vector<std::string>& words, std::string& why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, copy.front().c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawn returns its error number, so the reason is taken from that and not from errno.
    if (failed != 0) {
        ::close(fds[0]);
        why = std::strerror(failed);
        return std::nullopt;
    }
    const int id = impl_->next++;
    impl_->running[id] = {pid, fds[0]};
    return id;
}

void Children::Wake() {
    const char byte = 1;
    // A full pipe already wakes the wait: the byte may be dropped.
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake[1], &byte, 1);
}

std::vector<Children::Event> Children::Wait(int timeoutMs, bool watchInterrupt) {
    // poll ignores a negative descriptor, which is how an unwatched interrupt is left out. These
    // two fixed entries come first, so the child of ids[i] is at fds[i + 2].
    std::vector<pollfd> fds = {{watchInterrupt ? impl_->interrupt.WakeFd() : -1, POLLIN, 0},
                               {impl_->wake[0], POLLIN, 0}};
    std::vector<int> ids;
    for (const auto& [id, child] : impl_->running) {
        fds.push_back({child.fd, POLLIN, 0});
        ids.push_back(id);
    }
    std::vector<Event> events;
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) return events;
    if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(impl_->wake[0], drain, sizeof drain) > 0) {
        }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Impl::Child& child = impl_->running[ids[i]];
        char buf[4096];
        // One read of at most 4096 bytes per child and call; what is left makes the next poll
        // return at once. After a hang-up, buffered bytes are still read first, so the end is
        // reported only after the last output.
        const ssize_t n = ::read(child.fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        Event event;
        event.id = ids[i];
        if (n > 0) {
            event.output.assign(buf, static_cast<std::size_t>(n));
        } else {
            ::close(child.fd);
            int status = 0;
            while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
            }
            event.ended = true;
            if (WIFSIGNALED(status)) event.endedBy = "signal " + std::to_string(WTERMSIG(status));
            impl_->running.erase(ids[i]);
        }
        events.push_back(std::move(event));
    }
    return events;
}

void Children::Stop(int id) {
    // The terminal's Ctrl-C reached every child already; SIGTERM makes sure,
    // and is the same confirmed close for them.
    const auto it = impl_->running.find(id);
    if (it != impl_->running.end()) ::kill(it->second.pid, SIGTERM);
}

bool AppendOnce(const std::string& file, const std::string& data, std::string& why) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        ok = n == static_cast<ssize_t>(data.size());
        // close stands first in the expression so that it runs even after a failed write.
        ok = ::close(fd) == 0 && ok;
    }
    if (!ok) why = std::strerror(errno);
    return ok;
}

}  // namespace flash
