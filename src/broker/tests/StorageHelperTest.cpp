/*
 * Checks the storage helper both through its own calls and by the files and log entries they
 * leave. Records become files in a temporary folder, whereas the CTL, certificate and private key
 * stay in the object. The fixture sets the debug log level and starts the capture before each
 * test, because many checks rest on captured messages.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "Peers.h"
#include "broker/StorageHelperImpl.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "win32/DataProtection.h"

using tolq::qzc::StorageHelperImpl;
namespace capture = Zvf::cantlow::testing;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A missing file also gives an empty string, so use exists() where absence matters.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class StorageHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The protection key lives in the test's own folder.
        win32::setDataProtectionKeyFile(keyDir.path() + "/protection.key");
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_DEBUG);
        capture::startCapture();
    }
    void TearDown() override { capture::stopCapture(); }
    testpeers::TempDir keyDir;
    testpeers::TempDir dir;
    // Must stay below dir, whose path its initialiser reads; members are built in declaration
    // order.
    StorageHelperImpl storage{dir.path() + "\\"};  // the Windows separator is accepted
};

TEST_F(StorageHelperTest, RecordsRoundTripAsFiles) {
    // The explicit length keeps the NUL from ending the string. A newline, NUL and carriage return
    // would expose text-mode conversion or C-string handling on the way to disk.
    const std::string bytes("\x0a\x00\x0d", 3);
    EXPECT_TRUE(storage.writeDeviceConfig("SEP1.cnf.xml", mrw::SafeBuffer(bytes)));
    EXPECT_EQ(bytes, storage.readDeviceConfig("SEP1.cnf.xml").toString());
    EXPECT_EQ(bytes, slurp(dir.path() + "/SEP1.cnf.xml"));
    EXPECT_TRUE(storage.writeADRs("adr", "A"));
    EXPECT_TRUE(storage.writeDLRs("dlr", "D"));
    EXPECT_EQ("A", storage.readADRs("adr"));
    EXPECT_EQ("D", storage.readDLRs("dlr"));

    // An empty write deletes; deleting what is not there fails.
    EXPECT_TRUE(storage.writeADRs("adr", ""));
    EXPECT_FALSE(exists(dir.path() + "/adr"));
    EXPECT_FALSE(storage.writeADRs("adr", ""));

    // Reading a missing record gives an empty string, creates no file and is logged.
    EXPECT_EQ("", storage.readDLRs("never"));
    EXPECT_FALSE(exists(dir.path() + "/never"));
    EXPECT_TRUE(capture::captured("File not found : never"));

    // Names and lengths only, never contents.
    EXPECT_TRUE(storage.writeADRs("secret-record", "TOPSECRETCONTENT"));
    for (const auto& e : capture::capturedEntries()) EXPECT_EQ(std::string::npos, e.text.find("TOPSECRET"));
}

TEST_F(StorageHelperTest, UnsafeRecordNamesAreRefused) {
    ASSERT_TRUE(storage.writeADRs("victim", "keep"));
    const char* names[] = {"", ".", "..", "/etc/passwd", "../victim", "sub/victim", "sub\\victim", "\\victim",
                           "C:victim"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(storage.writeDLRs(name, "x"));
        // An empty write means delete, so this shows that a refused name cannot remove a file
        // either.
        EXPECT_FALSE(storage.writeDLRs(name, ""));
        EXPECT_EQ("", storage.readDLRs(name));
        EXPECT_EQ(0u, storage.readDeviceConfig(name).size());
    }
    EXPECT_EQ("keep", storage.readADRs("victim"));
    EXPECT_TRUE(capture::captured("Refusing record name : ../victim"));
    // Other names are used unchanged.
    EXPECT_TRUE(storage.writeDLRs("name with spaces..x", "ok"));
    // Two dots are refused as a whole name or path step, but not inside a longer name.
    EXPECT_EQ("ok", slurp(dir.path() + "/name with spaces..x"));
}

TEST_F(StorageHelperTest, FailedWriteKeepsTheOldRecord) {
    ASSERT_TRUE(storage.writeDeviceConfig("dev", mrw::SafeBuffer(std::string("old record"))));
    // A file-size limit makes the write itself fail.
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct sigaction ignore {}, previous {};
    // By default SIGXFSZ ends the process; ignored, it lets the oversized write return an error
    // that the helper can report.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = saved;
    // Just the soft limit drops, so it can be raised again. Four bytes are far below the 4096
    // written next.
    small.rlim_cur = 4;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const bool written = storage.writeDeviceConfig("dev", mrw::SafeBuffer(std::string(4096, 'n')));
    // Limit and signal action are restored before the first check, since the limit applies to
    // every file the process writes, test output included.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_FALSE(written);
    EXPECT_EQ("old record", storage.readDeviceConfig("dev").toString());
}

TEST_F(StorageHelperTest, SecureValuesStayInMemory) {
    // The name plays no part here: a value written as "ignored" is read back as "other". The
    // length of 9 counts the embedded NUL.
    EXPECT_TRUE(storage.writeCTL("ignored", std::string("ctl\0bytes", 9)));
    EXPECT_EQ(std::string("ctl\0bytes", 9), storage.readCTL("other"));
    EXPECT_TRUE(capture::captured("Read CTL [id=other, length=9]"));

    EXPECT_TRUE(storage.readLocalCryptographicData("d").first.empty());
    EXPECT_TRUE(capture::captured("LSC empty, returning"));
    storage.setLSC(zvf::SecureString(std::string("CERTIFICATE")));
    // Certificate and key are both needed: with the certificate alone the result is still empty,
    // and the log now names the key as missing.
    EXPECT_TRUE(storage.readLocalCryptographicData("d").first.empty());
    EXPECT_TRUE(capture::captured("Key empty, returning"));
    storage.setPrivateKey(zvf::SecureString(std::string("KEY")));
    mrw::LocalCryptographicData data = storage.readLocalCryptographicData("d");
    EXPECT_EQ("CERTIFICATE", data.first);
    EXPECT_EQ("KEY", data.second.reveal());
    EXPECT_TRUE(storage.writeLocalCryptographicData("d", mrw::LocalCryptographicData("OTHER", "X")));
    // The write above reports success yet changes nothing; the pair still comes from setLSC and
    // setPrivateKey.
    EXPECT_EQ("CERTIFICATE", storage.readLocalCryptographicData("d").first);
    storage.setCTL(zvf::SecureString(std::string("new ctl")));
    EXPECT_EQ("new ctl", storage.readCTL("x"));
    EXPECT_EQ("", storage.readSingleRegisterByDefault("x"));
    EXPECT_TRUE(storage.writeSingleRegisterByDefault("x", "y"));
    for (const auto& e : capture::capturedEntries()) {
        EXPECT_EQ(std::string::npos, e.text.find("CERTIFICATE"));
        // The search is case-sensitive, so the expected message "Key empty, returning" does not
        // trip it.
        EXPECT_EQ(std::string::npos, e.text.find("KEY"));
    }
    // Nothing secure reached the folder.
    EXPECT_EQ(0, std::system(("test -z \"$(ls -A '" + dir.path() + "')\"").c_str()));
}


// The first record creates the folder and its missing parents, private to the
// user; a folder that cannot be made fails the store with an error in the log.
TEST_F(StorageHelperTest, FirstRecordCreatesThePrivateFolder) {
    const std::string folder = dir.path() + "/Norvel/Orvaine/Virtualisation";
    // The same folder as above, spelt with backslashes; the checks below find it with forward
    // slashes.
    StorageHelperImpl fresh(dir.path() + "\\Norvel\\Orvaine\\Virtualisation\\");
    EXPECT_EQ("", fresh.readADRs("adr"));
    EXPECT_FALSE(exists(folder)) << "reading creates nothing";
    ASSERT_TRUE(fresh.writeDeviceConfig("SEP1.cnf.xml", mrw::SafeBuffer(std::string("<device/>"))));
    EXPECT_EQ("<device/>", slurp(folder + "/SEP1.cnf.xml"));
    for (const std::string& made : {dir.path() + "/Norvel", dir.path() + "/Norvel/Orvaine", folder}) {
        struct stat st {};
        ASSERT_EQ(0, stat(made.c_str(), &st)) << made;
        // The mask leaves the permission bits alone. Each created level is checked, as a parent
        // open to others would not be private.
        EXPECT_EQ(0700u, st.st_mode & 0777u) << made;
    }

    // The temporary stream closes at the end of the statement, leaving a regular file where the
    // next helper needs a parent folder, so creating the folder must fail.
    std::ofstream(dir.path() + "/plain") << "a file, not a folder";
    StorageHelperImpl blocked(dir.path() + "/plain/records/");
    capture::startCapture();
    EXPECT_FALSE(blocked.writeADRs("adr", "A"));
    bool reported = false;
    for (const auto& e : capture::capturedEntries())
        reported |= e.level == ZVF_LOG_ERROR && e.text.find("Could not create the storage folder") == 0;
    EXPECT_TRUE(reported);
}

}  // namespace
