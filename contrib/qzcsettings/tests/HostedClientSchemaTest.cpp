/*
 * Pins down the wire format of the QZCCMessage and QzsMessage schemas, with messages written as
 * hex strings. In one direction a message is filled through its setters, serialised and compared
 * with golden bytes; in the other, hex is parsed and the fields, their presence and the parse
 * result are checked. Some tests do both, to show what a message looks like after a round trip.
 * The cases rest on proto2 rules: presence is tracked apart from the value, enum values outside
 * the schema are set aside as unknown fields, and a missing required field fails the parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "QZCCMessage.pb.h"
#include "qzcsettings.pb.h"

namespace {

// Takes two digits per byte. Comparing i + 1 with the size keeps the empty string from wrapping
// around, and a digit left over at the end is dropped.
std::string bytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hexOf(const std::string& b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned because a negative char would shift to a negative index: 0xff
    // must give 15 and 15.
    for (unsigned char c : b) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Serialises the way the senders do: ByteSizeLong first, then a buffer of exactly that size.
template <typename M>
std::string serialise(M& m) {
    std::string out(static_cast<std::size_t>(m.ByteSizeLong()), '\0');
    EXPECT_TRUE(m.SerializeToArray(&out[0], static_cast<int>(out.size())));
    return out;
}

// Parsing clears the message first, so a test can reuse one object without leftovers. The result
// is false for malformed bytes and also when a required field is missing.
template <typename M>
bool parse(M& m, const std::string& hex) {
    std::string b = bytes(hex);
    return m.ParseFromArray(b.data(), static_cast<int>(b.size()));
}

using namespace NorvelParvoVC;

TEST(HostedClientSchema, SendersGoldenBytes) {
    QZCCMessage empty;
    EXPECT_EQ("", hexOf(serialise(empty)));

    QZCCMessage log;
    // LOG is 0 and also the default, yet it is written as 0800, because setting a field makes it
    // present whatever its value.
    log.set_type(LOG);
    EXPECT_EQ("0800", hexOf(serialise(log)));

    QZCCMessage status;
    status.set_type(VOSK_STATUS);
    status.mutable_voskstatus()->set_status(VOSK_CONNECTED);
    status.mutable_voskstatus()->set_devicename("SEP1");
    status.mutable_voskstatus()->set_directorynumber("1001");
    // 0802 is the type, and 2a0e opens field 5 with 14 bytes: 2 for the status, 6 for the device
    // name and 6 for the number.
    EXPECT_EQ("08022a0e08001204534550311a0431303031", hexOf(serialise(status)));

    QZCCMessage started;
    started.set_type(CONFIGURATION);
    started.mutable_configuration()->set_type(QZC_STARTED);
    EXPECT_EQ("0801220208" "09", hexOf(serialise(started)));

    QZCCMessage volume;
    volume.mutable_configuration()->set_type(VOLUME);
    volume.mutable_configuration()->mutable_volume()->set_volumetype(RINGER);
    volume.mutable_configuration()->mutable_volume()->set_volumelevel(-1);
    // A negative level is widened to 64 bits and takes ten bytes. With its tag and the two bytes
    // of the volume type that makes 13 (0d), and the configuration around it has 17 (11).
    EXPECT_EQ("2211080a1a0d080110ffffffffffffffffff01", hexOf(serialise(volume)));
}

TEST(HostedClientSchema, DefaultsAndPresence) {
    QZCCMessage m;
    ASSERT_TRUE(parse(m, ""));
    EXPECT_FALSE(m.has_type());
    EXPECT_EQ(LOG, m.type());
    EXPECT_FALSE(m.has_voskstatus());
    // Reading through a submessage that is not set gives its defaults and does not make it
    // present.
    EXPECT_EQ(VOSK_CONNECTED, m.voskstatus().status());
    EXPECT_EQ("", m.voskstatus().devicename());

    ASSERT_TRUE(parse(m, "0800"));
    EXPECT_TRUE(m.has_type());

    // A configuration without type reads VOSK but its type counts as missing.
    ASSERT_TRUE(parse(m, "2202" "1200"));
    EXPECT_TRUE(m.has_configuration());
    EXPECT_FALSE(m.configuration().has_type());
    EXPECT_EQ(VOSK, m.configuration().type());
}

// An unknown enum value leaves its field unset, so the getter returns the default, but the bytes
// are kept. They are written after the known fields of the same message, which is why the output
// can differ in order from the input.
TEST(HostedClientSchema, OutOfRangeEnumsAreKeptAndWrittenBack) {
    struct Case {
        const char* what;
        const char* in;
        const char* out;
    } cases[] = {
        // field 1 = 11 goes after the declared MACAddress
        {"message type 11", "080b12026162", "12026162080b"},
        {"field 13 after field 12", "6a017962020801", "62020801" "6a0179"},
        {"configuration type 14", "2202080e", "2202080e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZCCMessage m;
        ASSERT_TRUE(parse(m, c.in));
        EXPECT_FALSE(m.has_type());
        EXPECT_EQ(LOG, m.type());
        EXPECT_EQ(c.out, hexOf(serialise(m)));
    }
    QZCCMessage m;
    ASSERT_TRUE(parse(m, "2202080e"));
    EXPECT_FALSE(m.configuration().has_type());
    EXPECT_EQ(VOSK, m.configuration().type());

    AuthenticationInfo info;
    ASSERT_TRUE(parse(info, "0802"));
    EXPECT_FALSE(info.has_authenticationstatus());
    EXPECT_EQ(AUTHENTICATED, info.authenticationstatus());
    info.set_devicename("d");
    EXPECT_EQ("12016408" "02", hexOf(serialise(info)));
}

// A volume needs both its type and its level. Type 2 is outside the enum and so counts as missing,
// even though a level is there. The volume itself is optional, so a configuration of type 10
// without one still parses.
TEST(HostedClientSchema, RequiredFieldFailures) {
    struct Case {
        const char* what;
        const char* hex;
        bool parses;
    } cases[] = {
        {"volume without level", "22041a020801", false},
        {"volume with type 2 and a level", "22061a0408021005", false},
        {"complete volume", "22061a0408011005", true},
        {"configuration without volume", "2202080a", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZCCMessage m;
        EXPECT_EQ(c.parses, parse(m, c.hex));
        // Whatever was read before the failure stays.
        EXPECT_TRUE(m.has_configuration());
    }

    // Required means present, not filled: three empty strings pass, while two filled ones without
    // the third fail.
    struct SettingsCase {
        const char* what;
        const char* hex;
        bool parses;
    } settings[] = {
        {"credentials without tftpaddress", "12080a01751203707764", false},
        {"three empty credentials", "12060a0012001a00", true},
        {"preferred head and authentication only", "08011a020801", true},
    };
    for (const SettingsCase& c : settings) {
        SCOPED_TRACE(c.what);
        QzsMessage m;
        EXPECT_EQ(c.parses, parse(m, c.hex));
    }
}

TEST(HostedClientSchema, RepeatedFieldsAndBools) {
    QZCCMessage m;
    // Two logMessage fields: the second wins. Two configurations merge.
    ASSERT_TRUE(parse(m, "1a01611a0162" "22020801" "220412026869"));
    EXPECT_EQ("b", m.logmessage());
    EXPECT_EQ(DEVICENAME, m.configuration().type());
    EXPECT_EQ("hi", m.configuration().value());

    QzsMessage s;
    // Any nonzero number reads as true, and true is written back as 1, so 0802 comes out as 0801.
    ASSERT_TRUE(parse(s, "0802"));
    EXPECT_TRUE(s.ucclientispreferredhead());
    EXPECT_EQ("0801", hexOf(serialise(s)));
    EXPECT_FALSE(s.has_authenticationinfo());
    EXPECT_FALSE(s.authenticationinfo().srtpcheck());
    EXPECT_FALSE(s.has_emcredentials());
}

}  // namespace
