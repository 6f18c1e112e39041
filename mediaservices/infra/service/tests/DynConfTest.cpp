/*
 * Checks the configuration singleton from init to shutdown: how INI text turns into numbers,
 * lists, addresses and paths, how changes are range-checked, announced and saved, and how storage
 * hooks take the place of the file. The start() helper writes an INI file and initializes the
 * singleton on it; TearDown shuts it down, since a second init on a running instance aborts. The
 * hooks are process-wide function pointers, backed here by an in-memory map, and tests of a stored
 * configuration set them before init. The last group exercises the blob encoding directly, without
 * an instance.
 */
#include "qmx/DynConf.h"

#include "LogCapture.h"
#include "qmx/Errors.h"

#include <QBuffer>
#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using qmx::DynConf;
using qmx::PersistentStorage;

namespace {

// A host store for the hooks, by key.
std::map<std::string, QByteArray>& store() {
    // The hooks are plain function pointers without a context argument, so their data has to be
    // reachable from a global function. Looking up an unknown key adds an empty entry.
    static std::map<std::string, QByteArray> s;
    return s;
}
// Counts calls of both read hooks, so a test can tell a fresh fetch from data already held.
int g_readCalls = 0;
// The text last given to the string write hook, before decoding, so that the encoding itself can
// be checked.
QByteArray g_lastText;

// Copies at most size bytes and does not say how many, so the caller has to learn the length from
// sizeOf. An unknown key reads as empty and still returns 0 for success.
int readBuf(const char* key, char* buffer, int size) {
    ++g_readCalls;
    const QByteArray& v = store()[key];
    memcpy(buffer, v.constData(), static_cast<size_t>(qMin(size, v.size())));
    return 0;
}
void sizeOf(const char* key, int* size) { *size = store()[key].size(); }
int writeBuf(const char* key, const char* data, int size) {
    store()[key] = QByteArray(data, size);
    return 0;
}
// The refusing hooks return -1 and touch neither the store nor their output arguments.
int refuseWrite(const char*, const char*, int) { return -1; }
int refuseReadBuf(const char*, char*, int) { return -1; }
int refuseReadString(const char*, char**) { return -1; }
int readString(const char* key, char** text) {
    ++g_readCalls;
    // Keeps the encoded bytes alive after the return; the pointer handed out holds until the next
    // call. Base64 is used because a C string would end at the first zero byte of binary data.
    static QByteArray held;
    held = store()[key].toBase64();
    *text = held.data();
    return 0;
}
int writeString(const char* key, const char* text) {
    g_lastText = text;
    store()[key] = QByteArray::fromBase64(text);
    return 0;
}

// Clears the buffer hooks and the string hooks alike, so a test that installs one kind does not
// run with the other still set.
void clearHooks() {
    qmx_persistent_read_buf = nullptr;
    qmx_size_persistent_storage_func = nullptr;
    qmx_persistent_write_buf = nullptr;
    qmx_persistent_read_string = nullptr;
    qmx_persistent_write_string = nullptr;
    qmx_shut_persistent_storage_func = nullptr;
}

// Records every notice in order. Tests connect to the slot by its text in SLOT(), which Qt
// resolves at run time, so a changed name or signature would break the connection without a
// compile error.
class Receiver : public QObject {
    Q_OBJECT
public:
    QList<QPair<QString, qmx::IniSection>> got;
public slots:
    void onChanged(const QString& section, const qmx::IniSection& changes) { got.append({section, changes}); }
};

// Reads the changed value back and sets another from inside the notice, which is sent
// while the change still holds the configuration.
class ReadingReceiver : public QObject {
    Q_OBJECT
public:
    // A plain int is enough: with a direct connection the slot runs on the thread that makes the
    // change.
    int mismatches = 0;
public slots:
    void onChanged(const QString&, const qmx::IniSection& changes) {
        DynConf& c = DynConf::instance();
        const int x = c.getInt32("A", "x", -1);
        if (QString::number(x) != changes.value("x")) ++mismatches;
        // Goes to section B, to which this receiver is not subscribed, so the nested change does
        // not call the slot again.
        c.setValue("B", "seen", x, false);
    }
};

class DynConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        qmxtest::resetLogging();
        clearHooks();
        store().clear();
        g_readCalls = 0;
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("service.ini");
    }
    void TearDown() override {
        // Also runs after tests that have shut down already or never got an instance, so
        // shutdown() has to accept both. It comes before clearHooks() so that the instance ends
        // with its hooks still in place.
        DynConf::shutdown();
        clearHooks();
    }
    void write(const QByteArray& text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QByteArray fileText() {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
    // Needs the previous instance to be shut down, because init does not accept a running one.
    void start(const QByteArray& text) {
        write(text);
        ASSERT_EQ(DynConf::init(path, qmx::LoggerRepository::getLogger("conf")), 0);
    }
    static QStringList errors() {
        QStringList out;
        for (const auto& c : qmxtest::CaptureBackend::take()) out << c.message;
        return out;
    }
    QTemporaryDir dir;
    QString path;
};

TEST_F(DynConfTest, NumbersTakeTheirBaseFromThePrefix) {
    // The prefix sets the base as in C: 0x10 is 16 and 010 is octal 8, so 08 is no number and
    // yields the default 1 with a logged message. 70000 is above the 65535 a uint16_t holds and is
    // treated the same way.
    struct Case {
        const char* text;
        uint16_t expected;
        bool logged;
    } cases[] = {{"0x10", 16, false}, {"010", 8, false}, {"08", 1, true}, {"70000", 1, true},
                 {"12a", 1, true},    {"", 1, true},     {"0", 0, false}, {"65535", 65535, false}};
    for (const Case& c : cases) {
        start(QByteArray("[Server]\nport = ") + c.text + "\n");
        // Drops what start-up may have logged, so that just the getter's message is compared.
        errors();
        EXPECT_EQ(DynConf::instance().getUInt16("server", "PORT", 1), c.expected) << c.text;
        EXPECT_EQ(errors(), c.logged ? QStringList{"getUInt16 value has a bad format"} : QStringList()) << c.text;
        DynConf::shutdown();
    }
    start("[S]\nneg = -0x10\nbig = 0xFFFFFFFFFFFFFFFF\nmin = -2147483648\n");
    const DynConf& c = DynConf::instance();
    EXPECT_EQ(c.getInt32("S", "neg", 0), -16);
    // A negative text does not wrap round in an unsigned getter; the default is returned.
    EXPECT_EQ(c.getUInt32("S", "neg", 3u), 3u);
    EXPECT_EQ(c.getUInt64("S", "big", 0), UINT64_MAX);
    EXPECT_EQ(c.getInt32("S", "min", 0), INT32_MIN);
    // Sixteen hexadecimal F digits fill 64 bits, so the same text that is valid for getUInt64
    // gives the default here.
    EXPECT_EQ(c.getUInt32("S", "big", 7u), 7u);
}

TEST_F(DynConfTest, NamesMatchWhateverTheirCaseAndLength) {
    // 71 characters, of which the first 70 alone must not match below; a lookup that cut long
    // names short would confuse the two.
    const QString longSection = QString(70, QLatin1Char('S')) + "x";
    const QString longKey = QString(80, QLatin1Char('k'));
    // The file is written in Latin-1, where each umlaut is a single byte. The literal is split
    // before "bel" because b and e are hexadecimal digits and would otherwise extend the escape.
    start((QString::fromUtf8("[Mixed Case]\nKey = 1\n[\xC3\x84rger]\n\xC3\x9C" "bel = 2\n[") + longSection + "]\n" + longKey + " = 3\n").toLatin1());
    DynConf& c = DynConf::instance();
    struct Case {
        QString section, key;
        int expected;
    } cases[] = {{"Mixed Case", "Key", 1},
                 {"mixed case", "key", 1},
                 {"MIXED CASE", "kEY", 1},
                 {QString::fromUtf8("\xC3\xA4rger"), QString::fromUtf8("\xC3\xBC" "bel"), 2},
                 {QString::fromUtf8("\xC3\x84RGER"), QString::fromUtf8("\xC3\x9C" "BEL"), 2},
                 {longSection.toLower(), longKey.toUpper(), 3},
                 {longSection, longKey, 3},
                 {longSection.left(70), longKey, -1},
                 {"Mixed Cas", "Key", -1},
                 {"Mixed Case", "Ke", -1},
                 {"", "", -1}};
    for (const Case& k : cases) {
        EXPECT_EQ(c.getInt32(k.section, k.key, -1), k.expected) << k.section.toStdString() << '/' << k.key.toStdString();
        EXPECT_EQ(c.hasOption(k.section, k.key), k.expected >= 0) << k.section.toStdString();
    }
    // A thread that read before a change reads the change after it.
    int before = 0, after = 0;
    // The joins fix the order: the first read ends before the change and the second starts after
    // it, so 1 and then 7 is the only right result.
    std::thread([&] { before = c.getInt32("mixed case", "key", -1); }).join();
    ASSERT_TRUE(c.setValue("Mixed Case", "KEY", 7, false));
    std::thread([&] { after = c.getInt32("mixed case", "key", -1); }).join();
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 7);
    EXPECT_EQ(c.getString("MIXED CASE", "Key", "none"), "7");
    c.setBoundaries("New", "n", 1, 5);
    // Boundaries are kept as ordinary options beside the key, with .minVal added to its name, so
    // they can be read back in any case and vanish with removeBoundaries().
    EXPECT_EQ(c.getString("new", "N.MINVAL", "none"), "1");
    c.removeBoundaries("New", "n");
    EXPECT_FALSE(c.hasOption("new", "n.minval"));
}

