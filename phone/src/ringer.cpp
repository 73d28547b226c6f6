#include "ringer.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace phone {

namespace {

using namespace std::chrono_literals;

constexpr auto POLL = 100ms;
constexpr auto VOICE_GRACE = 2s;

void reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

enum class Wait { running, exited, failed };

Wait poll(pid_t pid) {
    pid_t r;
    do r = waitpid(pid, nullptr, WNOHANG);
    while (r < 0 && errno == EINTR);
    return r == pid ? Wait::exited : r == 0 ? Wait::running : Wait::failed;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    reap(pid);
}

void ring(std::shared_ptr<std::atomic<bool>> stop, std::string ringtone) {
    while (!*stop) {
        auto player = start_process({"pw-play", ringtone});
        if (!player) return;
        if (*stop) return kill_and_reap(*player);
        // The first look comes one interval after the start, so a player that
        // fails at once is retried ten times a second, not in a tight loop.
        for (;;) {
            std::this_thread::sleep_for(POLL);
            if (*stop) return kill_and_reap(*player);
            if (poll(*player) == Wait::exited) break;
        }
    }
}

} // namespace

std::optional<pid_t> start_process(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int err = argv[0].find('/') == std::string::npos
                  ? posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ)
                  : posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (err != 0) return std::nullopt;
    return pid;
}

void run(const std::vector<std::string>& argv) {
    if (auto pid = start_process(argv)) reap(*pid);
}

Ringer Ringer::start(std::string ringtone) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread(ring, stop, std::move(ringtone)).detach();
    } catch (const std::system_error&) {
        // No thread, no ringtone: the call is still shown and can be answered.
    }
    return Ringer(std::move(stop));
}

Ringer& Ringer::operator=(Ringer&& o) noexcept {
    if (this != &o) {
        if (stop_) *stop_ = true;
        stop_ = std::move(o.stop_);
    }
    return *this;
}

Ringer::~Ringer() {
    if (stop_) *stop_ = true;
}

std::optional<VoicePath> VoicePath::start(const std::string& program) {
    struct stat st;
    if (::stat(program.c_str(), &st) != 0) return std::nullopt;
    auto pid = start_process({program});
    if (!pid) return std::nullopt;
    return VoicePath(*pid);
}

VoicePath& VoicePath::operator=(VoicePath&& o) noexcept {
    if (this != &o) {
        stop();
        pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
}

VoicePath::~VoicePath() {
    stop();
}

void VoicePath::stop() {
    if (pid_ <= 0) return;
    pid_t pid = std::exchange(pid_, -1);
    run({"kill", "-TERM", std::to_string(pid)});
    auto deadline = std::chrono::steady_clock::now() + VOICE_GRACE;
    // A failed wait means there is no such child left to wait for.
    while (poll(pid) == Wait::running) {
        if (std::chrono::steady_clock::now() >= deadline) return kill_and_reap(pid);
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace phone
