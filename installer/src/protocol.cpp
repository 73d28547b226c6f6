#include "protocol.hpp"
#include "i18n.hpp"
#include "text.hpp"

#include <algorithm>
#include <cmath>

namespace installer::protocol {

namespace {

// The bar fraction for a percentage text; 0 when it is no number.
double fraction(std::string_view p) {
    auto v = tamsel::parse_number<double>(p, {.plus = true});
    // "nan" and "inf" parse too; the bar only shows 0 to 100 percent.
    if (!v || std::isnan(*v)) return 0;
    return std::clamp(*v / 100, 0.0, 1.0);
}

} // namespace

Line parse(std::string_view line) {
    constexpr std::string_view progress = "progress ", error = "error ";
    if (line.starts_with(progress)) {
        std::string_view rest = line.substr(progress.size());
        auto space = rest.find(' ');
        if (space == std::string_view::npos) return Progress{fraction(rest), {}};
        return Progress{fraction(rest.substr(0, space)), std::string(rest.substr(space + 1))};
    }
    if (line.starts_with(error)) return Failure{std::string(line.substr(error.size()))};
    if (line == "done") return Done{};
    return Ignored{};
}

void apply(Outcome& outcome, const Line& line) {
    if (auto* f = std::get_if<Failure>(&line))
        outcome.last_error = f->message;
    else if (std::holds_alternative<Done>(line))
        outcome.done = true;
}

std::string failure_text(const Outcome& outcome) {
    if (outcome.last_error && !outcome.last_error->empty()) return *outcome.last_error;
    return _("The installer stopped.");
}

} // namespace installer::protocol