TEST_F(DynConfTest, BoolsListsAndFiles) {
    start("[B]\ne =\nz = 0\nf1 = False\nf2 = FALSE\nn = no\no = 1\ny = yes\n"
          "[L]\ns1 = \"a; b;;c ;\"\ns2 = \"a; ;b\"\ni1 = 1  2 3\ni2 = 1,2\n"
          "addr = \"10.0.0.1;::1;bad;1.2.3.4 5.6.7.8\"\nrel = certs/x.pem\nabs = /etc/x\n");
    const DynConf& c = DynConf::instance();
    // The default applies only to an absent key: "e" is present without a value and is false
    // although the default is true. The text "no" is not among the false words and counts as true.
    for (const char* k : {"e", "z", "f1", "f2"}) EXPECT_FALSE(c.getBool("B", k, true)) << k;
    for (const char* k : {"n", "o", "y"}) EXPECT_TRUE(c.getBool("B", k, false)) << k;
    EXPECT_TRUE(c.getBool("B", "absent", true));
    // Empty pieces are dropped before the rest are trimmed. So "a; b;;c ;" gives a, b, c, while
    // the blank between the semicolons of "a; ;b" survives as an empty entry.
    EXPECT_EQ(c.getStringList("L", "s1", ""), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(c.getStringList("L", "s2", ""), (QStringList{"a", "", "b"}));
    EXPECT_EQ(c.getIntList("L", "i1", ""), (QList<int>{1, 2, 3}));
    errors();
    // Integers are separated by blanks, not commas, and one bad entry replaces the whole list by
    // the default.
    EXPECT_EQ(c.getIntList("L", "i2", "4 5"), (QList<int>{4, 5}));
    EXPECT_EQ(errors(), QStringList{"Invalid integer list in [L]i2, using default instead"});
    EXPECT_TRUE(c.getIntList("L", "i2", "").isEmpty());
    errors();
    // Bad entries are skipped one by one, each with its message, and the good ones are kept.
    // Addresses are separated by semicolons, so the two joined by a blank form one invalid entry.
    EXPECT_EQ(c.getAddressList("L", "addr"), (QList<QHostAddress>{QHostAddress("10.0.0.1"), QHostAddress("::1")}));
    EXPECT_EQ(errors(), (QStringList{"Invalid address in [L]addr: bad",
                                     "Invalid list of address in [L]addr :\"1.2.3.4 5.6.7.8\" contains spaces and "
                                     "is not a valid address"}));
    // A relative path is resolved against the folder of the INI file, not the working directory;
    // an absolute one is left alone.
    EXPECT_EQ(c.getFile("L", "rel", "").absoluteFilePath(), dir.filePath("certs/x.pem"));
    EXPECT_EQ(c.getFile("L", "abs", "").filePath(), "/etc/x");
    EXPECT_TRUE(c.getFile("L", "none", "").filePath().isEmpty());
}

TEST_F(DynConfTest, WildcardsAndKeys) {
    start("[F]\nflow[*] = 5\nflow[7] = 6\n[Trust Store]\nca1/certificate = a\nca1/revocation = b\n"
          "CA2/certificate = c\n");
    DynConf& c = DynConf::instance();
    EXPECT_EQ(c.getInt32("F", "flow[3]", 0), 5);
    // Among values from the file, the exact key comes before the wildcard.
    EXPECT_EQ(c.getInt32("F", "flow[7]", 0), 6);
    EXPECT_TRUE(c.hasOption("F", "flow[9]"));
    EXPECT_FALSE(c.hasOption("F", "other"));
    // A volatile wildcard hides a stored exact key.
    c.setValue("F", "flow[*]", 9, false);
    // Values that were not saved are searched first, wildcards included, so 9 comes back although
    // the file holds 6 for this very key.
    EXPECT_EQ(c.getInt32("F", "flow[7]", 0), 9);
    // With no prefix, getKeys gives the part before the slash once per name, so the two ca1
    // entries yield one ca1. With a prefix it gives what follows the slash. The tests sort because
    // they do not rely on an order.
    QStringList top = c.getKeys("Trust Store", "");
    top.sort();
    EXPECT_EQ(top, (QStringList{"CA2", "ca1"}));
    QStringList under = c.getKeys("trust store", "ca1");
    under.sort();
    EXPECT_EQ(under, (QStringList{"certificate", "revocation"}));
}

TEST_F(DynConfTest, RangesRefuseOutsideValues) {
    start("[S]\nlevel.minVal = 1\nlevel.maxval = 10\nonly.minVal = 1\n");
    DynConf& c = DynConf::instance();
    Receiver r;
    c.subscribe("S", &r, SLOT(onChanged(QString, qmx::IniSection)), Qt::DirectConnection);
    const QByteArray before = fileText();
    // 11 is above level.maxval, whose lower-case spelling still counts. A refused value changes
    // neither the file nor the subscribers.
    EXPECT_FALSE(c.setValue("S", "level", 11, true));
    EXPECT_EQ(fileText(), before);
    EXPECT_TRUE(r.got.isEmpty());
    EXPECT_TRUE(c.setValue("S", "level", 10, true));
    // There is a lower bound but no upper one to refuse 1000.
    EXPECT_TRUE(c.setValue("S", "only", 1000, true));
    EXPECT_EQ(r.got.size(), 2);

    // The lower end must be less than the upper one, both must have the same type, and text is not
    // accepted as a number.
    EXPECT_FALSE(c.setBoundaries("S", "b", 5, 5));
    EXPECT_FALSE(c.setBoundaries("S", "b", 1, 2.5));
    EXPECT_FALSE(c.setBoundaries("S", "b", QString("1"), QString("9")));
    EXPECT_TRUE(c.setBoundaries("S", "b", 1, 9));
    EXPECT_FALSE(c.setValue("S", "b", 10, true));
    EXPECT_TRUE(c.setValue("S", "b", 9, true));
    // The boundaries set in code stay out of the file even though b itself was just saved beside
    // them.
    EXPECT_FALSE(fileText().contains("b.minVal"));
    c.removeBoundaries("S", "b");
    EXPECT_TRUE(c.setValue("S", "b", 100, true));
}

TEST_F(DynConfTest, OneSignalPerSectionAndSaving) {
    start("[A]\nx = 1\n[B]\ny = 2\n");
    DynConf& c = DynConf::instance();
    Receiver r;
    c.subscribe("a", &r, SLOT(onChanged(QString, qmx::IniSection)), Qt::DirectConnection);
    EXPECT_FALSE(c.setValue("A", "x", 1, true));  // equal value: nothing
    // Three changes in one call touch two sections. The subscriber to A gets a single notice
    // holding both of its changes, and nothing for B.
    EXPECT_TRUE(c.setValues({{"A", "x", 2}, {"A", "New", "v"}, {"B", "y", 3}}, true));
    ASSERT_EQ(r.got.size(), 1);
    EXPECT_EQ(r.got[0].first, "A");
    EXPECT_EQ(r.got[0].second.size(), 2);
    // The names in a notice are found in any case too: the key was set as New.
    EXPECT_EQ(r.got[0].second.value("new"), "v");
    const qmx::IniFile saved = qmx::readIni(path);
    EXPECT_EQ(saved.value("a").value("x"), "2");
    EXPECT_EQ(saved.value("b").value("y"), "3");

    // Without saving, the new value is read back from memory while the file keeps 2.
    EXPECT_TRUE(c.setValue("A", "x", 7, false));
    EXPECT_EQ(c.getString("A", "x", ""), "7");
    EXPECT_EQ(qmx::readIni(path).value("a").value("x"), "2");
    EXPECT_TRUE(c.unsubscribe("A", &r, SLOT(onChanged(QString, qmx::IniSection))));
    EXPECT_FALSE(c.unsubscribe("Z", &r, SLOT(onChanged(QString, qmx::IniSection))));
}

TEST_F(DynConfTest, NotPersistentConfigLeavesTheFile) {
    start("[Config]\npersistent_config = false\n[A]\nx = 1\n");
    DynConf& c = DynConf::instance();
    Receiver r;
    // Uses the default connection type. Receiver and change are on the same thread, so the slot
    // still runs at once, and the count can be checked without an event loop.
    c.subscribe("A", &r, SLOT(onChanged(QString, qmx::IniSection)));
    const QByteArray before = fileText();
    // The save flag is overruled by persistent_config = false: memory and subscribers see the
    // change, the file stays byte for byte the same.
    EXPECT_TRUE(c.setValue("A", "x", 2, true));
    EXPECT_EQ(c.getInt32("A", "x", 0), 2);
    EXPECT_EQ(r.got.size(), 1);
    EXPECT_EQ(fileText(), before);
}

TEST_F(DynConfTest, InitFailures) {
    EXPECT_EQ(DynConf::init(dir.filePath("missing.ini"), qmx::LoggerRepository::getLogger("conf")),
              QMX_ERR_RESOURCE_NOT_FOUND);
    // A failed init leaves no instance behind, so init can be tried again, as start() does below.
    EXPECT_FALSE(DynConf::initialized());
    EXPECT_EQ(errors(), QStringList{"Error reading config file: doesn't exist error=Resource not found"});
    write("[open\n");
    EXPECT_LT(DynConf::init(path, qmx::LoggerRepository::getLogger("conf")), 0);
    EXPECT_FALSE(DynConf::initialized());
    start("[A]\nx=1\n");
    EXPECT_TRUE(DynConf::initialized());
    // Runs in a child process, so the instance started above lives on for TearDown.
    EXPECT_DEATH(DynConf::init(path, qmx::LoggerRepository::getLogger("conf")), "");
}

// ---- persistent storage ----

TEST_F(DynConfTest, StorageDeviceWithoutHooks) {
    // Two states are told apart: before PersistentStorage::init() the answer is "not initialized",
    // and after it, with no hooks installed, "unavailable".
    EXPECT_EQ(PersistentStorage::isPersistentStorageImplemented(), QMX_ERR_NO_INIT);
    PersistentStorage::init();
    {
        PersistentStorage d("QMX.INI");
        EXPECT_FALSE(d.isValid());
        EXPECT_FALSE(d.open(QIODevice::ReadWrite));
        EXPECT_EQ(d.errorMsg(), "PersistentStorage open failed, because PersistentStorage is not implemented");
        EXPECT_EQ(PersistentStorage::isPersistentStorageImplemented(), QMX_ERR_RESOURCE_UNAVAILABLE);
    }
    PersistentStorage::shutdown();
}

TEST_F(DynConfTest, StorageDeviceOverTheHooks) {
    PersistentStorage::init();
    qmx_persistent_read_string = readString;
    qmx_persistent_write_string = writeString;
    store()["k"] = "abc";
    {
        PersistentStorage d("k");
        EXPECT_TRUE(d.isValid());
        ASSERT_TRUE(d.open(QIODevice::ReadWrite));
        EXPECT_TRUE(d.isSequential());
        // The device is sequential, so there is no position to go back to.
        EXPECT_FALSE(d.seek(0));
        EXPECT_EQ(d.readAll(), "abc");
        const int calls = g_readCalls;
        EXPECT_EQ(d.readAll(), "abc");
        // The first readAll() consumed the content, so the second has to call the hook again to
        // return the same text.
        EXPECT_GT(g_readCalls, calls);
        EXPECT_EQ(d.write("xyz"), 3);
        // This is the Base64 form of "xyz": the string hook gets encoded text, while write() still
        // returns the 3 raw bytes.
        EXPECT_EQ(g_lastText, "eHl6");
        // The first device still holds the key "k", so a second one for it reports an error.
        PersistentStorage twice("k");
        EXPECT_EQ(twice.errorMsg(),
                  "Attempt to instantiate a Persistent Storage IO Device more than once for the same key");
    }
    // Both devices were destroyed at the end of the block, which must release the key.
    EXPECT_TRUE(PersistentStorage::_instantiated.isEmpty());

    clearHooks();
    qmx_persistent_read_buf = readBuf;
    qmx_size_persistent_storage_func = sizeOf;
    qmx_persistent_write_buf = writeBuf;
    store()["b"] = "0123456789";
    PersistentStorage d("b");
    // Unbuffered keeps QIODevice from reading ahead, so each read below reaches the device with
    // the size asked for.
    ASSERT_TRUE(d.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    char buf[4];
    // Ten bytes read in fours give 4, 4 and 2, then 0 for the end. After that end the next read
    // starts over from the first byte, at the cost of exactly one new call of the hook.
    EXPECT_EQ(d.read(buf, 4), 4);
    EXPECT_EQ(d.read(buf, 4), 4);
    EXPECT_EQ(d.read(buf, 4), 2);
    EXPECT_EQ(d.read(buf, 4), 0);
    const int calls = g_readCalls;
    EXPECT_EQ(d.read(buf, 4), 4);
    EXPECT_EQ(g_readCalls, calls + 1);
    EXPECT_EQ(d.size(), d.bytesAvailable());
    PersistentStorage::shutdown();
}

TEST_F(DynConfTest, StoredConfigurationRestartsLowerCase) {
    qmx_persistent_read_buf = readBuf;
    qmx_size_persistent_storage_func = sizeOf;
    qmx_persistent_write_buf = writeBuf;
    start("[Trust Store]\nCA1/Certificate = a\n");
    // The store was empty, so starting from the file has also seeded it.
    EXPECT_FALSE(store()["QMX.INI"].isEmpty());
    EXPECT_TRUE(DynConf::instance().setValue("Trust Store", "CA1/Revocation", "b", true));
    DynConf::shutdown();
    write("[Other]\nx = 1\n");  // the storage now wins over the file
    ASSERT_EQ(DynConf::init(path, qmx::LoggerRepository::getLogger("conf")), 0);
    QStringList keys = DynConf::instance().getKeys("Trust Store", "ca1");
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"certificate", "revocation"}));
    // The stored form holds lower-case names, so CA1 comes back as ca1, whereas names read from a
    // file keep their spelling.
    EXPECT_EQ(DynConf::instance().getKeys("Trust Store", ""), QStringList{"ca1"});
    EXPECT_FALSE(DynConf::instance().hasOption("Other", "x"));
    DynConf::shutdown();

    // A blob that does not uncompress fails; one that does not decode gives way to the file.
    store()["QMX.INI"] = "garbage";
    EXPECT_EQ(DynConf::init(path, qmx::LoggerRepository::getLogger("conf")), QMX_ERR_WRONG_FORMAT);
    // Uncompresses correctly, but its four bytes read as a section count that no data follows, so
    // decoding yields nothing and the file is used.
    store()["QMX.INI"] = qCompress(QByteArray("\xff\xff\xff\xff", 4));
    ASSERT_EQ(DynConf::init(path, qmx::LoggerRepository::getLogger("conf")), 0);
    EXPECT_EQ(DynConf::instance().getInt32("Other", "x", 0), 1);
}

