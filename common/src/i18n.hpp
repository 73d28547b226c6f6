// The apps' translations: _() marks a text shown to the user and looks it up
// in the suite's catalogs, N_() marks one that is looked up later (static
// tables are made before the catalogs are bound). The daemons' log lines are
// not translated.
#pragma once

#include "config.h"

#include <glib.h>
#include <glib/gi18n.h>

#include <locale.h>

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

// A translated text with its "%s" replaced by `value`: the translation may
// move the value, so a sentence is never pieced together from fragments. A
// translation without exactly one "%s" (msgfmt --check rejects it) gets the
// value after it.
inline std::string fill(const char* translated, std::string_view value) {
    std::string_view text(translated);
    size_t at = text.find("%s");
    if (at == std::string_view::npos || text.find("%s", at + 2) != std::string_view::npos)
        return std::string(text) + std::string(value);
    std::string out;
    out.reserve(text.size() + value.size());
    out.append(text.substr(0, at)).append(value).append(text.substr(at + 2));
    return out;
}

} // namespace tamsel
