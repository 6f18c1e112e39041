/*
 * Tests the registry wrapper, the system error texts and the install folder lookup against a
 * registry kept in a temporary directory. The fixture redirects a persistent and a volatile root
 * there before each test and resets them afterwards. Fixture tests mostly write through one layer
 * and check through the other: the raw win32 calls prepare or inspect what RegistryKey reads or
 * stores. Failures are checked twice over, as a null or false result plus lastError(), and as a
 * thrown SystemError.
 */
#include "qmx/service/Registry.h"

#include "qmx/EventLog.h"
#include "win32/Registry.h"
#include "win32/RegistryKeys.h"

#include <QDir>
#include <QScopedPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

using qmx::RegistryKey;

namespace {

class RegistryKeyTest : public ::testing::Test {
protected:
    // The two roots are separate folders, so a test can tell from the location whether a key was
    // made persistent or volatile.
    void SetUp() override {
        ASSERT_TRUE(_dir.isValid());
        win32::setRegistryRoot(_dir.filePath("hives").toStdString());
        win32::setVolatileRoot(_dir.filePath("run").toStdString());
    }
    // Runs before _dir is destroyed, so the process-wide roots are reset while the directory still
    // exists.
    void TearDown() override {
        win32::setRegistryRoot(std::string());
        win32::setVolatileRoot(std::string());
    }
    // The key is created first because open() fails with error 2 on a missing one. The caller owns
    // the result, which is null on failure since throwing is off.
    RegistryKey* writable(const QString& path) {
        win32::regCreateKey(win32::Hive::LocalMachine, path.toStdString());
        return RegistryKey::open(RegistryKey::LocalMachine, path, RegistryKey::AllAccess, false);
    }
    QTemporaryDir _dir;
};

TEST(RegistryAccess, FlagsMapToRegistryRights) {
    const struct {
        int flags;
        uint32_t mask;
    } cases[] = {
        {0x01, win32::KEY_CREATE_SUB_KEY},
        {0x02, win32::KEY_SET_VALUE},
        {0x03, win32::KEY_WRITE},
        {0x04, win32::KEY_ENUMERATE_SUB_KEYS},
        {0x08, win32::KEY_QUERY_VALUE},
        {0x09, win32::KEY_CREATE_SUB_KEY | win32::KEY_QUERY_VALUE},
        {0x0C, win32::KEY_READ},
        {0x10, win32::DELETE_ACCESS},
        {0x1C, win32::KEY_READ | win32::DELETE_ACCESS},
        {0x1F, win32::KEY_ALL_ACCESS},
    };
    // Exact equality catches lost and extra bits alike: 0x0C is 0x04 plus 0x08 and must give
    // precisely KEY_READ, and 0x1C adds the delete right of 0x10.
    for (const auto& c : cases) EXPECT_EQ(RegistryKey::accessMask(c.flags), c.mask) << c.flags;
}

TEST(SystemErrorText, KnownAndUnknownCodes) {
    EXPECT_EQ(qmx::qmxStrerror(5), "Access is denied.");
    EXPECT_EQ(qmx::qmxStrerror(87), "The parameter is incorrect.");
    EXPECT_EQ(qmx::qmxStrerror(12345), "unknown error 12345 (0x00003039)");
    // The low 16 bits are 5, so a Windows error wrapped in an HRESULT gets the same text as the
    // plain code.
    EXPECT_EQ(qmx::qmxStrerror(-2147024891), "Access is denied.");  // 0x80070005
    // The decimal part stays signed while the hex part shows the 32-bit pattern.
    EXPECT_EQ(qmx::qmxStrerror(-1), "unknown error -1 (0xffffffff)");
}

TEST_F(RegistryKeyTest, RootOtherThanLocalMachine) {
    EXPECT_EQ(RegistryKey::open(static_cast<RegistryKey::RootKeys>(1), "SOFTWARE", RegistryKey::Read, false), nullptr);
    try {
        RegistryKey::open(static_cast<RegistryKey::RootKeys>(1), "SOFTWARE", RegistryKey::Read, true);
        FAIL();
    } catch (const qmx::SystemError& e) {
        EXPECT_EQ(e.error(), 87);
        EXPECT_STREQ(e.what(), "The parameter is incorrect.");
    }
    try {
        RegistryKey::open(RegistryKey::LocalMachine, "SOFTWARE\\Missing", RegistryKey::Read, true);
        FAIL();
    } catch (const qmx::SystemError& e) {
        // The root is accepted here and the key is missing, so the code differs from the 87 of a
        // refused root.
        EXPECT_EQ(e.error(), 2);
    }
}

TEST_F(RegistryKeyTest, TypedValues) {
    QScopedPointer<RegistryKey> key(writable("SOFTWARE\\Norvel\\Test"));
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->setValue("Count", QVariant(7)));
    // Above the signed 32-bit maximum of 2147483647, so it only survives if stored and read as
    // unsigned.
    EXPECT_TRUE(key->setValue("Big", QVariant(4000000000u)));
    EXPECT_TRUE(key->setValue("Path", QVariant(QString("C:/data/x.ini"))));
    EXPECT_FALSE(key->setValue("Flag", QVariant(true)));
    EXPECT_EQ(key->lastError(), 87);
    EXPECT_FALSE(key->setValue("Nothing", QVariant()));

