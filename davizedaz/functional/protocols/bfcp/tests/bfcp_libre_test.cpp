// Our codec against an independent one (Debian's libre, in the bfcppeer
// program): each decodes the other's encodings, and a libre floor server
// answers our messages over UDP on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bfcp/bfcp.h"

namespace {

// Writes two lowercase digits per byte, high half first and without separators, so the bytes 0x20
// 0x0b become "200b". The decode mode of bfcppeer gets its input lines in this form, and
// packetOfHex turns such text back into bytes.
std::string hexOf(const uint8_t* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// Reads two digits per step. The i + 1 test leaves out an odd last digit, and the length test
// keeps overlong text from writing past data. A pair such as "zz" makes std::stoi throw, so
// callers must rule out text that is not hex first.
BfcpPacket packetOfHex(const std::string& hex) {
    BfcpPacket p;
    bfcp_packet_clear(&p);
    for (size_t i = 0; i + 1 < hex.size() && p.length < BFCP_PACKET_SIZE; i += 2)
        p.data[p.length++] = uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16));
    return p;
}

// Zero ends the list, and a completely filled array ends at n: {1, 2, 0, 5} gives "1,2".
std::string joinList(const uint8_t* v, int n) {
    std::string s;
    for (int i = 0; i < n && v[i] != 0; ++i) s += (s.empty() ? "" : ",") + std::to_string(v[i]);
    return s;
}

// The same line bfcppeer prints for a message libre decoded.
std::string summaryOf(const BfcpMessage& m) {
    std::string floors;
    // Unlike joinList, this skips zero slots and goes on, so {3, 0, 5} gives "3,5".
    for (uint16_t f : m.floorIds)
        if (f) floors += (floors.empty() ? "" : ",") + std::to_string(f);
    char line[512];
    // The tests compare this text as a whole string, so a change to a name, a space or the order
    // here needs the same change in bfcppeer. The temporary strings from joinList live until the
    // call ends, which keeps their c_str() pointers valid.
    snprintf(line, sizeof line,
             "prim=%u ver=%u conf=%u tid=%u user=%u floors=%s reqid=%u status=%u qpos=%u reqby=%u prio=%u err=%u "
             "attrs=%s prims=%s",
             m.primitive, m.version, m.conferenceId, m.transactionId, m.userId, floors.c_str(), m.floorRequestId,
             m.requestStatus, m.queuePosition, m.requestedById, m.priority, m.errorCode,
             joinList(m.supportedAttributes, BFCP_MAX_ATTRIBUTES).c_str(),
             joinList(m.supportedPrimitives, BFCP_MAX_PRIMITIVES).c_str());
    return line;
}

// Runs bfcppeer with the given lines on stdin and returns its output lines.
std::vector<std::string> runPeer(const char* mode, const std::vector<std::string>& input) {
    // mkstemp overwrites the XXXXXX in place, so path must be a writable array; afterwards it
    // holds the real file name. The input goes through a file because popen in "r" mode gives only
    // the output side of the program.
    char path[] = "/tmp/bfcppeer-in-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string all;
    for (const std::string& l : input) all += l + "\n";
    EXPECT_EQ(ssize_t(all.size()), write(fd, all.data(), all.size()));
    close(fd);
    std::string cmd = std::string(BFCPPEER) + " " + mode + " < " + path;
    FILE* f = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    // fgets would split a line of 4096 or more characters into several entries, which would upset
    // the one-output-per-input counts that the callers assert.
    char line[4096];
    while (f && fgets(line, sizeof line, f)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        out.push_back(s);
    }
    // pclose gives the exit status of the command, so a failing bfcppeer fails the test even if
    // its output looks right. The -1 does the same when popen itself failed.
    EXPECT_EQ(0, f ? pclose(f) : -1);
    unlink(path);
    return out;
}

