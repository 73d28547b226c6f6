// Sound page: default output and input volumes through "wpctl".
#pragma once

#include "i18n.hpp"
#include <gtk/gtk.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace settings {
class Queue;
}

namespace settings::sound {

struct Target {
    const char* title;
    const char* target;
    const char* icon;
    const char* muted_icon; // shown while muted
};

inline constexpr std::array<Target, 2> targets{{
    {N_("Speaker"), "@DEFAULT_AUDIO_SINK@", "audio-volume-high-symbolic",
     "audio-volume-muted-symbolic"},
    {N_("Microphone"), "@DEFAULT_AUDIO_SOURCE@", "audio-input-microphone-symbolic",
     "microphone-disabled-symbolic"},
}};

struct Volume {
    double volume; // 1.0 is 100 %
    bool muted;
};

// Reads the output of "wpctl get-volume", e.g. "Volume: 0.40 [MUTED]".
std::optional<Volume> parse(std::string_view output);

// The slider position for a volume, and the "set-volume" text for a position.
double position(double volume);
std::string percent(double position);

// The volume row of one target; its changes go to wpctl through `queue`, in
// the order they were made.
GtkWidget* slider(const Target& target, Volume volume, const std::shared_ptr<Queue>& queue);
GtkWidget* page();

} // namespace settings::sound