    QVariant v;
    // Written as "Count": value names are matched without regard to case.
    ASSERT_TRUE(key->getValue("count", v));
    EXPECT_EQ(v.toUInt(), 7u);
    ASSERT_TRUE(key->getValue("Big", v));
    EXPECT_EQ(v.toUInt(), 4000000000u);
    ASSERT_TRUE(key->getValue("PATH", v));
    EXPECT_EQ(v.toString(), "C:/data/x.ini");
    // A successful read clears the 87 left by the refused write.
    EXPECT_EQ(key->lastError(), 0);
    // REG_SZ is stored with its terminating zero: 8-bit length plus one.
    win32::HKEY raw = nullptr;
    ASSERT_EQ(win32::RegOpenKeyExA(win32::localMachineKey(), "SOFTWARE\\Norvel\\Test", 0, win32::KEY_READ, &raw), 0);
    uint32_t type = 0, size = 0;
    // With a null data pointer the call reports just the type and size.
    ASSERT_EQ(win32::RegQueryValueExA(raw, "Path", nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(type, win32::REG_SZ);
    EXPECT_EQ(size, 14u);
    win32::RegCloseKey(raw);
    EXPECT_FALSE(key->getValue("Flag", v));  // nothing was written
    EXPECT_EQ(key->lastError(), 2);
    // The value exists but has a type the wrapper does not read, hence 87 and not the 2 of a
    // missing value.
    win32::regSetBinary(win32::Hive::LocalMachine, "SOFTWARE\\Norvel\\Test", "Blob", {1, 2, 3});
    EXPECT_FALSE(key->getValue("Blob", v));
    EXPECT_EQ(key->lastError(), 87);
    // Comes last because the failing calls above rely on return values.
    key->setThrowOnError(true);
    EXPECT_THROW(key->getValue("Missing", v), qmx::SystemError);
}

TEST_F(RegistryKeyTest, ExpandStrings) {
    QScopedPointer<RegistryKey> key(writable("SOFTWARE\\Norvel\\Expand"));
    ::setenv("TOLQ_TEST_DRIVE", "D:", 1);
    win32::HKEY raw = nullptr;
    ASSERT_EQ(win32::RegOpenKeyExA(win32::localMachineKey(), "SOFTWARE\\Norvel\\Expand", 0, win32::KEY_ALL_ACCESS, &raw),
              0);
    const char with[] = "%TOLQ_TEST_DRIVE%\\data\\%UNSET_TOLQ_VAR%";
    const char without[] = "plain";
    // REG_EXPAND_SZ is written raw because setValue() stores strings as REG_SZ. The sizeof counts
    // the terminating zero, which works only while these are arrays and not pointers.
    win32::RegSetValueExA(raw, "With", 0, win32::REG_EXPAND_SZ, reinterpret_cast<const uint8_t*>(with), sizeof with);
    win32::RegSetValueExA(raw, "Without", 0, win32::REG_EXPAND_SZ, reinterpret_cast<const uint8_t*>(without),
                          sizeof without);
    win32::RegCloseKey(raw);
    QVariant v;
    ASSERT_TRUE(key->getValue("With", v));
    // The known variable is replaced; the unset one keeps its percent signs.
    EXPECT_EQ(v.toString(), "D:\\data\\%UNSET_TOLQ_VAR%");
    ASSERT_TRUE(key->getValue("Without", v));
    EXPECT_EQ(v.toString(), "plain");
}

TEST_F(RegistryKeyTest, SubkeysVolatileAndAccess) {
    QScopedPointer<RegistryKey> root(writable("SOFTWARE\\Norvel"));
    // The last argument chooses the kind of key: 1 makes it volatile, 0 persistent.
    QScopedPointer<RegistryKey> vol(root->createKey("Session", RegistryKey::AllAccess, 1));
    ASSERT_TRUE(vol);
    EXPECT_TRUE(vol->setValue("Pid", QVariant(42)));
    EXPECT_TRUE(QDir(_dir.filePath("run/HKLM/SOFTWARE/Norvel/Session")).exists());
    EXPECT_FALSE(win32::regKeyExists(win32::Hive::LocalMachine, "SOFTWARE\\Norvel\\Session"));
    // Under a volatile key a persistent one is refused.
    EXPECT_EQ(vol->createKey("Child", RegistryKey::AllAccess, 0), nullptr);
    EXPECT_EQ(vol->lastError(), 1021);
    // A volatile subkey is found through its persistent parent, again ignoring case.
    QScopedPointer<RegistryKey> again(root->openKey("session", RegistryKey::Read));
    ASSERT_TRUE(again);
    QVariant v;
    ASSERT_TRUE(again->getValue("Pid", v));
    EXPECT_EQ(v.toUInt(), 42u);
    // Read access only: no writing.
    EXPECT_FALSE(again->setValue("Pid", QVariant(1)));
    EXPECT_EQ(again->lastError(), 5);

    QScopedPointer<RegistryKey> persistent(root->createKey("Kept\\Deep", RegistryKey::AllAccess, 0));
    ASSERT_TRUE(persistent);
    EXPECT_TRUE(win32::regKeyExists(win32::Hive::LocalMachine, "SOFTWARE\\Norvel\\Kept\\Deep"));
    // Deletes the whole subtree: Kept still contains Deep at this point.
    EXPECT_TRUE(root->deleteKey("Kept"));
    EXPECT_FALSE(win32::regKeyExists(win32::Hive::LocalMachine, "SOFTWARE\\Norvel\\Kept\\Deep"));
    EXPECT_TRUE(root->deleteKey("Session"));
    EXPECT_EQ(root->openKey("Session", RegistryKey::Read), nullptr);
    EXPECT_EQ(root->lastError(), 2);
    // Dot-dot parts must not lead out of the key into the directories behind it.
    EXPECT_EQ(root->openKey("..\\..\\x", RegistryKey::Read), nullptr);
}

TEST_F(RegistryKeyTest, InstallDataPath) {
    const char* service = "SYSTEM\\CurrentControlSet\\Services\\Norvel Halvex";
    // No service key exists yet, so this is the default folder.
    EXPECT_EQ(qmx::getInstallDataPath(), "C:/Program Files (x86)/Norvel Systems/Halvex");
    const struct {
        const char* image;
        const char* folder;
    } cases[] = {
        {"\"/opt/norvel/bin/halvex.exe\"", "/opt/norvel/bin"},
        {"\"\"/opt/a/b.exe\"\"", "/opt/a"},
        {"", "C:/Program Files (x86)/Norvel Systems/Halvex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        win32::regSetString(win32::Hive::LocalMachine, service, "ImagePath", c.image);
        // Enclosing quotes are stripped, even doubled ones, then the file name is dropped:
        // "/opt/a/b.exe" becomes "/opt/a". An empty image path falls back to the default.
        EXPECT_EQ(qmx::getInstallDataPath(), c.folder);
    }
    // Arguments after the closing quote keep the quotes: a relative, odd path.
    win32::regSetString(win32::Hive::LocalMachine, service, "ImagePath", "\"/opt/x y/svc.exe\" -run");
    EXPECT_EQ(qmx::getInstallDataPath(), QDir::current().absoluteFilePath("\"/opt/x y"));
}

}  // namespace
