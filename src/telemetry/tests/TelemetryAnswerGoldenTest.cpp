// The manager's answer against hand-written golden bytes, each level read back
// by the protocol compiler's own decoder.
#include "StreamDouble.h"
#include "telemetry/TelemetryDataManager.h"

#include "win32/Registry.h"
#include "win32/SystemInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

// Puts the bytes in a temporary file, feeds it to protoc --decode for the named message type and
// returns the printed text.
std::string Decode(const std::string& type, const std::string& bytes) {
    // mkstemp fills in the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char path[] = "/tmp/telemetryschemaXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    close(fd);
    // Standard error is merged into the output, so a protoc complaint shows up in the failed
    // comparison. TELEMETRY_PROTO_DIR has to be a string literal for the joining to compile.
    const std::string command = std::string(PROTOC) + " --decode=" + type + " -I " TELEMETRY_PROTO_DIR
                                " TelemetryDataMessage.proto < " + path + " 2>&1";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        pclose(pipe);
    }
    unlink(path);
    return text;
}

TEST(TelemetryAnswer, MatchesTheGoldenBytes) {
    char folder[] = "/tmp/telemetryregXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    win32::setRegistryRoot(folder);  // empty registry: no product, no product name
    win32::testing::setProcessorBrandSource([](std::string& out) {
        out = "CPU";
        return true;
    });
    win32::testing::setMemorySource([](uint64_t& out) {
        // In kilobytes: 8388608 / 1048576 = 8, the \x08 that ends the platform record below.
        out = 8388608;
        return true;
    });
    win32::testing::setSuiteMask(0);

    telemetry_test::StreamBench bench;
    std::string answer;
    {
        // The inner scope destroys the manager while the bench and the platform hooks are still in
        // place.
        tolq::qzc::TelemetryDataManager manager(bench.Functions());
        // Tag 08 is field 1 as a varint, and 01 is the request type.
        bench.Get("Stream_TelemetryRequest")->Deliver(std::string("\x08\x01", 2));
        ASSERT_EQ(1u, bench.Get("Stream_TelemetryData")->Sent().size());
        answer = bench.Get("Stream_TelemetryData")->Sent()[0];
    }
    win32::testing::setProcessorBrandSource(nullptr);
    win32::testing::setMemorySource(nullptr);
    win32::setRegistryRoot("");
    std::filesystem::remove_all(folder);

    // The literal is split before "CPU" because C is a hex digit and would be read as part of
    // \x03. The explicit lengths here and below keep embedded zero bytes, at which a plain C
    // string would end.
    const std::string platform("\x0a\x03" "CPU" "\x18\x08", 7);
    const std::string system("\x0a\x07" "Windows" "\x12\x00\x1a\x08" "Standard" "\x22\x00", 23);
    const std::string product("\x0a\x00\x12\x00", 4);
    // Records follow their field numbers, platform, system, product, not the order of the setter
    // calls or the collector type numbers. Each length byte matches its record: 07 is 7, 17 is 23
    // and 04 is 4.
    const std::string data = std::string("\x0a\x07", 2) + platform + std::string("\x12\x17", 2) + system +
                             std::string("\x1a\x04", 2) + product;
    // Hex 28 is 40, the size of data: 2+7 for platform, 2+23 for system and 2+4 for product.
    const std::string golden = std::string("\x08\x03\x12\x28", 4) + data;
    EXPECT_EQ(golden, answer);

    struct Case {
        const char* type;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"tolq.communication.TelemetryMessage", std::string("\x08\x03", 2), "Type: eTelemetryClientData\n"},
        {"tolq.communication.TelemetryPlatformData", platform, "CPU: \"CPU\"\nPhysicalMemory: 8\n"},
        {"tolq.communication.TelemetrySystemData", system,
         "Type: \"Windows\"\nName: \"\"\nDistribution: \"Standard\"\nVersion: \"\"\n"},
        {"tolq.communication.TelemetryProductData", product, "Version: \"\"\nInstallationID: \"\"\n"},
        {"tolq.communication.TelemetryMessage", std::string("\x08\x01", 2), "Type: eTelemetryClientDataRequest\n"},
    };
    // Decoding the hand-written bytes checks them against the schema itself, so a mistake shared
    // by the golden bytes and the serialiser would still show.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.text, Decode(c.type, c.bytes));
    }
    // The answer's envelope begins with its type, then field 2 holding the data.
    EXPECT_EQ(0u, Decode("tolq.communication.TelemetryMessage", golden).rfind("Type: eTelemetryClientData\nData: ", 0));
}

}  // namespace
