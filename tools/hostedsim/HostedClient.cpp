/*
 * Judges certificates on request from the thin client and prints the telemetry it returns, with an
 * Agent's queues as transport. Loading a CA file fills the trust store and, the first time, opens
 * the certificate queues; requests then reach OnCertRequest, which reports them, runs Judge and
 * pushes a verdict back. Telemetry has its own pair of queues, opened by command before a request
 * can be sent, and OnTelemetryAnswer unpacks the replies. Both handlers run inside the agent's
 * lock, while the trust store has a separate mutex because a command can replace it.
 */
#include "HostedClient.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "CertDataMessage.pb.h"
#include "TelemetryDataMessage.pb.h"

namespace hostedsim {
namespace {

// Go by the constants, not the queue names, for direction: certificate requests arrive on
// Stream_CertData and verdicts leave on Stream_CertRequest. For telemetry the requests leave on
// Stream_TelemetryRequest and the answers arrive on Stream_TelemetryData.
const char* const kCertRequests = "Stream_CertData";
const char* const kCertVerdicts = "Stream_CertRequest";
const char* const kTelemetryRequests = "Stream_TelemetryRequest";
const char* const kTelemetryAnswers = "Stream_TelemetryData";

// The agent's socket types: it pushes to a local receiving stream, pulls from a sending one.
constexpr int kAgentPushes = 8;
constexpr int kAgentPulls = 7;

// Lets a unique_ptr own a certificate, so the early return in Judge also frees those already read.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A text as one printable token: quoted, with quotes, backslashes and
// anything outside printable ASCII escaped.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so bytes from 0x80 up compare as large values and format as two hex digits; a
    // signed char would be sign-extended.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            // Room for the backslash, the x, two digits and the terminator: a newline becomes
            // \x0a.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    // An empty list becomes "-", so the field on the printed line is not left blank.
    return out.empty() ? "-" : out;
}

std::string TypeName(int type) {
    switch (type) {
        case tolq::communication::eTelemetryClientDataRequest: return "eTelemetryClientDataRequest";
        case tolq::communication::eTelemetryReply: return "eTelemetryReply";
        case tolq::communication::eTelemetryClientData: return "eTelemetryClientData";
        default: return std::to_string(type);
    }
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

HostedClient::HostedClient(Agent* agent, std::function<void(const std::string&)> say)
    : agent_(agent), say_(std::move(say)) {}

// The consumers given to the agent capture this, so the object must stay alive for as long as the
// agent can deliver messages.
HostedClient::~HostedClient() {
    if (trusted_) X509_STORE_free(trusted_);
}

// The new store is filled completely before it replaces the old one, so a file that cannot be read
// leaves the previous trust in place. It can be called again to change the CA.
bool HostedClient::LoadCa(const std::string& path, std::string& error) {
    X509_STORE* store = X509_STORE_new();
    if (!store || X509_STORE_load_file(store, path.c_str()) != 1) {
        X509_STORE_free(store);
        // OpenSSL keeps a per-thread error queue; emptying it stops this failure from showing up
        // in a later, unrelated call.
        ERR_clear_error();
        error = "cannot read CA file " + path;
        return false;
    }
    {
        // This lock must be released before the agent is called below. OnCertRequest takes it
        // while the agent's lock is held, so taking the two in the reverse order here could
        // deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(trusted_, store);
    }
    // After the swap this is the previous store, or null on the first load. Freeing it drops one
    // reference; a check in progress holds its own.
    if (store) X509_STORE_free(store);
    // The exchange lets the queues be set up once, however often a CA is loaded. It happens after
    // the store is in place, and each consumer is set before its queue opens so that no request
    // lands in the inbox.
    if (!certQueuesOpen_.exchange(true)) {
        agent_->Consume(kCertRequests, [this](const Bytes& b) { OnCertRequest(b); });
        agent_->Open(kCertRequests, kAgentPushes);
        agent_->Open(kCertVerdicts, kAgentPulls);
    }
    return true;
}

void HostedClient::OpenTelemetry() {
    // Later calls return here, so repeating the command neither replaces the consumer nor
    // announces the queues again.
    if (telemetryOpen_.exchange(true)) return;
    agent_->Consume(kTelemetryAnswers, [this](const Bytes& b) { OnTelemetryAnswer(b); });
    agent_->Open(kTelemetryAnswers, kAgentPushes);
    agent_->Open(kTelemetryRequests, kAgentPulls);
}

// Checks the first certificate as the server's own; the rest only help to build a path to the
// trusted store and are not trusted themselves. On false, reason holds the text to print.
bool HostedClient::Judge(X509_STORE* trusted, const std::vector<std::string>& pems,
                         const std::vector<std::string>& serverNames, std::string& reason) {
    if (!trusted) {
        reason = "no CA loaded";
        return false;
    }
    if (pems.empty()) {
        reason = "no certificate";
        return false;
    }
    std::vector<X509Ptr> certs;
    for (const std::string& pem : pems) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        // Reads one certificate from each string, so a chain has to arrive as separate entries.
        X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        if (!cert) {
            ERR_clear_error();
            reason = "unreadable PEM";
            return false;
        }
        certs.emplace_back(cert);
    }
    STACK_OF(X509)* chain = sk_X509_new_null();
    // The stack borrows its pointers and certs keeps ownership, which is why the stack alone is
    // freed afterwards and not its elements.
    for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(chain, certs[i].get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool valid = ctx && X509_STORE_CTX_init(ctx, trusted, certs[0].get(), chain) == 1;
    if (valid) {
        // Requires the chain to be acceptable for a TLS server, not merely correctly signed. It
        // must follow the init call, which sets up the context's parameters.
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        valid = X509_verify_cert(ctx) == 1;
        // The error code lives in the context, so it has to be read before the context is freed.
        if (!valid) reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    } else {
        reason = "cannot set up the check";
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_free(chain);
    // One matching name is enough. With an empty list the chain result stands alone, as for a
    // single request, which carries no names. Comparing with 1 keeps the negative error results of
    // X509_check_host from counting as a match.
    if (valid && !serverNames.empty()) {
        valid = false;
        for (const std::string& name : serverNames)
            if (X509_check_host(certs[0].get(), name.data(), name.size(), 0, nullptr) == 1) valid = true;
        if (!valid) reason = "no server name matches";
    }
    ERR_clear_error();
    return valid;
}

void HostedClient::OnCertRequest(const Bytes& bytes) {
    // Counted before parsing, so broken, ignored and unanswered requests are included, whereas the
    // verdict counter covers answers only.
    ++certRequests_;
    CertificateVC::CertMessage message;
    if (!message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        say_("CERT broken " + std::to_string(bytes.size()));
        return;
    }
    std::vector<std::string> pems, names;
    std::string identifier, kind;
    // The outer message holds a type and the serialized inner message; the type decides which
    // class the data is parsed as.
    if (message.type() == CertificateVC::eCertX509VerifyRequest) {
        CertificateVC::CertX509Data data;
        data.ParsePartialFromString(message.data());
        kind = "single";
        // Adds an entry even when the certificate is empty, so Judge then reports "unreadable
        // PEM", whereas a store request with an empty list gives "no certificate".
        pems.push_back(data.certificate());
        identifier = data.identifier();
    } else if (message.type() == CertificateVC::eCertX509StoreVerifyRequest) {
        CertificateVC::CertX509StoreData data;
        data.ParsePartialFromString(message.data());
        kind = "store";
        pems.assign(data.certificates().begin(), data.certificates().end());
        names.assign(data.fqdns().begin(), data.fqdns().end());
        identifier = data.identifier();
    } else {
        say_("CERT ignored type " + std::to_string(message.type()));
        return;
    }
    say_("CERT request " + kind + " certs=" + std::to_string(pems.size()) + " fqdns=" + Joined(names) +
         " id=" + Quoted(identifier));
    if (!judging_) {
        say_("CERT unanswered");
        return;
    }
    X509_STORE* trusted = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes a reference of its own under the lock, so the check can run unlocked while a new
        // CA is loaded. If no reference is obtained, Judge is given null and answers invalid.
        if (trusted_ && X509_STORE_up_ref(trusted_) == 1) trusted = trusted_;
    }
    std::string reason;
    const bool valid = Judge(trusted, pems, names, reason);
    if (trusted) X509_STORE_free(trusted);

    CertificateVC::CertX509VerifiedResult result;
    // Only the flag is put in the answer; the reason appears just in the printed line.
    result.set_isvalid(valid);
    CertificateVC::CertMessage answer;
    answer.set_type(CertificateVC::eCertX509VerifyResult);
    answer.set_data(result.SerializeAsString());
    // Printed first, so a driver sees the verdict before the thin client can act on it.
    ++verdicts_;
    say_(valid ? std::string("CERT verdict valid") : "CERT verdict invalid " + Quoted(reason));
    agent_->PushData(kCertVerdicts, ToBytes(answer.SerializeAsString()));
}

void HostedClient::OnTelemetryAnswer(const Bytes& bytes) {
    using namespace tolq::communication;
    // The number appears on the first and the last line of the report, so a reader can tell where
    // one answer ends even if it was broken or of another type.
    const int index = ++telemetryAnswers_;
    const std::string tag = "TELEMETRY ";
    TelemetryMessage message;
    const bool parsed = message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
    say_(tag + "answer " + std::to_string(index) + " bytes=" + std::to_string(bytes.size()) +
         " type=" + (parsed && message.has_type() ? TypeName(message.type()) : "-"));
    // The data is nested three deep: the message holds a serialized TelemetryData, whose sections
    // are serialized messages again. Each section is tested separately, so a missing one does not
    // hide the others.
    if (parsed && message.type() == eTelemetryClientData) {
        TelemetryData data;
        data.ParsePartialFromString(message.data());
        // Keeps absent and empty apart: an unset field prints as -, a field set to an empty text
        // as "".
        auto field = [](bool has, const std::string& value) { return has ? Quoted(value) : std::string("-"); };
        if (data.has_platformdata()) {
            TelemetryPlatformData p;
            p.ParsePartialFromString(data.platformdata());
            say_(tag + "platform CPU=" + field(p.has_cpu(), p.cpu()) +
                 " NumberOfCores=" + field(p.has_numberofcores(), p.numberofcores()) + " PhysicalMemory=" +
                 (p.has_physicalmemory() ? std::to_string(p.physicalmemory()) : std::string("-")));
        } else {
            say_(tag + "platform missing");
        }
        if (data.has_systemdata()) {
            TelemetrySystemData s;
            s.ParsePartialFromString(data.systemdata());
            say_(tag + "system Type=" + field(s.has_type(), s.type()) + " Name=" + field(s.has_name(), s.name()) +
                 " Distribution=" + field(s.has_distribution(), s.distribution()) +
                 " Version=" + field(s.has_version(), s.version()));
        } else {
            say_(tag + "system missing");
        }
        if (data.has_productdata()) {
            TelemetryProductData p;
            p.ParsePartialFromString(data.productdata());
            say_(tag + "product Version=" + field(p.has_version(), p.version()) +
                 " InstallationID=" + field(p.has_installationid(), p.installationid()));
        } else {
            say_(tag + "product missing");
        }
    } else if (!parsed) {
        say_(tag + "broken");
    }
    say_(tag + "end " + std::to_string(index));
}

void HostedClient::SendTelemetryRequest(const Bytes& bytes) {
    agent_->PushData(kTelemetryRequests, bytes);
    say_("TELEMETRY sent " + std::to_string(bytes.size()));
}

// Returns false only for a command word it does not know. Wrong arguments print an ERROR line and
// return true, because the command was still handled here.
bool HostedClient::Command(const std::string& cmd, std::istream& in) {
    if (cmd == "ca") {
        // ca FILE: trust the certificates of a PEM file and serve certificate requests
        std::string path, error;
        in >> path;
        if (!LoadCa(path, error)) say_("ERROR " + error);
        else say_("OK ca");
    } else if (cmd == "judge") {
        // judge on|off: with off, requests are reported but never answered
        std::string v;
        in >> v;
        judging_ = v != "off";
        say_("OK judge");
    } else if (cmd == "certcount") {
        say_("CERT count requests=" + std::to_string(certRequests_) + " verdicts=" + std::to_string(verdicts_));
    } else if (cmd == "telemetry") {
        // telemetry open | request | empty | type N | count
        std::string what;
        in >> what;
        if (what == "open") {
            OpenTelemetry();
            say_("OK telemetry");
        } else if (what == "count") {
            say_("TELEMETRY count " + std::to_string(telemetryAnswers_));
        } else if (what == "request" || what == "empty" || what == "type") {
            // Without the open queues an answer would find no local queue and the agent would
            // report it as unroutable.
            if (!telemetryOpen_) {
                say_("ERROR telemetry queues not open (telemetry open)");
                return true;
            }
            if (what == "empty") {
                SendTelemetryRequest(Bytes());
                return true;
            }
            // The default serves "request"; "type" overwrites it with the number read.
            int type = tolq::communication::eTelemetryClientDataRequest;
            if (what == "type" && !(in >> type)) {
                say_("ERROR telemetry type needs a number");
                return true;
            }
            // Written by hand so that numbers outside the enum can be sent too: field 1, varint.
            Bytes request{0x08};
            // Widening to 64 bits with the sign first makes a negative number a ten-byte varint,
            // as protobuf encodes negative enum values. Type 300 gives the bytes 08 ac 02, and
            // type 0 still gives 08 00, since the test comes after the loop is entered.
            for (uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(type));; v >>= 7) {
                if (v < 0x80) {
                    request.push_back(static_cast<uint8_t>(v));
                    break;
                }
                // The cast keeps the low eight bits: seven bits of the value plus the flag that
                // another byte follows.
                request.push_back(static_cast<uint8_t>(v | 0x80));
            }
            SendTelemetryRequest(request);
        } else {
            say_("ERROR unknown telemetry command: " + what);
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace hostedsim
