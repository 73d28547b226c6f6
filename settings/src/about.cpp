#include "about.hpp"
#include "i18n.hpp"

#include "files.hpp"

#include <adwaita.h>
#include <devconf.hpp>

#include <format>
#include <memory>

namespace settings::about {

namespace {
// The rest of the first line that starts with `prefix`.
std::optional<std::string_view> after(std::string_view text, std::string_view prefix) {
    for (auto line : lines(text))
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    return std::nullopt;
}
} // namespace

std::string name(const std::filesystem::path& device) {
    auto parsed = devconf::Device::load(device.string());
    if (!parsed) return _("Unknown device");
    return parsed->get_str("device", "description").value_or(_("Unknown device"));
}

std::string software(const std::filesystem::path& os_release) {
    auto text = files::read(os_release).value_or("");
    auto value = after(text, "PRETTY_NAME=");
    if (!value) return "Tamsel";
    auto first = value->find_first_not_of('"');
    auto pretty = first == std::string_view::npos
                      ? std::string_view()
                      : value->substr(first, value->find_last_not_of('"') - first + 1);
    return tamsel::fill(_("Tamsel on %s"), pretty);
}

std::optional<std::string> android(const std::filesystem::path& build_prop) {
    auto text = files::read(build_prop);
    if (!text) return std::nullopt;
    auto release = after(*text, "ro.system.build.version.release=");
    if (!release) return std::nullopt;
    return std::format("Android {}", *release);
}

std::string memory(const std::filesystem::path& meminfo) {
    auto text = files::read(meminfo).value_or("");
    std::uint64_t kib = 0;
    if (auto rest = after(text, "MemTotal:")) {
        auto words = files::words(*rest);
        if (!words.empty()) kib = files::unsigned_number(words.front()).value_or(0);
    }
    return std::format("{:.1f} GB", static_cast<double>(kib) / 1024.0 / 1024.0);
}

std::string kernel(const std::optional<std::string>& uname) {
    return uname ? std::string(trim(*uname)) : "?";
}

std::string storage(const std::optional<std::string>& df) {
    std::string text = df.value_or("");
    auto rows = lines(text);
    if (rows.size() < 2) return "?";
    std::vector<std::uint64_t> numbers;
    for (auto word : files::words(rows[1]))
        if (auto n = files::unsigned_number(word)) numbers.push_back(*n);
    if (numbers.size() < 2) return "?";
    return tamsel::fill(_("%s GB of %s GB used"),
                        std::format("{:.0f}", static_cast<double>(numbers[1]) / 1e6),
                        std::format("{:.0f}", static_cast<double>(numbers[0]) / 1e6));
}

std::string storage() {
    return storage(output("df", {"-k", "/"}));
}

namespace {

// The value label of a `value_row`.
GtkLabel* value_of(GtkWidget* w) {
    if (GTK_IS_LABEL(w) && gtk_widget_has_css_class(w, "dim-label")) return GTK_LABEL(w);
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
        if (GtkLabel* l = value_of(c)) return l;
    return nullptr;
}

} // namespace

GtkWidget* page(const Paths& paths) {
    GtkWidget* page = adw_preferences_page_new();
    GtkWidget* system = adw_preferences_group_new();
    auto add = [](GtkWidget* group, const char* title, const std::string& value) {
        GtkWidget* row = value_row(title, value);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
        return row;
    };
    add(system, _("Name"), name(paths.device_config));
    add(system, _("Software"), software(paths.os_release));
    // The two commands answer off the main loop; their rows fill in then.
    GtkWidget* kernel_row = add(system, _("Kernel"), "");
    if (auto apps = android(paths.build_prop)) add(system, _("Android apps"), *apps);
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(system));

    GtkWidget* hardware = adw_preferences_group_new();
    add(hardware, _("Memory"), memory(paths.meminfo));
    GtkWidget* storage_row = add(hardware, _("Storage"), "");
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(hardware));

    auto queue = std::make_shared<Queue>(page);
    queue->push(
        [] { return kernel(output("uname", {"-r"})); },
        [kernel_row](std::string text) { gtk_label_set_text(value_of(kernel_row), text.c_str()); });
    queue->push([] { return storage(); },
                [storage_row](std::string text) {
                    gtk_label_set_text(value_of(storage_row), text.c_str());
                });
    return page;
}

} // namespace settings::about
