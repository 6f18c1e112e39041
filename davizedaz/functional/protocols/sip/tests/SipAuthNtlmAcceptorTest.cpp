// NTLM through the GSSAPI back end of the security layer, answered by
// gss-ntlmssp's own acceptor with a user file made at test time
// (NTLM_USER_FILE). Our answers are connectionless NTLM, whose first server
// message is a CHALLENGE made from an empty token; GSSAPI's dispatch layer
// cannot route an empty token to a mechanism, so the acceptor's entry points
// are taken from the mechanism module itself.
#include <dlfcn.h>
#include <glib.h>
#include <gssapi/gssapi.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "SipMsgText.h"
#include "sip/sipauth.h"
#include "sipauthint.h"
#include "win32/Sspi.h"

namespace {

// The quotes belong to the values: they go into the challenge headers and into
// sipauth_signatureText as they stand.
const char kRealm[] = "\"SIP Communications Service\"";
const char kTarget[] = "\"sip/edge.tolq.test\"";

// The encoder writes 4 characters for every 3 bytes begun, plus a terminating zero, hence the
// extra byte. For 5 bytes the buffer holds 9, the encoder returns 8, and the string is cut to 8.
std::string b64(const void* data, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), static_cast<const unsigned char*>(data), int(n));
    out.resize(size_t(len));
    return out;
}

// Padding is decoded as zero bytes and has to be taken off again: "QUJDRA==" decodes to 6 bytes,
// two "=" are subtracted, and "ABCD" remains. Input that is not Base64 gives an empty string.
std::string unb64(const std::string& s) {
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(s.data()),
                            int(s.size()));
    if (n < 0) return std::string();
    out.resize(size_t(n) - (s.size() - s.find_last_not_of('=') - 1));
    return out;
}

// Turns "\"auth\"" into "auth"; a value that does not begin with a quote comes back unchanged.
std::string unq(const std::string& s) { return s.size() >= 2 && s[0] == '"' ? s.substr(1, s.size() - 2) : s; }