// A store the host cannot read at start-up is no empty one: seeding it from the file
// would replace what it holds.
TEST_F(DynConfTest, AStoreThatCannotBeReadFailsTheStartAndKeepsItsValues) {
    // Names one kind of hooks; the test runs the same steps for the buffer hooks and for the
    // string hooks.
    struct Pair {
        const char* name;
        bool buffers;
    };
    for (const Pair& pair : {Pair{"buffers", true}, Pair{"strings", false}}) {
        SCOPED_TRACE(pair.name);
        clearHooks();
        store().clear();
        // Only the read hook is exchanged. The write hook keeps working, so a start that took the
        // failed read for an empty store could really overwrite it.
        const auto useHooks = [&](bool readable) {
            if (pair.buffers) {
                qmx_persistent_read_buf = readable ? readBuf : refuseReadBuf;
                qmx_size_persistent_storage_func = sizeOf;
                qmx_persistent_write_buf = writeBuf;
            } else {
                qmx_persistent_read_string = readable ? readString : refuseReadString;
                qmx_persistent_write_string = writeString;
            }
        };
        useHooks(true);
        start("[A]\nx = 1\n");
        ASSERT_TRUE(DynConf::instance().setValue("A", "x", 2, true));
        DynConf::shutdown();
        const QByteArray stored = store()["QMX.INI"];
        ASSERT_FALSE(stored.isEmpty());
        errors();

        useHooks(false);
        // Start-up does not fall back to the file here, though the file is present and readable.
        EXPECT_EQ(DynConf::init(path, qmx::LoggerRepository::getLogger("conf")), QMX_ERR_RESOURCE_NOT_FOUND);
        EXPECT_FALSE(DynConf::initialized());
        // Called after a failed init as well, before the next attempt in this test.
        DynConf::shutdown();
        EXPECT_EQ(errors(), QStringList{"Error reading config file: Cannot read persistent storage: "
                                        "PersistentStorage:bytesAvailable:ErrorLoadingCache error=Resource not found"});
        EXPECT_EQ(store()["QMX.INI"], stored);

        useHooks(true);
        ASSERT_EQ(DynConf::init(path, qmx::LoggerRepository::getLogger("conf")), 0);
        EXPECT_EQ(DynConf::instance().getInt32("A", "x", 0), 2);
        DynConf::shutdown();
    }
}

