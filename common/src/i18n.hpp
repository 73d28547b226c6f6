// The apps' translations: _() marks a text shown to the user and looks it up
// in the suite's catalogs, N_() marks one that is looked up later (static
// tables are made before the catalogs are bound). The daemons' log lines are
// not translated.
#pragma once

#include "config.h"

#include <glib.h>
#include <glib/gi18n.h>

#include <locale.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tamsel {

// The user's locale and the suite's catalogs, first thing in an app's main.
// TAMSEL_LOCALEDIR points at the catalogs of a build tree, for running the
// apps from there (meson devenv, the translation test).
inline void bind_text_domain() {
    setlocale(LC_ALL, "");
    const char* dir = g_getenv("TAMSEL_LOCALEDIR");
    bindtextdomain(GETTEXT_PACKAGE, dir && *dir ? dir : LOCALEDIR);
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
    textdomain(GETTEXT_PACKAGE);
}

// A translated text with its directives filled in: "%s" takes the next of
// `values`, "%N$s" the Nth (a translation may reorder them), "%%" is a "%".
// A sentence around a value is one message this way, never pieced together
// from fragments; a directive without a value is left out.
inline std::string fill_values(std::string_view text,
                               std::initializer_list<std::string_view> values) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        if (text[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t at = next;
        size_t j = i + 1, number = 0;
        for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j)
            number = std::min<size_t>(number * 10 + (text[j] - '0'), 1000);
        bool numbered = j > i + 1 && j + 1 < text.size() && text[j] == '$' && text[j + 1] == 's';
        if (numbered) {
            at = number - 1; // "%0$s" wraps to a position past every value
            i = j + 1;
        } else if (text[i + 1] == 's') {
            ++next;
            ++i;
        } else {
            out += '%';
            continue;
        }
        if (at < values.size()) out += *(values.begin() + at);
    }
    return out;
}

template <typename... Values>
std::string fill(const char* translated, const Values&... values) {
    return fill_values(translated, {std::string_view(values)...});
}

} // namespace tamsel
