// The ringtone loop and the voice-call audio program: owners whose
// destruction stops what they started.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace phone {

inline constexpr const char* RINGTONE = "/system/product/media/audio/ringtones/Ring_Synth_04.ogg";
inline constexpr const char* VOICECALL = "/usr/lib/tamsel/voicecall";

// Starts a program with our own standard streams and environment; a name
// without a slash is looked up in PATH.
std::optional<pid_t> start_process(const std::vector<std::string>& argv);

// Runs a program to its end; whether it could start and how it ended is ignored.
void run(const std::vector<std::string>& argv);

// Plays `ringtone` with "pw-play" over and over until destroyed.
class Ringer {
  public:
    static Ringer start(std::string ringtone = RINGTONE);
    Ringer(Ringer&&) noexcept = default;
    Ringer& operator=(Ringer&& o) noexcept;
    Ringer(const Ringer&) = delete;
    Ringer& operator=(const Ringer&) = delete;
    // Returns at once; the ringing thread kills the player within one poll.
    ~Ringer();

  private:
    explicit Ringer(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
    std::shared_ptr<std::atomic<bool>> stop_;
};

// Keeps the voice-call program running until destroyed.
class VoicePath {
  public:
    // Nothing when the program is missing or cannot be started.
    static std::optional<VoicePath> start(const std::string& program = VOICECALL);
    VoicePath(VoicePath&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    VoicePath& operator=(VoicePath&& o) noexcept;
    VoicePath(const VoicePath&) = delete;
    VoicePath& operator=(const VoicePath&) = delete;
    // Asks the program to end with "kill -TERM" and reaps it; one that is
    // still running after two seconds is killed outright.
    ~VoicePath();

    pid_t pid() const { return pid_; }

  private:
    explicit VoicePath(pid_t pid) : pid_(pid) {}
    void stop();
    pid_t pid_ = -1;
};

} // namespace phone