// A save that fails is said so, and what was stored stays as it was.
TEST_F(DynConfTest, FailedSavesAreReportedAndKeepWhatWasStored) {
    qmx_persistent_read_buf = readBuf;
    qmx_size_persistent_storage_func = sizeOf;
    qmx_persistent_write_buf = writeBuf;
    start("[A]\nx = 1\n");
    DynConf& c = DynConf::instance();
    const QByteArray stored = store()["QMX.INI"];
    // Exchanged while the instance is running; the next save already uses the new pointer.
    qmx_persistent_write_buf = refuseWrite;
    // The return value tells whether the value changed in memory, not whether it was saved.
    // lastSaveFailed() gives the outcome of the save.
    EXPECT_TRUE(c.setValue("A", "x", 2, true));  // changed in memory
    EXPECT_TRUE(c.lastSaveFailed());
    EXPECT_EQ(errors(), QStringList{"Error saving the config: Error writing to custom config backend error=General failure"});
    EXPECT_EQ(store()["QMX.INI"], stored);
    EXPECT_EQ(c.getInt32("A", "x", 0), 2);
    qmx_persistent_write_buf = writeBuf;
    // A new value is needed, since setting the equal one does nothing and would not save. The
    // successful save clears the failure flag.
    EXPECT_TRUE(c.setValue("A", "x", 3, true));
    EXPECT_FALSE(c.lastSaveFailed());
    EXPECT_NE(store()["QMX.INI"], stored);
}

