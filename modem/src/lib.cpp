#include "modem.hpp"

#include <utility>

namespace modem {

using tamsel::Ref;

namespace {

constexpr int TIMEOUT_MS = 60000;

} // namespace

Variant first(const Variant& reply) {
    if (!reply || !g_variant_is_container(reply.get()) || g_variant_n_children(reply.get()) == 0)
        return {};
    return Variant::adopt(g_variant_get_child_value(reply.get(), 0));
}

Variant one_tuple(GVariant* child) {
    return Variant::adopt(g_variant_new_tuple(&child, 1));
}

GDBusConnection* bus() {
    // Filled once per thread; a failed connection is remembered as absent.
    thread_local std::optional<Ref<GDBusConnection>> slot;
    if (!slot)
        slot = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    return slot->get();
}

Task<Result<Variant>> call(std::string path, std::string interface, std::string method,
                           Variant parameters) {
    GDBusConnection* connection = bus();
    if (!connection) co_return std::unexpected(std::string(NO_BUS));
    co_return co_await tamsel::DBusCall(connection, SERVICE, path, interface, method,
                                        parameters.get(), nullptr, TIMEOUT_MS);
}

std::optional<std::string> string_like(GVariant* value) {
    if (!value) return std::nullopt;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_SIGNATURE))
        return std::string(g_variant_get_string(value, nullptr));
    return std::nullopt;
}

Task<Result<std::string>> modem() {
    auto reply =
        co_await call(ROOT_PATH, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
    Variant objects = first(CO_TRY(reply));
    if (objects && g_variant_is_of_type(objects.get(), G_VARIANT_TYPE_ARRAY)) {
        gsize n = g_variant_n_children(objects.get());
        for (gsize i = 0; i < n; ++i) {
            auto entry = Variant::adopt(g_variant_get_child_value(objects.get(), i));
            if (!g_variant_is_of_type(entry.get(), G_VARIANT_TYPE_DICT_ENTRY)) continue;
            auto key = Variant::adopt(g_variant_get_child_value(entry.get(), 0));
            if (auto path = string_like(key.get())) co_return *path;
        }
    }
    co_return std::unexpected(std::string(NO_MODEM));
}

Task<Result<Props>> props(std::string path, std::string interface) {
    auto reply = co_await call(path, "org.freedesktop.DBus.Properties", "GetAll",
                               one_tuple(g_variant_new_string(interface.c_str())));
    Variant dict = first(CO_TRY(reply));
    if (!dict || !g_variant_is_of_type(dict.get(), G_VARIANT_TYPE_VARDICT))
        co_return std::unexpected(std::string(BAD_PROPERTIES));
    Props out;
    GVariantIter iter;
    g_variant_iter_init(&iter, dict.get());
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value))
        out.insert_or_assign(name, Variant::adopt(value));
    co_return out;
}

std::int64_t int_(const Props& props, std::string_view name) {
    auto it = props.find(std::string(name));
    if (it == props.end() || !it->second) return 0;
    GVariant* v = it->second.get();
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
    return 0;
}

std::string string(const Props& props, std::string_view name) {
    auto it = props.find(std::string(name));
    if (it == props.end()) return {};
    return string_like(it->second.get()).value_or("");
}

std::vector<std::string> paths(const Variant& reply) {
    std::vector<std::string> out;
    Variant array = first(reply);
    if (!array || !g_variant_is_of_type(array.get(), G_VARIANT_TYPE_ARRAY)) return out;
    gsize n = g_variant_n_children(array.get());
    for (gsize i = 0; i < n; ++i) {
        auto element = Variant::adopt(g_variant_get_child_value(array.get(), i));
        if (auto text = string_like(element.get())) out.push_back(std::move(*text));
    }
    return out;
}

Variant path_variant(std::string_view text) {
    std::string owned(text);
    const char* path = g_variant_is_object_path(owned.c_str()) ? owned.c_str() : "/";
    return Variant::adopt(g_variant_new_object_path(path));
}

std::string state_word(std::int64_t state) {
    switch (state) {
    case 1:
        return "dialing";
    case 2:
        return "alerting";
    case 3:
        return "incoming";
    case 4:
        return "active";
    case 5:
        return "held";
    case 6:
        return "waiting";
    default:
        return "unknown";
    }
}

