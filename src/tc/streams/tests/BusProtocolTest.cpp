/*
 * Checks the text side of the bus protocol without any socket: the requests a stream builds, how
 * replies are parsed, and what a notice does to a stream. The replies and most notices run through
 * tables, where the trace names the failing input. Rejected input is expected to give empty or
 * false fields rather than an exception. The process id tests carry one stored id from step to
 * step, so their order matters.
 */
#include "BusProtocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bus = QzcCommunication::bus;

// Compares the exact text, so a change of spacing or member order fails here even if the JSON
// means the same.
TEST(BusRequests, OneLineLayout) {
    EXPECT_EQ("{ \"command\": \"getVirtualChannelStatus\" }", bus::MakeChannelStatusRequest());
    EXPECT_EQ("{ \"command\": \"getQueueAddress\", \"name\": \"QzcQ\", \"type\": \"PUSH\" }",
              bus::MakeQueueAddressRequest("QzcQ", "PUSH"));
    EXPECT_EQ("{ \"command\": \"getQueueStatus\", \"name\": \"Tolq Info TX\", \"type\": \"SUB\" }",
              bus::MakeQueueStatusRequest("Tolq Info TX", "SUB"));
}

TEST(BusRequests, NamesAreEscapedAsJsonStrings) {
    // Holds a quote, a backslash, a newline and a control character. Left unescaped, they would
    // make the parse throw or change the name that comes back.
    const std::string name = "a\"b\\c\nd\x01";
    const auto parsed = nlohmann::json::parse(bus::MakeQueueAddressRequest(name, "PULL"));
    EXPECT_EQ(name, parsed["name"].get<std::string>());
    EXPECT_EQ("PULL", parsed["type"].get<std::string>());
    // Just command, name and type: no part of the name may end up as a member of its own.
    EXPECT_EQ(3u, parsed.size());
}

TEST(BusReplies, ChannelStatus) {
    struct Case {
        const char* reply;
        bool usable;
        bool active;
        const char* pid;
    } cases[] = {
        {"{\n    \"active\" : true,\n    \"processID\" : \"4242\"\n}\n", true, true, "4242"},
        {"{\"active\": false, \"processID\": \"17\"}", true, false, "17"},
        {"{\"active\": \"true\"}", true, false, ""},
        {"{\"processID\": 17, \"active\": true}", true, true, ""},
        {"{\"active\": true, \"processID\": \"12ab\"}", true, true, ""},
        {"{\"active\": true, \"processID\": \"99999999999999999999\"}", true, true, ""},
        {"{\"active\": true, \"processID\": \"0\"}", true, true, ""},
        {"{\"active\": true, \"error\": \"\"}", true, true, ""},
        {"{\"active\": true, \"error\": \"Malformed request\"}", false, false, ""},
        {"{}", true, false, ""},
        {"[true]", false, false, ""},
        {"", false, false, ""},
        {"{\"active\": tru", false, false, ""},
        {"\"active\"", false, false, ""},
    };
    // The table separates an unusable reply from an inactive channel. Text that is no JSON object,
    // or a non-empty error, makes the reply unusable; a missing active, or one that is the string
    // "true", only reads as inactive. A bad process id, such as a number, "12ab", "0" or a value
    // too large, is left empty without spoiling the rest.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const bus::ChannelStatusReply r = bus::ParseChannelStatusReply(c.reply);
        EXPECT_EQ(c.usable, r.usable);
        EXPECT_EQ(c.active, r.active);
        EXPECT_EQ(c.pid, r.processId);
    }
}