TEST_F(DynConfTest, AKeyWithoutANameIsRefused) {
    start("[A]\nx = 1\n");
    const QByteArray before = fileText();
    // A key made of blanks counts as nameless too, and the refusal leaves the file as it was.
    for (const char* key : {"", "  "}) {
        EXPECT_FALSE(DynConf::instance().setValue("A", key, "v", true)) << '"' << key << '"';
        EXPECT_EQ(errors(), QStringList{"Not setting a key without a name in section A"});
    }
    EXPECT_EQ(fileText(), before);
}

// A default goes in only where the key has no value: a value set meanwhile by another
// thread is never hidden by it.
TEST_F(DynConfTest, ADefaultNeverHidesAValueSetBesideIt) {
    // Many other values make each change slow to publish, and so the two meet often.
    QByteArray text = "[Config]\npersistent_config = false\n[Other]\n";
    for (int i = 0; i < 5000; ++i) text += "o" + QByteArray::number(i) + " = 1\n";
    // With persistent_config off, the 300 changes below are not written to the file, although they
    // ask for it.
    start(text);
    DynConf& c = DynConf::instance();
    constexpr int kKeys = 300;
    // Both threads reach each key together, so that the default and the change meet.
    std::atomic<int> arrived[2] = {{-1}, {-1}};
    // Announces this thread's index and then spins until the other has reached it. The
    // announcement must come first, or both would wait for ever. Starting at -1 makes the first
    // thread wait even at key 0.
    const auto meet = [&](int self, int i) {
        arrived[self].store(i);
        while (arrived[1 - self].load() < i) std::this_thread::yield();
    };
    std::thread defaults([&] {
        for (int i = 0; i < kKeys; ++i) {
            meet(0, i);
            c.setDefaultValue("S", "k" + QString::number(i), "default");
        }
    });
    for (int i = 0; i < kKeys; ++i) {
        meet(1, i);
        // Either order must end with "set": a default that came first is replaced, and one that
        // comes second has to notice the value and stay out.
        c.setValue("S", "k" + QString::number(i), "set", true);
    }
    defaults.join();
    int hidden = 0;
    for (int i = 0; i < kKeys; ++i)
        if (c.getString("S", "k" + QString::number(i), QString()) != "set") ++hidden;
    EXPECT_EQ(hidden, 0);
}

