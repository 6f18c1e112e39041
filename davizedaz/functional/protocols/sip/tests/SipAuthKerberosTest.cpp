// Kerberos tokens through the GSSAPI back end of the security layer, taken
// by gss_accept_sec_context with the service key: a KDC for a realm of its
// own is made at test time and runs on loopback in the test's namespace.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sip/sipauth.h"
#include "win32/Sspi.h"

namespace {

// This bounds the wait for the KDC in SetUpTestSuite, which measures it on the steady clock so
// that a change of the wall clock cannot stretch or cut it.
constexpr auto kDeadline = std::chrono::seconds(30);

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The kernel lists IPv4 sockets in this table with the port as four upper-case hex digits, so 8888
// is searched for as ":22B8 ". The colon and the trailing space tie the match to a whole port
// field.
bool tcpPortBound(int port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    char want[16];
    snprintf(want, sizeof want, ":%04X ", port);
    while (std::getline(f, line))
        if (line.find(want) != std::string::npos && line.find(want) < 30) return true;
    return false;
}

class Kdc : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps two test processes running at once from sharing a
        // database.
        dir = "/tmp/sipauth-kdc-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        // With DNS lookup and canonicalisation off, the KDC is found at the loopback address and
        // the host in a service principal is used as written, so the invented names need no
        // resolver. Each temporary stream closes at the end of its statement, which puts the file
        // on disk before the tools below read it.
        std::ofstream(dir + "/krb5.conf") << "[libdefaults]\n default_realm = TOLQ.TEST\n dns_lookup_kdc = false\n"
                                             " dns_canonicalize_hostname = false\n rdns = false\n"
                                             "[realms]\n TOLQ.TEST = {\n  kdc = 127.0.0.1:8888\n }\n";
        std::ofstream(dir + "/kdc.conf") << "[kdcdefaults]\n kdc_ports = 8888\n kdc_tcp_ports = 8888\n"
                                            "[realms]\n TOLQ.TEST = {\n  database_name = " +
                                                dir +
                                                "/principal\n"
                                                "  key_stash_file = " +
                                                dir + "/stash\n  acl_file = " + dir +
                                                "/acl\n }\n"
                                                "[logging]\n kdc = FILE:" +
                                                dir + "/kdc.log\n";
        // The variables must be set before system() and fork(), because the tools and the KDC
        // inherit them. The GSSAPI calls in this process use them too: the cache for the client,
        // the keytab for accept().
        setenv("KRB5_CONFIG", (dir + "/krb5.conf").c_str(), 1);
        setenv("KRB5_KDC_PROFILE", (dir + "/kdc.conf").c_str(), 1);
        setenv("KRB5CCNAME", ("FILE:" + dir + "/ccache").c_str(), 1);
        setenv("KRB5_KTNAME", ("FILE:" + dir + "/sip.keytab").c_str(), 1);
        std::string q = " >>" + dir + "/setup.log 2>&1";
        // Order matters: the database comes before its principals, and the service principal
        // before its key can be written to the keytab. The chain stops at the first failure, and
        // the output goes to setup.log for SetUp to print.
        ok =
            system(("kdb5_util create -s -r TOLQ.TEST -P master-pw" + q).c_str()) == 0 &&
            system(("kadmin.local -r TOLQ.TEST -q 'addprinc -pw alice-pw alice'" + q).c_str()) == 0 &&
            system(("kadmin.local -r TOLQ.TEST -q 'addprinc -randkey sip/host.tolq.test'" + q).c_str()) == 0 &&
            system(("kadmin.local -r TOLQ.TEST -q 'ktadd -k " + dir + "/sip.keytab sip/host.tolq.test'" + q).c_str()) ==
                0;
        if (!ok) return;
        // The -n option keeps krb5kdc in the foreground, so this pid stays that of the KDC and
        // TearDownTestSuite can stop it.
        pid = fork();
        if (pid == 0) {
            execlp("krb5kdc", "krb5kdc", "-n", "-r", "TOLQ.TEST", nullptr);
            // If exec fails, the child must leave at once, without running the exit handlers it
            // shares with the test process.
            _exit(127);
        }
        auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!tcpPortBound(8888) && std::chrono::steady_clock::now() < end) usleep(20000);
        // The loop may have ended by timeout, so the port is checked once more to decide the
        // result.
        ok = tcpPortBound(8888);
    }
    static void TearDownTestSuite() {
        // The guard matters because pid is -1 before the fork and after a failed one, and kill()
        // with -1 would signal every process it is allowed to reach.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    void SetUp() override {
        // A failed suite setup is reported here, in each test, with both logs as the reason.
        ASSERT_TRUE(ok) << slurp(dir + "/setup.log") << slurp(dir + "/kdc.log");
        Sspi_setDeterministic(false);
    }

    // The service side: the client principal the token proves, or "" when refused.
    static std::string accept(const std::string& base64Token) {
        std::string raw(base64Token.size(), '\0');
        // The decoder turns every 4 characters into 3 bytes and counts padding as zero bytes, so
        // the result is trimmed next. For "QUI=" it returns 3, one "=" is taken off, and 2 bytes
        // remain.
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&raw[0]),
                                reinterpret_cast<const unsigned char*>(base64Token.data()), int(base64Token.size()));
        if (n < 0) return "";
        raw.resize(size_t(n) - (base64Token.size() - base64Token.find_last_not_of('=') - 1));
        OM_uint32 minor;
        gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
        gss_buffer_desc in = {raw.size(), &raw[0]};
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        gss_name_t src = GSS_C_NO_NAME;
        // With no credential given, the acceptor uses its default one, the key in the keytab named
        // by KRB5_KTNAME. The token has to complete the context in this single call; any other
        // status yields "".
        OM_uint32 major = gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                                 &src, nullptr, &out, nullptr, nullptr, nullptr);
        gss_release_buffer(&minor, &out);
        std::string who;
        if (major == GSS_S_COMPLETE) {
            gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
            gss_display_name(&minor, src, &name, nullptr);
            who.assign(static_cast<char*>(name.value), name.length);
            gss_release_buffer(&minor, &name);
        }
        gss_release_name(&minor, &src);
        gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        return who;
    }

    static std::string dir;
    static pid_t pid;
    static bool ok;
};
std::string Kdc::dir;
pid_t Kdc::pid = -1;
bool Kdc::ok = false;