Task<Result<std::vector<Call>>> calls() {
    auto modem_found = co_await modem();
    std::string modem_path = CO_TRY(modem_found);
    auto listed = co_await call(modem_path, VOICE, "ListCalls");
    std::vector<Call> out;
    for (auto& path : paths(CO_TRY(listed))) {
        auto p = co_await props(path, CALL);
        if (!p) continue;
        auto state = int_(*p, "State");
        if (state == 7) {
            // A finished call lingers until someone deletes it.
            auto deleted =
                co_await call(modem_path, VOICE, "DeleteCall", one_tuple(path_variant(path).get()));
            (void)deleted;
            continue;
        }
        out.push_back(Call{.path = path,
                           .state = state_word(state),
                           .number = string(*p, "Number"),
                           .incoming = int_(*p, "Direction") == 1});
    }
    co_return out;
}

Task<Result<void>> dial(std::string number) {
    auto modem_found = co_await modem();
    std::string modem_path = CO_TRY(modem_found);
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&dict, "{sv}", "number", g_variant_new_string(number.c_str()));
    auto created =
        co_await call(modem_path, VOICE, "CreateCall", one_tuple(g_variant_builder_end(&dict)));
    Variant head = first(CO_TRY(created));
    auto path = string_like(head.get());
    if (!path) co_return std::unexpected(std::string(NO_CALL));
    auto started = co_await call(*path, CALL, "Start");
    CO_TRY(started);
    co_return Result<void>{};
}

namespace {
Task<Result<void>> call_method(std::string path, const char* method, Variant parameters = {}) {
    auto reply = co_await call(std::move(path), CALL, method, std::move(parameters));
    CO_TRY(reply);
    co_return Result<void>{};
}
} // namespace

Task<Result<void>> answer(std::string path) {
    return call_method(std::move(path), "Accept");
}

Task<Result<void>> hangup(std::string path) {
    return call_method(std::move(path), "Hangup");
}

Task<Result<void>> dtmf(std::string path, std::string tones) {
    return call_method(std::move(path), "SendDtmf", one_tuple(g_variant_new_string(tones.c_str())));
}

void subscribe(const char* interface, const char* member,
               std::function<void(std::string_view, std::string_view, GVariant*)> on_signal) {
    GDBusConnection* connection = bus();
    if (!connection) return;
    using Handler =
        tamsel::Heap<std::function<void(std::string_view, std::string_view, GVariant*)>>;
    g_dbus_connection_signal_subscribe(
        connection, SERVICE, interface, member, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name,
           GVariant* parameters, gpointer data) { Handler::of(data)(iface, name, parameters); },
        Handler::data(std::move(on_signal)), &Handler::drop);
}

bool changes_calls(std::string_view iface, std::string_view name, GVariant* parameters) {
    if (iface == VOICE) return name == "CallAdded" || name == "CallDeleted";
    if (iface == CALL) return name == "StateChanged";
    // ModemManager makes a call on the first RING and sets its Number when
    // the caller's identity (+CLIP) comes, with no StateChanged.
    if (iface != "org.freedesktop.DBus.Properties" || name != "PropertiesChanged" || !parameters ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)")))
        return false;
    const gchar* changed_iface = nullptr;
    GVariant* changed = nullptr;
    g_variant_get_child(parameters, 0, "&s", &changed_iface);
    if (std::string_view(changed_iface) != CALL) return false;
    g_variant_get_child(parameters, 1, "@a{sv}", &changed);
    auto properties = Variant::adopt(changed);
    auto number = Variant::adopt(g_variant_lookup_value(properties.get(), "Number", nullptr));
    return static_cast<bool>(number);
}

void watch_calls(std::function<void()> callback) {
    subscribe(nullptr, nullptr,
              [callback = std::move(callback)](std::string_view iface, std::string_view name,
                                               GVariant* parameters) {
                  if (changes_calls(iface, name, parameters)) callback();
              });
}

bool watch_service(std::function<void(bool)> on_owner) {
    GDBusConnection* connection = bus();
    if (!connection) return false;
    using Handler = tamsel::Heap<std::function<void(bool)>>;
    g_bus_watch_name_on_connection(
        connection, SERVICE, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            Handler::of(data)(true);
        },
        [](GDBusConnection*, const gchar*, gpointer data) { Handler::of(data)(false); },
        Handler::data(std::move(on_owner)), &Handler::drop);
    return true;
}

} // namespace modem