TEST_F(DynConfTest, GettersRunBesideChangesAndTheirNotices) {
    start("[A]\nx = 0\ny = 0\n[Other]\nz = 5\n");
    DynConf& c = DynConf::instance();
    ReadingReceiver r;
    // Direct, so the slot runs inside setValues() on the changing thread, in the middle of the
    // change.
    c.subscribe("A", &r, SLOT(onChanged(QString, qmx::IniSection)), Qt::DirectConnection);
    constexpr int kChanges = 400;
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            // Values only grow: a reader must never see one older than it saw before,
            // and as x and y change together, y read after x is never behind it.
            int lastX = 0, lastY = 0;
            while (!done.load()) {
                // The order matters: if a change from 5 to 6 falls between the two reads, x is 5
                // and y is 6, which is allowed. Reading y first could give x ahead of y without
                // any error.
                const int x = c.getInt32("A", "x", -1), y = c.getInt32("A", "y", -1);
                if (x < lastX || y < lastY || y < x) ++backwards;
                // Besides the range, this checks that a section nobody changes stays readable
                // throughout.
                if (x < 0 || x > kChanges || y < 0 || y > kChanges || c.getInt32("Other", "z", 0) != 5) ++wrong;
                lastX = x;
                lastY = y;
                c.getKeys("A", QString());
            }
        });
    }
    // With 400 changes, i % 200 is zero at 200 and 400. The last change is therefore a saved one,
    // and the file ends with the 400 checked below.
    for (int i = 1; i <= kChanges; ++i) {
        // Two of the changes are saved, the others held in memory only.
        ASSERT_TRUE(c.setValues({{"A", "x", i}, {"A", "y", i}}, i % (kChanges / 2) == 0));
    }
    done = true;
    // The counters are final only when all readers have ended.
    for (auto& t : readers) t.join();
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(r.mismatches, 0);
    // Shows that the value set from inside the last notice was kept.
    EXPECT_EQ(c.getInt32("B", "seen", -1), kChanges);
    EXPECT_EQ(c.getInt32("A", "y", -1), kChanges);
    EXPECT_EQ(qmx::readIni(path).value("a").value("x"), QString::number(kChanges));
}

