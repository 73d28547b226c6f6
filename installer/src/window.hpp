// The installer window: choose a disk, confirm, follow the install, restart.
#pragma once

#include "disks.hpp"
#include "gobj.hpp"

#include <adwaita.h>

#include <string>
#include <vector>

namespace installer {

// The widgets an install run updates. Holding them keeps them alive when the
// window is closed while the script still runs.
struct Pages {
    tamsel::Ref<GtkStack> stack;
    tamsel::Ref<GtkProgressBar> bar;
    tamsel::Ref<GtkLabel> status;
    tamsel::Ref<AdwStatusPage> fail;
    tamsel::Ref<GApplication> app; // kept running until the script ends
};

// The widgets of one window, borrowed from it (valid while it exists).
struct Window {
    AdwApplicationWindow* window = nullptr;
    GtkStack* stack = nullptr;
    AdwPreferencesGroup* intro = nullptr;
    AdwPreferencesGroup* disk_list = nullptr;
    std::vector<AdwActionRow*> rows;
    std::vector<GtkCheckButton*> checks;
    GtkButton* install = nullptr;
    GtkProgressBar* bar = nullptr;
    GtkLabel* status = nullptr;
    AdwStatusPage* fail = nullptr;
    GtkButton* choose_another = nullptr; // fail page: back to the disk list
    GtkButton* quit = nullptr;           // fail page: closes the window
    GtkButton* restart = nullptr;
};

// Builds and presents a new window with the disks found through `src`.
Window build(AdwApplication* app, const Sources& src = {});

// Starts installing on `path`: shows the installing page, runs the install
// script and follows its output until it ends on the done or fail page.
void run(const std::string& path, const Pages& pages);

// Asks the service manager to reboot; a failure to start is ignored.
void restart();

// Ctrl+Q quits, Ctrl+W closes the window.
void add_shortcuts(AdwApplication* app);

} // namespace installer