// Upper-case digits, high half first, so the byte 0x5E becomes "5E". Going through unsigned char
// keeps the table index from turning negative for bytes above 0x7F.
std::string hex(const void* data, size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<const unsigned char*>(data)[i];
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// The From, To, Call-ID and CSeq values are fixed, so two responses with the same status differ
// just in the extra lines. That lets a test compute a signature over one response and send it in
// another. Each extra entry is a whole header line without its line end.
std::unique_ptr<SipMsg> response(int status, const std::vector<std::string>& extra) {
    std::string t = "SIP/2.0 " + std::to_string(status) +
                    " Whatever\r\nVia: SIP/2.0/TLS 127.0.0.1;branch=z9hG4bK1\r\n"
                    "From: <sip:alice@tolq.test>;tag=ft1\r\nTo: <sip:alice@tolq.test>;tag=tt2\r\nCall-ID: call-1\r\n"
                    "CSeq: 7 REGISTER\r\n";
    for (const std::string& l : extra) t += l + "\r\n";
    t += "Content-Length: 0\r\n\r\n";
    return siptext::parse(t);
}

// gss-ntlmssp's acceptor, its own entry points (same signatures as GSSAPI's).
class Acceptor {
public:
    Acceptor() {
        // RTLD_LOCAL keeps the module's symbols, which have the same names as those of the GSSAPI
        // library, out of the global scope. If loading fails, the pointers stay null and ok() is
        // false.
        lib_ = dlopen(GSS_NTLMSSP_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (!lib_) return;
        accept_ = reinterpret_cast<decltype(accept_)>(dlsym(lib_, "gss_accept_sec_context"));
        delete_ = reinterpret_cast<decltype(delete_)>(dlsym(lib_, "gss_delete_sec_context"));
        getMic_ = reinterpret_cast<decltype(getMic_)>(dlsym(lib_, "gss_get_mic"));
        verifyMic_ = reinterpret_cast<decltype(verifyMic_)>(dlsym(lib_, "gss_verify_mic"));
        displayName_ = reinterpret_cast<decltype(displayName_)>(dlsym(lib_, "gss_display_name"));
        releaseName_ = reinterpret_cast<decltype(releaseName_)>(dlsym(lib_, "gss_release_name"));
    }
    ~Acceptor() {
        OM_uint32 minor;
        // The context and the name have to be released before dlclose, because the functions that
        // release them live in the module. Both stay empty until a step has run, so a module that
        // failed to load is never called here.
        if (ctx_ != GSS_C_NO_CONTEXT) delete_(&minor, &ctx_, GSS_C_NO_BUFFER);
        if (src_ != GSS_C_NO_NAME) releaseName_(&minor, &src_);
        if (lib_) dlclose(lib_);
    }
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;
    // Must be true before any other method is used, since they call through these pointers without
    // a check.
    bool ok() const { return accept_ && delete_ && getMic_ && verifyMic_ && displayName_ && releaseName_; }

    // One acceptor step: the token to send back (Base64, "" for none) and the major status.
    OM_uint32 step(const std::string& in, std::string* out) {
        // The context is kept in ctx_ between calls: the first step creates it and makes the
        // CHALLENGE, the second takes the AUTHENTICATE and on success leaves the client's name in
        // src_. A new exchange therefore needs a new Acceptor.
        OM_uint32 minor;
        gss_buffer_desc inBuf = {in.size(), in.empty() ? nullptr : const_cast<char*>(in.data())};
        gss_buffer_desc outBuf = GSS_C_EMPTY_BUFFER;
        OM_uint32 major = accept_(&minor, &ctx_, GSS_C_NO_CREDENTIAL, &inBuf, GSS_C_NO_CHANNEL_BINDINGS, &src_, nullptr,
                                  &outBuf, nullptr, nullptr, nullptr);
        *out = outBuf.length ? b64(outBuf.value, outBuf.length) : std::string();
        // The module allocated this buffer itself, not the GSSAPI library linked to the test, so
        // it is freed directly. The same split holds for ctx_ and src_, which go to the module's
        // own functions alone.
        free(outBuf.value);
        return major;
    }
    // Gives "" when no step has produced a client name, which is how the tests see that nobody was
    // accepted.
    std::string who() {
        OM_uint32 minor;
        gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
        if (src_ == GSS_C_NO_NAME || GSS_ERROR(displayName_(&minor, src_, &name, nullptr))) return "";
        // The module counts the terminator in the length.
        std::string s(static_cast<char*>(name.value), strnlen(static_cast<char*>(name.value), name.length));
        free(name.value);
        return s;
    }
    // The server's signature of a text, as rspauth carries it.
    std::string sign(const std::string& text) {
        // Needs the context of a finished handshake, because the signing key comes out of it. The
        // hex form is the one the rspauth parameter takes.
        OM_uint32 minor;
        gss_buffer_desc in = {text.size(), const_cast<char*>(text.data())};
        gss_buffer_desc mic = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(getMic_(&minor, ctx_, GSS_C_QOP_DEFAULT, &in, &mic))) return "";
        std::string s = hex(mic.value, mic.length);
        free(mic.value);
        return s;
    }
    // Turns each pair of hex digits back into a byte, so "5E" becomes 0x5E, and lets the module
    // check the result against the text. As with sign(), the handshake must have completed.
    bool verify(const std::string& text, const std::string& hexSignature) {
        std::string raw;
        for (size_t i = 0; i + 1 < hexSignature.size(); i += 2)
            raw += char(strtoul(hexSignature.substr(i, 2).c_str(), nullptr, 16));
        OM_uint32 minor;
        gss_buffer_desc in = {text.size(), const_cast<char*>(text.data())};
        gss_buffer_desc mic = {raw.size(), &raw[0]};
        return verifyMic_(&minor, ctx_, &in, &mic, nullptr) == GSS_S_COMPLETE;
    }

private:
    // Owned by this object and closed last; the function pointers below are valid for as long as
    // it is open.
    void* lib_ = nullptr;
    gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
    gss_name_t src_ = GSS_C_NO_NAME;
    decltype(&gss_accept_sec_context) accept_ = nullptr;
    decltype(&gss_delete_sec_context) delete_ = nullptr;
    decltype(&gss_get_mic) getMic_ = nullptr;
    decltype(&gss_verify_mic) verifyMic_ = nullptr;
    decltype(&gss_display_name) displayName_ = nullptr;
    decltype(&gss_release_name) releaseName_ = nullptr;
};

class NtlmAcceptor : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // One user per line as domain, name and password. The domain has to match the "CORP" that
        // handshake() passes, and who() reports it before the name.
        userFile = "/tmp/sipauth-ntlm-users-" + std::to_string(getpid());
        std::ofstream(userFile) << "CORP:alice:alice-pw\nCORP:bob:bob-pw\n";
        // Suite setup runs before the first fixture object is built, so the variable is in place
        // before any acceptor loads the module.
        setenv("NTLM_USER_FILE", userFile.c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("NTLM_USER_FILE");
        std::remove(userFile.c_str());
    }
    void SetUp() override {
        Sspi_setDeterministic(false);
        // Taken before the test opens anything, as the base for the comparison in TearDown.
        handles = Sspi_openHandles();
        SIPAUTH_init(ctx.get());
        SIPAUTH_resetState(state.get());
        ASSERT_TRUE(acceptor->ok()) << dlerror();
    }
    void TearDown() override {
        SIPAUTH_init(ctx.get());  // deletes the security context
        EXPECT_EQ(Sspi_openHandles(), handles);
    }
    // The quotes are kept, so a parameter that is present but empty reads as two quote characters,
    // while a missing one reads as "".
    std::string param(const SipAuthHeader& h, const char* name) const {
        const char* v = SipParams_getValue(&h.hdr.params, &h.pool, name, SIP_PARAM_MODE_NOCASE);
        return v ? v : "";
    }
    // Both legs through the scheme choice, each answer handed to the acceptor;
    // the acceptor's status for the AUTHENTICATE comes back.
    OM_uint32 handshake(const char* user, const char* password) {
        // The credentials are set anew on each call, so a test can run several handshakes with
        // different users on the same context.
        SIPAUTH_setCredentials(ctx.get(), user, "CORP", password, "127.0.0.1");
        // The first challenge carries no gssapi-data, and our answer to it must hold an empty one:
        // the client has nothing to send until it has seen the server's CHALLENGE.
        auto first = response(401, {std::string("WWW-Authenticate: NTLM realm=") + kRealm + ", targetname=" + kTarget});
        EXPECT_TRUE(SIPAUTH_handleChallenge(first.get(), ctx.get(), state.get(), ""));
        EXPECT_EQ(param(state->header, "gssapi-data"), "\"\"");
        std::string challenge;
        // Connectionless: no NEGOTIATE; the empty token makes the CHALLENGE.
        EXPECT_EQ(acceptor->step("", &challenge), OM_uint32(GSS_S_CONTINUE_NEEDED));
        EXPECT_FALSE(challenge.empty());
        auto second = response(401, {std::string("WWW-Authenticate: NTLM realm=") + kRealm + ", targetname=" + kTarget +
                                     ", gssapi-data=\"" + challenge + "\""});
        // A refusal by our own side is also reported as a GSSAPI error status, so callers need to
        // look at one value.
        if (!SIPAUTH_handleChallenge(second.get(), ctx.get(), state.get(), "")) return GSS_S_FAILURE;
        // The header value is quoted Base64, while the acceptor takes the raw bytes, so the quotes
        // go first and then the encoding.
        std::string authenticate = unb64(unq(param(state->header, "gssapi-data")));
        EXPECT_FALSE(authenticate.empty());
        std::string none;
        OM_uint32 major = acceptor->step(authenticate, &none);
        // The AUTHENTICATE is the last message of the exchange, so the acceptor must have nothing
        // to send back, whether it accepts or refuses.
        EXPECT_EQ(none, "");
        return major;
    }

    static std::string userFile;
    std::unique_ptr<SipAuthContext> ctx{new SipAuthContext};
    std::unique_ptr<SipAuthState> state{new SipAuthState};
    std::unique_ptr<Acceptor> acceptor{new Acceptor};
    int handles = 0;
};
std::string NtlmAcceptor::userFile;