TEST_F(Kdc, ConfiguredCredentialsGiveATokenTheServiceAccepts) {
    // The count is compared again after all cases, so a handle left behind by a refused logon
    // fails the test as well.
    const int handles = Sspi_openHandles();
    struct Case {
        const char* user;
        const char* password;
        bool accepted;
    } cases[] = {
        {"alice", "alice-pw", true},
        {"alice", "wrong-pw", false},
        {"nobody", "alice-pw", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        KerberosCredentials k;
        ASSERT_EQ(KERBEROS_setCredentials(&k, c.user, c.password, "TOLQ.TEST"), 0);
        char token[4096];
        int n = KERBEROS_createRequestData(&k, "SIP Communications Service", "sip/host.tolq.test", token, 4095);
        // Wrong credentials already fail on the client side, while the token is being made, so
        // there is nothing to hand to accept().
        if (!c.accepted) {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_GT(n, 0);
        EXPECT_EQ(accept(token), "alice@TOLQ.TEST");
    }
    EXPECT_EQ(Sspi_openHandles(), handles);
}

TEST_F(Kdc, LoggedOnUserFromTheDefaultCache) {
    // kinit reads the password from the pipe and stores the ticket in the cache named by
    // KRB5CCNAME.
    ASSERT_EQ(system(("echo alice-pw | kinit alice >>" + dir + "/setup.log 2>&1").c_str()), 0);
    KerberosCredentials k;
    // Empty strings give no identity, so the name alice that accept() returns below can come from
    // nothing but the cached ticket.
    ASSERT_EQ(KERBEROS_setCredentials(&k, "", "", ""), 0);
    char token[4096];
    int n = KERBEROS_createRequestData(&k, "r", "sip/host.tolq.test", token, 4095);
    ASSERT_GT(n, 0);
    EXPECT_EQ(accept(token), "alice@TOLQ.TEST");
    // An unknown service gets no token.
    EXPECT_EQ(KERBEROS_createRequestData(&k, "r", "sip/unknown.tolq.test", token, 4095), -1);
}

}  // namespace