// Messages our builders make, over a spread of field values.
std::vector<BfcpPacket> ourMessages() {
    // The fixed seed makes the generator's sequence the same on each run. The draws below are
    // function arguments, whose evaluation order the language leaves open, so another compiler may
    // spread the same numbers over the fields differently.
    std::mt19937 rng(4582);
    std::vector<BfcpPacket> out;
    const uint32_t prims[] = {BFCP_FLOOR_REQUEST,
                              BFCP_FLOOR_RELEASE,
                              BFCP_FLOOR_QUERY,
                              BFCP_FLOOR_REQUEST_STATUS,
                              BFCP_FLOOR_STATUS,
                              BFCP_HELLO,
                              BFCP_HELLO_ACK,
                              BFCP_ERROR,
                              BFCP_FLOOR_REQUEST_STATUS_ACK,
                              BFCP_FLOOR_STATUS_ACK,
                              BFCP_GOODBYE,
                              BFCP_GOODBYE_ACK,
                              BFCP_LEGACY_FLOOR_STATUS_ACK};
    // 20 rounds over 13 primitives give 260 packets.
    for (int round = 0; round < 20; ++round)
        for (uint32_t prim : prims) {
            BfcpMessage m;
            BfcpPacket p;
            bfcp_msg_clear(&m);
            // The range is 1 to 65535: a zero floor id would count as an empty slot in summaryOf.
            const uint16_t floor = uint16_t(1 + rng() % 65535);
            bfcp_msg_init(&m, prim, uint32_t(rng()), uint16_t(rng()), uint16_t(rng()), floor, uint16_t(rng()),
                          1 + rng() % 7, 1 + rng() % 14, uint16_t(rng()), 0);
            bfcp_msg_encode(&p, &m);
            out.push_back(p);
        }
    return out;
}

// The expected text comes from our own decoder run on the same bytes, not from the values put in.
// Both decoders thus see one packet, and a field that its primitive does not carry needs no
// special case.
TEST(BfcpLibre, LibreDecodesOurs) {
    std::vector<BfcpPacket> packets = ourMessages();
    std::vector<std::string> hex;
    for (const BfcpPacket& p : packets) hex.push_back(hexOf(p.data, p.length));
    std::vector<std::string> theirs = runPeer("decode", hex);
    ASSERT_EQ(packets.size(), theirs.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        BfcpMessage m;
        bool more = true;
        ASSERT_TRUE(bfcp_msg_decode(&m, &packets[i], &more)) << hex[i];
        EXPECT_EQ(summaryOf(m), theirs[i]) << hex[i];
    }
}

// Runs the peer twice: first to encode the lines, then to decode its own hex, which gives the
// reference summaries. Our decoder then reads the same hex.
TEST(BfcpLibre, WeDecodeLibres) {
    std::mt19937 rng(8855);
    std::vector<std::string> lines;
    const unsigned prims[] = {1, 2, 4, 7, 8, 11, 12, 13, 14};
    // Each line holds nine numbers, starting with primitive, conference, transaction and user, the
    // four that are read back below. The modulo terms keep the 16-bit fields in range.
    for (int round = 0; round < 20; ++round)
        for (unsigned prim : prims)
            lines.push_back(std::to_string(prim) + " " + std::to_string(uint32_t(rng())) + " " +
                            std::to_string(rng() % 65536) + " " + std::to_string(rng() % 65536) + " " +
                            std::to_string(1 + rng() % 65535) + " " + std::to_string(rng() % 65536) + " " +
                            std::to_string(1 + rng() % 7) + " " + std::to_string(rng() % 65536) + " " +
                            std::to_string(1 + rng() % 14));
    std::vector<std::string> hex = runPeer("encode", lines);
    ASSERT_EQ(lines.size(), hex.size());
    std::vector<std::string> theirs = runPeer("decode", hex);
    ASSERT_EQ(lines.size(), theirs.size());
    for (size_t i = 0; i < hex.size(); ++i) {
        // Must come before packetOfHex, which can take only hex digits.
        ASSERT_EQ(std::string::npos, hex[i].find("error")) << lines[i];
        BfcpPacket p = packetOfHex(hex[i]);
        BfcpMessage m;
        bool more = true;
        ASSERT_TRUE(bfcp_msg_decode(&m, &p, &more)) << lines[i] << " -> " << hex[i];
        // more starts as true, so this shows that the decoder itself cleared it.
        EXPECT_FALSE(more);
        EXPECT_EQ(theirs[i], summaryOf(m)) << lines[i];
        // Not only agreeing: the values are the ones given.
        unsigned prim, conf, tid, user;
        ASSERT_EQ(4, sscanf(lines[i].c_str(), "%u %u %u %u", &prim, &conf, &tid, &user));
        EXPECT_EQ(prim, m.primitive);
        EXPECT_EQ(conf, m.conferenceId);
        EXPECT_EQ(tid, m.transactionId);
        EXPECT_EQ(user, m.userId);
    }
}