TEST(DynConfBlob, SizeClaimsBeyondTheBlobAreRefusedBeforeAllocating) {
    const QByteArray good = DynConf::encodeBlob({{qmx::IniKey("s"), {{qmx::IniKey("k"), "v"}}}});
    EXPECT_FALSE(DynConf::uncompressBlob(good).isEmpty());
    struct Case {
        const char* what;
        QByteArray blob;
    };
    // A blob begins with four big-endian bytes giving the uncompressed size, as qCompress writes
    // them, and the first two rows replace these. 0x7ffffff0 claims 2,147,483,632 bytes in front
    // of only 8 bytes of stream.
    const Case cases[] = {
        {"2 GB claimed by 12 bytes", QByteArray("\x7f\xff\xff\xf0", 4) + good.mid(4, 8)},
        {"4 GB claimed", QByteArray("\xff\xff\xff\xff", 4) + good.mid(4)},
        {"too short for a header", QByteArray("\x00\x01", 2)},
    };
    for (const Case& c : cases) EXPECT_TRUE(DynConf::uncompressBlob(c.blob).isEmpty()) << c.what;
}

// The header's size is also where inflating stops: a stream that runs on past it is
// refused instead of being grown into.
TEST(DynConfBlob, AStreamLongerThanItsClaimIsRefused) {
    const QByteArray raw(64 * 1024 * 1024, '\0');
    const QByteArray whole = qCompress(raw, 9);
    // Confirms first that the untouched blob is accepted, so the refusals below come from the
    // changed header alone.
    ASSERT_EQ(DynConf::uncompressBlob(whole).size(), raw.size());
    struct Case {
        const char* what;
        quint32 claim;
    };
    // The true size is 67,108,864 bytes, so the second claim is 67,108,863: being off by a single
    // byte is enough for a refusal.
    for (const Case& c : {Case{"16 bytes", 16}, Case{"one byte short", quint32(raw.size() - 1)}, Case{"none", 0}}) {
        QByteArray blob = whole;
        // data() detaches the copy, so the header of the original blob stays intact for the next
        // row.
        qToBigEndian<quint32>(c.claim, reinterpret_cast<uchar*>(blob.data()));
        EXPECT_TRUE(DynConf::uncompressBlob(blob).isEmpty()) << c.what;
    }
    // A stream cut short is refused too.
    EXPECT_TRUE(DynConf::uncompressBlob(whole.left(whole.size() - 8)).isEmpty());
}

