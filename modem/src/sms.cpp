#include "sms.hpp"

namespace modem {

namespace {

Variant path_tuple(const std::string& path) {
    return one_tuple(path_variant(path).get());
}

} // namespace

messages::DateTime local_time(const std::string& iso8601) {
    messages::DateTime parsed(g_date_time_new_from_iso8601(iso8601.c_str(), nullptr));
    messages::DateTime local(parsed ? g_date_time_to_local(parsed.get()) : nullptr);
    if (!local) local.reset(g_date_time_new_now_local());
    return local;
}

Task<Result<Intake>> take_messages() {
    auto modem_found = co_await modem();
    std::string modem_path = CO_TRY(modem_found);
    auto list = co_await call(modem_path, MESSAGING, "List");

    Intake pass;
    for (const std::string& sms : paths(CO_TRY(list))) {
        auto p = co_await props(sms, SMS);
        if (!p) continue;
        // Only complete messages from the network; the rest stays untouched.
        if (int_(*p, "State") != 3 || int_(*p, "PduType") != 1) continue;
        auto when = local_time(string(*p, "Timestamp"));
        // Announced as stored.
        messages::Message m{messages::stamp(when.get()),
                            messages::stored_number(string(*p, "Number")), string(*p, "Text"),
                            true};
        // The modem keeps what the store could not take; a later pass retries.
        if (!messages::add(when.get(), true, m.number, m.text)) {
            ++pass.kept;
            continue;
        }
        (void)co_await call(modem_path, MESSAGING, "Delete", path_tuple(sms));
        pass.taken.push_back(std::move(m));
    }
    co_return pass;
}

void watch_sms(std::function<void()> callback) {
    subscribe(MESSAGING, "Added",
              [callback = std::move(callback)](std::string_view, std::string_view, GVariant*) {
                  callback();
              });
}

bool reaches_enabled(GVariant* parameters) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(iiu)"))) return false;
    constexpr gint32 ENABLED = 6;
    gint32 old_state = 0;
    gint32 new_state = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(iiu)", &old_state, &new_state, &reason);
    return old_state < ENABLED && new_state >= ENABLED;
}

void watch_enabled(std::function<void()> callback) {
    subscribe(
        MODEM_INTERFACE, "StateChanged",
        [callback = std::move(callback)](std::string_view, std::string_view, GVariant* parameters) {
            if (reaches_enabled(parameters)) callback();
        });
}

Task<Result<void>> send_sms(std::string number, std::string text) {
    auto modem_found = co_await modem();
    std::string modem_path = CO_TRY(modem_found);

    GVariantBuilder fields;
    g_variant_builder_init(&fields, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&fields, "{sv}", "number", g_variant_new_string(number.c_str()));
    g_variant_builder_add(&fields, "{sv}", "text", g_variant_new_string(text.c_str()));
    auto created = co_await call(modem_path, MESSAGING, "Create",
                                 Variant::adopt(g_variant_new("(a{sv})", &fields)));
    Variant head = first(CO_TRY(created));
    std::optional<std::string> sms = head ? string_like(head.get()) : std::nullopt;
    if (!sms) co_return std::unexpected(std::string(NO_MESSAGE));

    auto sent = co_await call(*sms, SMS, "Send");
    (void)co_await call(modem_path, MESSAGING, "Delete", path_tuple(*sms));
    if (!sent) co_return std::unexpected(sent.error());

    messages::DateTime now(g_date_time_new_now_local());
    // The message went out; a store that cannot take it does not undo that.
    (void)messages::add(now.get(), false, number, text);
    co_return Result<void>();
}

} // namespace modem