// A floor server on libre answers our participant's messages over UDP.
TEST(BfcpLibre, UdpExchangeWithLibreServer) {
    const int port = 2760;
    FILE* server = popen((std::string(BFCPPEER) + " server " + std::to_string(port)).c_str(), "r");
    ASSERT_NE(nullptr, server);
    char line[1024];
    // Waiting for this line holds back the first datagram until the server says it is listening.
    // Nothing here sends a datagram again, so one sent too early would be lost and the exchange
    // would fail.
    ASSERT_NE(nullptr, fgets(line, sizeof line, server));
    ASSERT_STREQ(("listening " + std::to_string(port) + "\n").c_str(), line);

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    // When the time runs out, recv returns -1 and the ASSERT_GT in exchange fails, instead of the
    // test hanging.
    timeval tv{20, 0};  // bounds only a fault
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // Sends one datagram and takes the next one received as its reply, so calls must strictly
    // alternate with replies. A failing ASSERT leaves only the lambda; the test body goes on with
    // whatever in holds.
    auto exchange = [&](const BfcpPacket& out, BfcpMessage* in) {
        ASSERT_EQ(ssize_t(out.length), sendto(s, out.data, out.length, 0, (sockaddr*)&to, sizeof to));
        BfcpPacket p;
        bfcp_packet_clear(&p);
        ssize_t n = recv(s, p.data, sizeof p.data, 0);
        ASSERT_GT(n, 0);
        p.length = uint32_t(n);
        bool more = true;
        ASSERT_TRUE(bfcp_msg_decode(in, &p, &more)) << hexOf(p.data, p.length);
        EXPECT_FALSE(more);
    };

    BfcpPacket p;
    BfcpMessage m, in;
    bfcp_build_hello(&p, &m, 77, 9, 1);
    exchange(p, &in);
    EXPECT_EQ(BFCP_HELLO_ACK, in.primitive);
    EXPECT_EQ(1, in.transactionId);
    EXPECT_EQ(9, in.userId);
    EXPECT_EQ(77u, in.conferenceId);
    EXPECT_NE(0, in.supportedPrimitives[0]);

    bfcp_msg_clear(&m);
    bfcp_msg_init(&m, BFCP_FLOOR_REQUEST, 77, 2, 9, 3, 0x22, 0, 0, 0, 0);
    bfcp_msg_encode(&p, &m);
    exchange(p, &in);
    EXPECT_EQ(BFCP_FLOOR_REQUEST_STATUS, in.primitive);
    EXPECT_EQ(2, in.transactionId);
    EXPECT_EQ(BFCP_GRANTED, in.requestStatus);
    EXPECT_EQ(3, in.floorIds[0]);
    // The server chooses this id, and the release has to name it, so it is taken from the reply
    // that granted the floor.
    const uint16_t requestId = in.floorRequestId;

    bfcp_msg_clear(&m);
    bfcp_msg_init(&m, BFCP_FLOOR_RELEASE, 77, 3, 9, 3, requestId, 0, 0, 0, 0);
    bfcp_msg_encode(&p, &m);
    exchange(p, &in);
    EXPECT_EQ(BFCP_FLOOR_REQUEST_STATUS, in.primitive);
    EXPECT_EQ(BFCP_RELEASED, in.requestStatus);
    close(s);

    // The server printed what it decoded of ours, then stopped.
    std::string rest;
    while (fgets(line, sizeof line, server)) rest += line;
    // The loop above ends only when the server closes its output, so the server has to finish by
    // itself after the release.
    EXPECT_EQ(0, pclose(server));
    // The trailing space belongs to the match: "floors= " stands for an empty list, and "floors=3
    // " below rules out 30 or "3,4".
    EXPECT_NE(std::string::npos, rest.find("prim=11 ver=1 conf=77 tid=1 user=9 floors= "));
    EXPECT_NE(std::string::npos, rest.find("prim=1 ver=1 conf=77 tid=2 user=9 floors=3 "));
    EXPECT_NE(std::string::npos, rest.find("floor 3 granted for user 9"));
    EXPECT_NE(std::string::npos, rest.find("floor 3 released for user 9"));
}