TEST(BusReplies, QueueAddressAndStatus) {
    struct Case {
        const char* reply;
        const char* address;
    } addresses[] = {
        {"{\"name\": \"QzcQ\", \"address\": \"tcp://127.0.0.1:10001\", \"type\": \"PULL\"}", "tcp://127.0.0.1:10001"},
        {"{\"address\": \"tcp://127.0.0.1:10001\", \"error\": \"x\"}", "tcp://127.0.0.1:10001"},
        {"{\"address\": \"\"}", ""},
        {"{\"address\": 10001}", ""},
        {"{\"error\": \"Internal error. Logs should contain for more details.\"}", ""},
        {"not json", ""},
        // Data endpoints are loopback TCP ports; anything else is not taken.
        {"{\"address\": \"tcp://0.0.0.0:10001\"}", ""},
        {"{\"address\": \"tcp://10.1.2.3:10001\"}", ""},
        {"{\"address\": \"ipc:///tmp/q\"}", ""},
        {"{\"address\": \"tcp://127.0.0.1:\"}", ""},
        {"{\"address\": \"tcp://127.0.0.1:70000\"}", ""},
        {"{\"address\": \"tcp://127.0.0.1:1x\"}", ""},
    };
    // An error next to a good address does not cancel it, unlike in a channel status reply. Port
    // 70000 is refused because TCP ports end at 65535.
    for (const Case& c : addresses) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(c.address, bus::ParseQueueAddressReply(c.reply));
    }

    struct StatusCase {
        const char* reply;
        bool active;
    } statuses[] = {
        {"{\n    \"active\" : true\n}\n", true},
        {"{\"active\": false}", false},
        {"{\"active\": 1}", false},
        {"{\"error\": \"Unknown or unspecified <name> in request\"}", false},
        {"{\"active\": true, \"error\": \"x\"}", true},
        {"[{\"active\": true}]", false},
        {"", false},
    };
    // Only a JSON true inside an object counts as active: the number 1 does not, nor does an
    // object wrapped in an array. An error beside it is ignored.
    for (const StatusCase& c : statuses) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(c.active, bus::ParseQueueStatusReply(c.reply));
    }
}

TEST(BusNotices, EffectsOnAStream) {
    // The key is the queue name, a space and the socket type. The rest of a queue notice must
    // equal it exactly, so another type, a missing type or a trailing space has no effect.
    const std::string key = "QzcQ PUSH";
    struct Case {
        const char* notice;
        bool channelUp;
        bool drop;
        bool changes;
        bool availability;
    } cases[] = {
        {"channel up", true, false, false, false},
        {"channel up ", false, false, false, false},
        {"channel down", false, false, true, false},  // the socket stays attached
        {"Channel down", false, false, false, false},
        {"queue up QzcQ PUSH", false, false, true, true},
        {"queue up QzcQ PULL", false, false, false, false},
        {"queue up QzcQ PUSH ", false, false, false, false},
        {"queue up QzcQ", false, false, false, false},
        {"queue up OtherQ PUSH", false, false, false, false},
        {"queue down QzcQ PUSH", false, false, true, false},
        {"queue down QzcQ PUB", false, false, false, false},
        {"", false, false, false, false},
        {"queue up ", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice);
        std::string pid;
        const bus::NoticeEffect e = bus::ApplyNotice(c.notice, key, pid);
        EXPECT_EQ(c.channelUp, e.channelUpStep);
        EXPECT_EQ(c.drop, e.dropSocket);
        EXPECT_EQ(c.changes, e.changesAvailability);
        // The availability value has a meaning only when the notice changes it, so it is compared
        // in that case alone.
        if (c.changes) { EXPECT_EQ(c.availability, e.availability); }
        // None of these notices carries a process id, so the stored one must stay empty.
        EXPECT_EQ("", pid);
    }
}

TEST(BusNotices, ProcessIdSequence) {
    std::string pid;
    // First id: stored, socket dropped, no change of availability.
    bus::NoticeEffect e = bus::ApplyNotice("process id700", "Q PUSH", pid);
    EXPECT_TRUE(e.dropSocket);
    EXPECT_FALSE(e.changesAvailability);
    EXPECT_EQ("700", pid);

    // The same agent again: its queues are still there, the socket stays.
    e = bus::ApplyNotice("process id700", "Q PUSH", pid);
    EXPECT_FALSE(e.dropSocket);
    EXPECT_FALSE(e.changesAvailability);

    // A different id replaces the stored one and, unlike the first id, also reports the stream as
    // unavailable.
    e = bus::ApplyNotice("process id701", "Q PUSH", pid);
    EXPECT_TRUE(e.dropSocket);
    EXPECT_TRUE(e.changesAvailability);
    EXPECT_FALSE(e.availability);
    EXPECT_EQ("701", pid);

    // Junk ids are ignored whole: no drop, the stored id stays.
    for (const char* junk : {"process id", "process id12ab", "process id 702", "process id-5", "process id0",
                             "process id99999999999999999999", "process id2147483648"}) {
        // The last entry is one above the largest signed 32-bit value; the check after the loop
        // shows that 2147483647 itself is still taken.
        SCOPED_TRACE(junk);
        e = bus::ApplyNotice(junk, "Q PUSH", pid);
        EXPECT_FALSE(e.dropSocket);
        EXPECT_FALSE(e.changesAvailability);
        EXPECT_EQ("701", pid);
    }
    e = bus::ApplyNotice("process id2147483647", "Q PUSH", pid);
    EXPECT_TRUE(e.dropSocket);
    EXPECT_EQ("2147483647", pid);
}
