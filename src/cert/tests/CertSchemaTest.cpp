// The certificate schema against hand-written golden bytes, read back by the
// protocol compiler's own decoder.
#include "CertDataMessage.pb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Runs protoc --decode=<type> (or --decode_raw when type is empty) over bytes.
std::string Decode(const std::string& type, const std::string& bytes) {
    // mkstemp replaces the six X's in place, so the path has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/certschemaXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    close(fd);
    const std::string how = type.empty() ? "--decode_raw" : "--decode=" + type + " -I " CERT_PROTO_DIR " CertDataMessage.proto";
    // Stderr is merged into the output, so an error message from protoc shows up in the failed
    // comparison. If popen fails, the text stays empty and matches none of the expected texts.
    const std::string command = std::string(PROTOC) + " " + how + " < " + path + " 2>&1";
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

TEST(CertSchema, GoldenBytesDecodeToTheDeclaredFields) {
    struct Case {
        const char* type;
        // The length is passed explicitly because a zero byte, as in 08 00, would end a C string
        // early. The store case splits its literals because a hex escape would take the letter a
        // or b after it as a further digit.
        std::string bytes;
        const char* text;
    } cases[] = {
        {"CertificateVC.CertMessage", std::string("\x08\x03\x12\x02\x08\x01", 6),
         "Type: eCertX509VerifyResult\nData: \"\\010\\001\"\n"},
        {"CertificateVC.CertX509Data", std::string("\x0a\x03PEM\x12\x00", 7),
         "certificate: \"PEM\"\nidentifier: \"\"\n"},
        {"CertificateVC.CertX509StoreData", std::string("\x0a\x01" "a\x0a\x01" "b\x12\x03x.y\x1a\x02id", 15),
         "certificates: \"a\"\ncertificates: \"b\"\nfqdns: \"x.y\"\nidentifier: \"id\"\n"},
        {"CertificateVC.CertX509VerifiedResult", std::string("\x08\x00", 2), "isValid: false\n"},
        {"CertificateVC.CertMessage", std::string("\x08\x02", 2), "Type: eCertX509StoreVerifyRequest\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.text, Decode(c.type, c.bytes));
    }
}

TEST(CertSchema, GeneratedClassesWriteTheGoldenBytes) {
    CertificateVC::CertX509VerifiedResult result;
    result.set_isvalid(true);
    CertificateVC::CertMessage message;
    message.set_type(CertificateVC::eCertX509VerifyResult);
    message.set_data(result.SerializeAsString());
    // 08 03 is field 1 as a varint with value 3; 12 02 opens field 2 with a length of 2, and the
    // last two bytes are the serialized result, 08 01.
    EXPECT_EQ(std::string("\x08\x03\x12\x02\x08\x01", 6), message.SerializeAsString());

    CertificateVC::CertX509StoreData store;
    store.set_identifier("id");
    EXPECT_EQ(std::string("\x1a\x02id", 4), store.SerializeAsString()) << "empty lists write nothing";
    EXPECT_TRUE(store.IsInitialized());

    CertificateVC::CertX509Data data;
    data.set_certificate("PEM");
    // The check looks only at presence: set_identifier("") would be enough to satisfy it.
    EXPECT_FALSE(data.IsInitialized()) << "identifier is required";
}

TEST(CertSchema, EnumHasNoZeroAndUnsetTypeReadsAsFirstValue) {
    EXPECT_FALSE(CertificateVC::CertDataMessageType_IsValid(0));
    EXPECT_TRUE(CertificateVC::CertDataMessageType_IsValid(3));
    EXPECT_FALSE(CertificateVC::CertDataMessageType_IsValid(4));

    CertificateVC::CertMessage message;
    // Type is required, so an empty block fails to parse, yet type() still returns the first enum
    // value. The verifier reads type() even after a failed parse, so it matters that this default
    // is not eCertX509VerifyResult.
    EXPECT_FALSE(message.ParseFromArray("", 0));
    EXPECT_EQ(CertificateVC::eCertX509VerifyRequest, message.type());
    EXPECT_FALSE(message.ParseFromArray("\x08\x04", 2));
    EXPECT_FALSE(message.has_type());
    // The value 4 went to the unknown fields and left Type unset, so only the partial call can
    // serialize the message. TypeOverridden in the verifier depends on this behaviour.
    EXPECT_EQ(std::string("\x08\x04", 2), message.SerializePartialAsString()) << "the unknown value is kept";
}

}  // namespace