#ifdef TSHARK
// Writes our messages as UDP datagrams into a capture file (raw IPv4 link).
void writeCapture(const char* path, const std::vector<BfcpPacket>& packets) {
    FILE* f = fopen(path, "wb");
    ASSERT_NE(nullptr, f);
    const uint32_t fileHeader[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
    fwrite(fileHeader, sizeof fileHeader, 1, f);
    uint32_t n = 0;
    for (const BfcpPacket& p : packets) {
        // 20 bytes of IPv4 header and 8 of UDP header, with both length fields left zero until the
        // payload is appended. A zero UDP checksum means none was computed.
        std::vector<uint8_t> ip = {0x45, 0, 0,   0, 0, 0, 0,    0,    64,   17,   0, 0, 127, 0,
                                   0,    1, 127, 0, 0, 1, 0x9c, 0x40, 0x0a, 0xc8, 0, 0, 0,   0};  // 40000 -> 2760
        ip.insert(ip.end(), p.data, p.data + p.length);
        // A 12-byte message gives total 40 and udp 20, since the UDP length covers its own header
        // but not the IP one. Both go in high byte first.
        const uint16_t total = uint16_t(ip.size()), udp = uint16_t(ip.size() - 20);
        ip[2] = uint8_t(total >> 8);
        ip[3] = uint8_t(total);
        ip[24] = uint8_t(udp >> 8);
        ip[25] = uint8_t(udp);
        // The packet index serves as the timestamp in seconds. The two equal sizes say that the
        // packet was captured whole.
        const uint32_t record[] = {n++, 0, uint32_t(ip.size()), uint32_t(ip.size())};
        fwrite(record, sizeof record, 1, f);
        fwrite(ip.data(), ip.size(), 1, f);
    }
    fclose(f);
}

// The packet analyser's own dissector finds nothing malformed in ours.
TEST(BfcpLibre, AnalyserReadsOurMessages) {
    const std::vector<BfcpPacket> packets = ourMessages();
    char path[] = "/tmp/bfcp-capture-XXXXXX";
    // Only the unique name is needed; writeCapture opens the file again by that name.
    close(mkstemp(path));
    writeCapture(path, packets);
    // The -d option makes the analyser treat this port as BFCP. Its stderr is dropped so that the
    // lines read below are frame lines only.
    std::string cmd = std::string(TSHARK) + " -r " + path +
                      " -d udp.port==2760,bfcp -T fields -e frame.number -e bfcp.primitive -e _ws.malformed "
                      "-e _ws.expert.message 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, f);
    char line[2048];
    size_t frames = 0;
    while (fgets(line, sizeof line, f)) {
        ++frames;
        unsigned frame = 0, prim = 0;
        const int fields = sscanf(line, "%u\t%u", &frame, &prim);
        EXPECT_EQ(nullptr, strstr(line, "malformed")) << line;
        // Frame numbers start at 1, so this check must precede the use of packets[frame - 1].
        ASSERT_TRUE(frame >= 1 && frame <= packets.size()) << line;
        // The legacy acknowledgements are no standard primitive: the analyser
        // leaves them undissected.
        const uint8_t sent = packets[frame - 1].data[1];
        // Skips only the two checks on the primitive; the frame has already been counted and
        // searched for "malformed".
        if (sent >= BFCP_LEGACY_FLOOR_REQUEST_STATUS_ACK) continue;
        EXPECT_EQ(2, fields) << line;
        EXPECT_EQ(sent, prim) << line;
    }
    EXPECT_EQ(0, pclose(f));
    EXPECT_EQ(packets.size(), frames);
    unlink(path);
}
#endif

}  // namespace
