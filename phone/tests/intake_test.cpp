// The phone service's SMS intake against the mock modem, announcing to a
// notification listener. Its subscription lasts as long as its process: one
// process per test, each run on its own by the build.
#include "intake.hpp"
#include "main_loop.hpp"
#include "messages.hpp"
#include "mm_mock.hpp"
#include "modem.hpp"
#include "notify_listener.hpp"
#include "records.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace modem;
using tamsel::test::iterate_until;
using tamsel::test::MockModem;

namespace {

class PhoneIntake : public ::testing::Test {
  protected:
    void SetUp() override {
        g_setenv("TZ", "UTC-2", TRUE);
        ::unlink(messages::path().c_str());
    }
};

using PhoneRetry = PhoneIntake;
using PhoneEnable = PhoneIntake;

} // namespace

TEST_F(PhoneIntake, AnnouncesAfterEachPassAndNeverOverlaps) {
    MockModem mm;
    tamsel::test::NotifyListener listener;
    mm.add_sms("+4911", "one", "");
    mm.add_sms("+4922", "two", "");
    auto waiting = mm.add_sms("+4933", "not yet", "", 2, 1);

    phone::take_messages();
    ASSERT_TRUE(iterate_until([&] { return listener.notes.size() == 2; }, 30000));
    EXPECT_EQ(listener.text(0), "('Messages', 0, '', '+4911', 'one', [], "
                                "{'desktop-entry': <'org.tamsel.Messages'>}, -1)");
    EXPECT_EQ(listener.text(1), "('Messages', 0, '', '+4922', 'two', [], "
                                "{'desktop-entry': <'org.tamsel.Messages'>}, -1)");
    EXPECT_EQ(mm.sms_on_modem(), (std::vector<std::string>{waiting}));

    // The next pass's List brings two more Added signals, and right after
    // its reply one more message arrives. The signals make exactly one
    // further pass, which takes that message.
    auto gmo = [&] { return mm.method_calls(MockModem::ROOT, "GetManagedObjects").size(); };
    size_t passes = gmo();
    mm.add_method(MockModem::MODEM, MESSAGING, "List", "", "ao",
                  std::string(R"(
ret = [dbus.ObjectPath(p) for p in sorted((k for k in objects if k.startswith('/org/freedesktop/ModemManager1/SMS/')), key=lambda k: int(k.rsplit('/', 1)[1]))]
if not getattr(self, 'burst_done', False):
    self.burst_done = True
    for _ in range(2):
        self.EmitSignal(')") +
                      MESSAGING + R"(', 'Added', 'ob', [dbus.ObjectPath('/'), True])
    self.AddObject('/org/freedesktop/ModemManager1/SMS/100', ')" +
                      SMS + R"(', {
        'State': dbus.UInt32(3), 'PduType': dbus.UInt32(1), 'Number': dbus.String('+4955'),
        'Text': dbus.String('four'), 'Timestamp': dbus.String(''), 'Storage': dbus.UInt32(0)}, [])
)");
    mm.add_sms("+4944", "three", "");
    ASSERT_TRUE(iterate_until([&] { return listener.notes.size() == 4; }, 30000));
    // A pass queued after the last one would have asked for the modem by now,
    // ahead of this call on the same connection.
    EXPECT_EQ(gmo(), passes + 2);

    std::vector<std::string> texts;
    for (const auto& m : messages::all()) texts.push_back(m.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_NE(listener.text(2).find("'three'"), std::string::npos);
    EXPECT_NE(listener.text(3).find("'four'"), std::string::npos);
}

// An SMS the store could not take is taken on a timer once it can, though no
// further SMS arrives to start a pass. In a process of its own.
TEST_F(PhoneRetry, TakesWhatTheStoreCouldNotTake) {
    MockModem mm;
    tamsel::test::NotifyListener listener;
    records::make_parent(messages::path());
    ASSERT_EQ(::mkdir(messages::path().c_str(), 0700), 0);
    auto sms = mm.add_sms("+4911", "kept <3", "");
    auto passes = [&] { return mm.method_calls(MockModem::MODEM, "List").size(); };

    phone::take_messages(1);
    ASSERT_TRUE(iterate_until([&] { return passes() >= 2; }, 30000)) << "the pass is retried";
    EXPECT_TRUE(listener.notes.empty());
    EXPECT_EQ(mm.sms_on_modem(), std::vector<std::string>{sms});

    ::rmdir(messages::path().c_str());
    ASSERT_TRUE(iterate_until([&] { return listener.notes.size() == 1; }, 30000));
    EXPECT_EQ(listener.text(0), "('Messages', 0, '', '+4911', 'kept &lt;3', [], "
                                "{'desktop-entry': <'org.tamsel.Messages'>}, -1)");
    EXPECT_TRUE(mm.sms_on_modem().empty());
    EXPECT_EQ(messages::all().size(), 1u);
    // With nothing left on the modem the timer stops.
    size_t done = passes();
    iterate_until([] { return false; }, 2500);
    EXPECT_EQ(passes(), done);
}

// ModemManager reads the SIM's messages while it enables the modem and
// signals Added for them then, but answers List with "wrong state" until the
// modem is enabled: the pass that Added starts fails, and the modem's state
// change to enabled starts the one that takes them. In a process of its own.
TEST_F(PhoneEnable, TakesWhatTheSimHeldOnceTheModemIsEnabled) {
    MockModem mm;
    tamsel::test::NotifyListener listener;
    auto list = [&](const char* code) {
        mm.add_method(MockModem::MODEM, MESSAGING, "List", "", "ao", code);
    };
    list("raise dbus.exceptions.DBusException('Wrong state: modem in enabling state', "
         "name='org.freedesktop.ModemManager1.Error.Core.WrongState')");
    auto lists = [&] { return mm.method_calls(MockModem::MODEM, "List").size(); };
    auto state_changed = [&](gint32 old_state, gint32 new_state) {
        mm.emit(MockModem::MODEM, MODEM_INTERFACE, "StateChanged", "iiu",
                g_variant_new_parsed("[<%i>, <%i>, <uint32 1>]", old_state, new_state));
    };

    phone::take_messages();
    ASSERT_TRUE(iterate_until([&] { return lists() == 1; }, 30000)) << "the first pass";
    state_changed(3, 5);                                                // enabling
    auto sms = mm.add_sms("+15550199", "Sent while you were away", ""); // Added
    ASSERT_TRUE(iterate_until([&] { return lists() == 2; }, 30000)) << "the pass on Added";
    list("ret = [dbus.ObjectPath(p) for p in objects if "
         "p.startswith('/org/freedesktop/ModemManager1/SMS/')]");
    EXPECT_EQ(mm.sms_on_modem(), std::vector<std::string>{sms});
    state_changed(5, 6); // enabled
    state_changed(6, 8); // registered: nothing more to list

    ASSERT_TRUE(iterate_until([&] { return listener.notes.size() == 1; }, 30000));
    EXPECT_EQ(listener.text(0), "('Messages', 0, '', '+15550199', 'Sent while you were away', [], "
                                "{'desktop-entry': <'org.tamsel.Messages'>}, -1)");
    EXPECT_TRUE(mm.sms_on_modem().empty());
    EXPECT_EQ(messages::all().size(), 1u);
}
