#include "main_loop.hpp"
#include "mm_mock.hpp"
#include "records.hpp"
#include "sms.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace modem;
using messages::Message;
using tamsel::test::MockModem;
using tamsel::test::run;

namespace {

// The object path arguments of every logged call of `method` on the modem.
std::vector<std::string> path_args(MockModem& mm, const char* method) {
    std::vector<std::string> out;
    for (const auto& args : mm.method_calls(MockModem::MODEM, method)) {
        auto boxed = Variant::adopt(g_variant_get_child_value(args.get(), 0));
        auto value = Variant::adopt(g_variant_get_variant(boxed.get()));
        out.push_back(string_like(value.get()).value_or("?"));
    }
    return out;
}

std::string store() {
    std::ifstream in(messages::path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string now_stamp() {
    messages::DateTime now(g_date_time_new_now_local());
    return messages::stamp(now.get());
}

void set_state(MockModem& mm, const std::string& sms, guint32 state) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "State", g_variant_new_uint32(state));
    mm.call(sms, MockModem::MOCK, "UpdateProperties", g_variant_new("(sa{sv})", SMS, &b));
}

class Sms : public ::testing::Test {
  protected:
    void SetUp() override {
        // Local time two hours ahead of UTC.
        g_setenv("TZ", "UTC-2", TRUE);
        ::unlink(messages::path().c_str());
    }
};

} // namespace

TEST_F(Sms, IntakeTakesCompleteReceivedMessagesInListOrder) {
    MockModem mm;
    auto a = mm.add_sms("+4911", "first", "2024-05-01T12:03:00+00:00");
    auto receiving = mm.add_sms("+4922", "still coming", "2024-05-01T12:03:30+00:00", 2, 1);
    auto sent = mm.add_sms("+4933", "sent by us", "", 3, 2);
    auto b = mm.add_sms("+4911", "two\nlines\\n", "2024-05-01T12:04:00+00:00");

    auto taken = run(take_messages());
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->taken,
              (std::vector<Message>{{"2024-05-01 14:03", "+4911", "first", true},
                                    {"2024-05-01 14:04", "+4911", "two\nlines\\n", true}}));
    EXPECT_EQ(taken->kept, 0u) << "messages still coming or sent are not kept back";
    EXPECT_EQ(store(), "2024-05-01 14:03\tin\t+4911\tfirst\n"
                       "2024-05-01 14:04\tin\t+4911\ttwo\\nlines\\\\n\n");
    EXPECT_EQ(path_args(mm, "Delete"), (std::vector<std::string>{a, b}));
    EXPECT_EQ(mm.sms_on_modem(), (std::vector<std::string>{receiving, sent}));

    // Once complete, the next pass takes it; the sent one never.
    set_state(mm, receiving, 3);
    taken = run(take_messages());
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_EQ(taken->taken.size(), 1u);
    EXPECT_EQ(taken->taken[0].text, "still coming");
    EXPECT_EQ(mm.sms_on_modem(), (std::vector<std::string>{sent}));
    EXPECT_EQ(messages::all().size(), 3u);
}

TEST_F(Sms, IntakeStampsUnreadableTimesWithNowAndKeepsRecordsWhole) {
    MockModem mm;
    mm.add_sms("1", "empty", "");
    mm.add_sms("Bank\nx\tin", "garbage", "yesterday-ish");
    std::string before = now_stamp();
    auto taken = run(take_messages());
    std::string after = now_stamp();
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_EQ(taken->taken.size(), 2u);
    for (const auto& m : taken->taken) {
        EXPECT_TRUE(m.time == before || m.time == after) << m.time;
    }
    EXPECT_EQ(taken->taken[1].number, "Bank x in");
    EXPECT_EQ(messages::all(), taken->taken);
}

TEST_F(Sms, IntakeLeavesWhatTheStoreCannotTake) {
    MockModem mm;
    auto a = mm.add_sms("1", "one", "");
    auto b = mm.add_sms("2", "two", "");
    records::make_parent(messages::path());
    ASSERT_EQ(::mkdir(messages::path().c_str(), 0700), 0);

    auto taken = run(take_messages());
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(taken->taken.empty());
    EXPECT_EQ(taken->kept, 2u);
    EXPECT_EQ(mm.sms_on_modem(), (std::vector<std::string>{a, b}));
    EXPECT_TRUE(path_args(mm, "Delete").empty());

    ::rmdir(messages::path().c_str());
    taken = run(take_messages());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->taken.size(), 2u);
    EXPECT_EQ(taken->kept, 0u);
    EXPECT_TRUE(mm.sms_on_modem().empty());
}

TEST_F(Sms, NoModemTakesAndSendsNothing) {
    MockModem mm(false);
    auto taken = run(take_messages());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "no modem");
    auto sent = run(send_sms("555", "hello"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "no modem");
    EXPECT_EQ(::access(messages::path().c_str(), F_OK), -1);
}

TEST_F(Sms, SendRecordsOneOutgoingLineAndDeletesTheSms) {
    MockModem mm;
    std::string before = now_stamp();
    auto sent = run(send_sms("555", "  spaced out\n"));
    std::string after = now_stamp();
    ASSERT_TRUE(sent) << sent.error();

    auto all = messages::all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].time == before || all[0].time == after) << all[0].time;
    EXPECT_EQ(store(), all[0].time + "\tout\t555\t  spaced out\\n\n");

    auto created = mm.method_calls(MockModem::MODEM, "Create");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(tamsel::GStr(g_variant_print(created[0].get(), FALSE)).str(),
              "[<{'number': <'555'>, 'text': <'  spaced out\\n'>}>]");
    auto deleted = path_args(mm, "Delete");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_TRUE(mm.sms_on_modem().empty());
}

TEST_F(Sms, FailedSendStoresNothingAndStillDeletes) {
    MockModem mm;
    mm.fail_send("network says no");
    auto sent = run(send_sms("555", "hello"));
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().find("network says no"), std::string::npos) << sent.error();
    EXPECT_EQ(path_args(mm, "Delete").size(), 1u);
    EXPECT_TRUE(mm.sms_on_modem().empty());
    EXPECT_EQ(::access(messages::path().c_str(), F_OK), -1);

    // A reply without a message path.
    mm.add_method(MockModem::MODEM, MESSAGING, "Create", "a{sv}", "u", "ret = dbus.UInt32(7)");
    sent = run(send_sms("555", "hello"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "no message");
    EXPECT_EQ(path_args(mm, "Delete").size(), 1u);
    EXPECT_EQ(::access(messages::path().c_str(), F_OK), -1);
}