TEST(DynConfBlob, SameBytesAsQCompressOfTheDataStream) {
    qmx::IniFile map;
    map["Zeta"]["b"] = "2";
    map["Zeta"]["A"] = QString();
    map["alpha"][QString::fromUtf8("k\u00e9y")] = QString::fromUtf8("v\u20ac");
    QByteArray raw;
    {
        QDataStream out(&raw, QIODevice::WriteOnly);
        // Spells out the layout by hand: the number of sections, then for each its lower-case
        // name, its number of keys and the key and value pairs. They stand in the order in which
        // they were added, zeta before alpha and b before a.
        out << quint32(2);
        out << QString("zeta") << quint32(2) << QString("b") << QString("2") << QString("a") << QString();
        out << QString("alpha") << quint32(1) << QString::fromUtf8("k\u00e9y") << QString::fromUtf8("v\u20ac");
    }
    EXPECT_EQ(DynConf::encodeBlob(map), qCompress(raw, 9));
    const qmx::IniFile back = DynConf::decodeBlob(qUncompress(DynConf::encodeBlob(map)));
    ASSERT_EQ(back.size(), 2);
    // A null value stays null and does not become an empty one; QDataStream writes the two
    // differently.
    EXPECT_TRUE(back.value("zeta").value("a").isNull());
    EXPECT_EQ(back.value("alpha").value(QString::fromUtf8("K\u00c9Y")), QString::fromUtf8("v\u20ac"));
    // Counts beyond the data give an empty map at once.
    EXPECT_TRUE(DynConf::decodeBlob(QByteArray("\x7f\xff\xff\xff", 4)).isEmpty());
    // One missing byte refuses the whole blob; no partly filled map is returned.
    EXPECT_TRUE(DynConf::decodeBlob(raw.left(raw.size() - 1)).isEmpty());
}

// Names are compared lower-cased; one whose lower-case form is not stable (an
// unpaired surrogate) refuses the blob, a well-formed pair is lowered and reads back.
TEST(DynConfBlob, NamesWithUnpairedSurrogatesAreRefused) {
    // Writes the layout directly, without encodeBlob(), so malformed names reach the decoder
    // unaltered.
    auto blobOf = [](const QString& section, const QString& key) {
        QByteArray raw;
        QDataStream out(&raw, QIODevice::WriteOnly);
        out << quint32(1) << section << quint32(1) << key << QString("v");
        return raw;
    };
    const QChar high(0xD800), low(0xDC00);
    const QString pair = QString::fromUcs4(U"\U00010400");  // a capital with a lower-case form
    struct Case {
        const char* what;
        QString section, key;
        bool refused;
    } cases[] = {
        {"high then NUL in a key", "s", QString("k") + high + QChar(0) + QChar(0x2C00), true},
        {"high at a key's end", "s", QString("k") + high, true},
        {"low alone in a key", "s", QString(low) + "k", true},
        {"low then high in a section", QString(low) + high, "k", true},
        {"a pair in a key", "s", "k" + pair, false},
        {"a pair in a section", pair, "k", false},
    };
    for (const Case& c : cases) {
        const qmx::IniFile first = DynConf::decodeBlob(blobOf(c.section, c.key));
        // A refused blob shows as an empty map. The accepted ones hold one section and so cannot
        // be mistaken for it.
        EXPECT_EQ(first.isEmpty(), c.refused) << c.what;
        if (c.refused) continue;
        // Encoding the decoded map and decoding it again must change nothing, which holds only
        // when lowering a name twice gives the same as lowering it once.
        const qmx::IniFile second = DynConf::decodeBlob(qUncompress(DynConf::encodeBlob(first)));
        EXPECT_TRUE(first == second) << c.what;
        // Looked up with the original capitals, though the names were lowered when stored.
        EXPECT_EQ(second.value(c.section).value(c.key), "v") << c.what;
        EXPECT_EQ(second.firstKey().lower(), c.section.toLower()) << c.what;
    }
}

}  // namespace

#include "DynConfTest.moc"
