// Mobile data, through nmcli.
#pragma once

#include <gtk/gtk.h>

namespace settings::mobile {

// Whether a cellular device exists.
bool available();

GtkWidget* page();

} // namespace settings::mobile
