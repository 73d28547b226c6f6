// The ModemManager mock of tests/support/mm_mock.py for C++ tests run under the
// harness with --system-bus: starts `mm_mock.py serve` and wraps its control
// interface. Destroying the MockModem stops the mock.
#pragma once

#include "gobj.hpp"

#include <gio/gio.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamsel::test {

class MockModem {
  public:
    static constexpr const char* NAME = "org.freedesktop.ModemManager1";
    static constexpr const char* ROOT = "/org/freedesktop/ModemManager1";
    static constexpr const char* MODEM = "/org/freedesktop/ModemManager1/Modems/8";
    static constexpr const char* CONTROL = "org.tamsel.MockModem";
    static constexpr const char* MOCK = "org.freedesktop.DBus.Mock";

    // Throws std::runtime_error when the mock does not come up: tests need it.
    explicit MockModem(bool with_modem = true) {
        const char* source = std::getenv("TAMSEL_SOURCE_ROOT");
        std::string script = std::string(source ? source : ".") + "/tests/support/mm_mock.py";
        std::vector<const char*> argv{"python3", script.c_str(), "serve"};
        if (!with_modem) argv.push_back("--no-modem");
        argv.push_back(nullptr);
        Error error;
        process_ = Ref<GSubprocess>::adopt(
            g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, error.out()));
        if (!process_) throw std::runtime_error("mm_mock: " + error.message());
        auto in = Ref<GDataInputStream>::adopt(
            g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
        GStr line(g_data_input_stream_read_line(in.get(), nullptr, nullptr, nullptr));
        if (line.str() != "ready") throw std::runtime_error("mm_mock did not start");
        bus_ = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    }
    MockModem(const MockModem&) = delete;
    MockModem& operator=(const MockModem&) = delete;
    ~MockModem() {
        if (process_) {
            g_subprocess_send_signal(process_.get(), SIGTERM);
            g_subprocess_wait(process_.get(), nullptr, nullptr);
        }
    }

    // A synchronous call to the mock; throws on a D-Bus error.
    Variant call(const std::string& path, const std::string& interface, const std::string& method,
                 GVariant* parameters = nullptr) {
        Error error;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_.get(), NAME, path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, error.out());
        if (!reply) throw std::runtime_error(method + ": " + error.message());
        return Variant::adopt(reply);
    }

    std::string add_call(const std::string& number, int state = 3, int direction = 1) {
        return first_string(call(MODEM, CONTROL, "AddCall",
                                 g_variant_new("(sii)", number.c_str(), state, direction)));
    }
    void set_state(const std::string& path, int state) {
        call(MODEM, CONTROL, "SetCallState", g_variant_new("(oi)", path.c_str(), state));
    }
    void remove_call(const std::string& path) {
        call(MODEM, CONTROL, "RemoveCall", g_variant_new("(o)", path.c_str()));
    }
    std::string add_sms(const std::string& number, const std::string& text,
                        const std::string& timestamp, std::uint32_t state = 3,
                        std::uint32_t pdu_type = 1) {
        return first_string(call(MODEM, CONTROL, "AddSms",
                                 g_variant_new("(sssuu)", number.c_str(), text.c_str(),
                                               timestamp.c_str(), state, pdu_type)));
    }
    void fail_send(const std::string& text) {
        call(MODEM, CONTROL, "SetSendError", g_variant_new("(s)", text.c_str()));
    }

    // Adds an object with exactly these properties (for odd shapes the control
    // interface does not make), with dbusmock's method tuples "a(ssss)".
    void add_object(const std::string& path, const std::string& interface, GVariant* properties,
                    GVariant* methods = nullptr) {
        if (!methods) methods = g_variant_new_array(G_VARIANT_TYPE("(ssss)"), nullptr, 0);
        call(ROOT, MOCK, "AddObject",
             g_variant_new("(ss@a{sv}@a(ssss))", path.c_str(), interface.c_str(), properties,
                           methods));
    }
    // Replaces or adds a method on an object; `code` is dbusmock's Python body.
    void add_method(const std::string& path, const std::string& interface, const std::string& name,
                    const std::string& in, const std::string& out, const std::string& code) {
        call(path, MOCK, "AddMethod",
             g_variant_new("(sssss)", interface.c_str(), name.c_str(), in.c_str(), out.c_str(),
                           code.c_str()));
    }
    void emit(const std::string& path, const std::string& interface, const std::string& name,
              const std::string& signature, GVariant* args_av) {
        call(
            path, MOCK, "EmitSignal",
            g_variant_new("(sss@av)", interface.c_str(), name.c_str(), signature.c_str(), args_av));
    }

    // The SMS the modem's Messaging.List reports, in its order.
    std::vector<std::string> sms_on_modem() {
        Variant reply = call(MODEM, "org.freedesktop.ModemManager1.Modem.Messaging", "List");
        std::vector<std::string> out;
        GVariantIter* iter = nullptr;
        g_variant_get(reply.get(), "(ao)", &iter);
        const gchar* path = nullptr;
        while (g_variant_iter_next(iter, "&o", &path)) out.push_back(path);
        g_variant_iter_free(iter);
        return out;
    }

    // The argument tuples of every logged call of `method` on `path`.
    std::vector<Variant> method_calls(const std::string& path, const std::string& method) {
        Variant reply = call(path, MOCK, "GetMethodCalls", g_variant_new("(s)", method.c_str()));
        std::vector<Variant> out;
        GVariantIter* iter = nullptr;
        g_variant_get(reply.get(), "(a(tav))", &iter);
        guint64 when = 0;
        GVariant* args = nullptr;
        while (g_variant_iter_next(iter, "(t@av)", &when, &args))
            out.push_back(Variant::adopt(args));
        g_variant_iter_free(iter);
        return out;
    }

  private:
    static std::string first_string(const Variant& reply) {
        const gchar* s = nullptr;
        g_variant_get(reply.get(), "(&o)", &s);
        return s;
    }

    Ref<GSubprocess> process_;
    Ref<GDBusConnection> bus_;
};

} // namespace tamsel::test