// The acceptor takes our answer for alice; its signature on the accepting
// response verifies here (rspauth), and ours on the next request verifies there.
TEST_F(NtlmAcceptor, AcceptsOurAnswerAndBothSidesVerifySignatures) {
    // This has to stop the test on failure, since the signatures below need the keys of a
    // completed context.
    ASSERT_EQ(handshake("alice", "alice-pw"), OM_uint32(GSS_S_COMPLETE));
    EXPECT_EQ(acceptor->who(), "CORP\\alice");

    auto probe = response(200, {});
    // The probe has the same status and fixed fields as the response built in the loop, so both
    // sides arrive at the same text. The srand and snum given here must match the ones written
    // into Authentication-Info there.
    const std::string serverText = sipauth_signatureText(probe.get(), "5eed0001", "1", kRealm, kTarget);
    const std::string rspauth = acceptor->sign(serverText);
    // A 16-byte signature written as hex.
    ASSERT_EQ(rspauth.size(), 32u);
    std::string altered = rspauth;
    // Picks a digit that is sure to differ, and keeps length and alphabet valid, so that the
    // refusal can come from the value alone.
    altered[0] = altered[0] == 'A' ? 'B' : 'A';
    // The altered signature goes first: a refusal leaves the context running, so the valid one can
    // still establish it, and signing further down needs it established.
    for (const std::string& sig : {altered, rspauth}) {
        SCOPED_TRACE(sig);
        const bool good = sig == rspauth;
        auto ok = response(200, {"Authentication-Info: NTLM srand=\"5eed0001\", snum=\"1\", qop=\"auth\", targetname=" +
                                 std::string(kTarget) + ", realm=" + kRealm + ", rspauth=\"" + sig + "\""});
        // A refused rspauth resets the attempt: the state is taken again from the accepted legs.
        std::unique_ptr<SipAuthState> saved(new SipAuthState);
        *saved = *state;
        sipauth_copyHeader(&saved->header, &state->header);
        EXPECT_EQ(SIPAUTH_handleResponse(ok.get(), ctx.get(), state.get()), good);
        // The context is not saved and restored as the state is, so it has to come through the
        // refused signature unharmed.
        EXPECT_EQ(ctx->gState, good ? SIPAUTH_G_NTLM_ESTABLISHED : SIPAUTH_G_NTLM_RUNNING);
        if (!good) {
            *state = *saved;
            sipauth_copyHeader(&state->header, &saved->header);
        }
    }

    // This request differs from the responses above in its CSeq number, its Expires header and its
    // To without a tag, so the signature text is built from other fields.
    auto reg = siptext::parse(siptext::join({"REGISTER sip:tolq.test SIP/2.0", "Via: SIP/2.0/TLS h;branch=z9hG4bK9",
                                             "From: <sip:alice@tolq.test>;tag=ft1", "To: <sip:alice@tolq.test>",
                                             "Call-ID: call-1", "CSeq: 8 REGISTER", "Expires: 600"}));
    ASSERT_TRUE(reg);
    SIPAUTH_signMessage(reg.get(), ctx.get());
    // The signature goes into Proxy-Authorization, even though the handshake was run with 401 and
    // WWW-Authenticate.
    ASSERT_EQ(SipMsg_numHeaders(reg.get(), SIPHDR_PROXY_AUTHORIZATION), 1u);
    const SipHdrAuth& h = SipMsg_getHeaderAt(reg.get(), SIPHDR_PROXY_AUTHORIZATION, 0)->auth;
    auto p = [&](const char* n) {
        const char* v = SipParams_getValue(&h.params, &reg->pool, n, SIP_PARAM_MODE_NOCASE);
        return unq(v ? v : "");
    };
    // Our side chose crand and cnum while signing, so they are read back from the header to
    // rebuild the signed text for the acceptor.
    const std::string text = sipauth_signatureText(reg.get(), p("crand").c_str(), p("cnum").c_str(), kRealm, kTarget);
    EXPECT_TRUE(acceptor->verify(text, p("response"))) << text;
    // Another message text does not carry that signature.
    EXPECT_FALSE(acceptor->verify(text + "<x>", p("response")));
}

// A wrong password or a user the acceptor does not know is refused by it.
TEST_F(NtlmAcceptor, RefusesWrongCredentials) {
    // In turn a known user with a wrong password, a known user with the password of another, and a
    // user missing from the file.
    const struct {
        const char* user;
        const char* password;
    } cases[] = {{"alice", "not-alice-pw"}, {"bob", "alice-pw"}, {"carol", "carol-pw"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        // The exchange begins with an empty token, which needs an acceptor without a context from
        // the previous case.
        acceptor.reset(new Acceptor);
        ASSERT_TRUE(acceptor->ok());
        SIPAUTH_resetState(state.get());
        OM_uint32 major = handshake(c.user, c.password);
        // GSS_S_CONTINUE_NEEDED is not an error status, so an acceptor that just asks for more
        // would fail this check too.
        EXPECT_TRUE(GSS_ERROR(major)) << std::hex << major;
        EXPECT_EQ(acceptor->who(), "");
    }
}

}  // namespace
