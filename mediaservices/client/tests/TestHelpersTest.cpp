// The configuration-file slot, test data for the service, the template folder,
// and notification files between two processes.
#include "ClientTestSupport.h"

#include <QTemporaryDir>

#include <unistd.h>

using dorseltest::ServiceFixture;
using dorseltest::logged;
using dorseltest::waitFor;

namespace {

// The tests call the library's C functions in this process and set something against them: the
// service started through ServiceFixture, or a NOTIFY_SCRIPT process started by peer(). All files
// live in one temporary folder per test, which path() names and local() turns into bytes for the C
// calls. TearDown waits for the peers before the service is taken down, and results are checked
// through return codes, the log and the service's output.
class TestHelpers : public ServiceFixture {
protected:
    QString path(const char* name) { return _dir.filePath(name); }
    QByteArray local(const QString& p) { return p.toLocal8Bit(); }
    // The other process, started now.
    QProcess* peer(const QStringList& args) {
        // The vector owns the process from the next line on, so a failed start leaks nothing. The
        // returned pointer is borrowed and lasts as long as the fixture.
        auto* p = new QProcess;
        _peers.emplace_back(p);
        p->start(NOTIFY_SCRIPT, args);
        EXPECT_TRUE(p->waitForStarted(30000));
        return p;
    }
    void TearDown() override {
        for (auto& p : _peers) p->waitForFinished(15000);
        ServiceFixture::TearDown();
    }
    // Declared before _peers and so destroyed after them: a peer still running is killed by its
    // QProcess destructor before its folder is removed.
    QTemporaryDir _dir;
    std::vector<std::unique_ptr<QProcess>> _peers;
};

TEST_F(TestHelpers, TheSlotKeepsTheVeryPointer) {
    EXPECT_EQ(nullptr, qmx_test_get_config_file());
    static const char text[] = "client.conf";
    qmx_test_set_config_file(text);
    // Two char pointers are compared by address here, so a slot that kept a copy of the text would
    // fail.
    EXPECT_EQ(text, qmx_test_get_config_file());
    qmx_test_set_config_file(nullptr);
}

TEST_F(TestHelpers, TestDataAndTemplatesReachTheService) {
    service({});
    ASSERT_EQ(0, init());
    QFile data(path("data.txt"));
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.write("flow 1 rtp\n");
    // Closing flushes QFile's buffer; without it the load could find an empty file.
    data.close();
    QFile empty(path("empty.txt"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();

    struct Case {
        QByteArray file;
        int expected;
    };
    // The good file goes last, so once its text shows up in the service's output, the count below
    // is taken after all three calls.
    for (const Case& c : {Case{local(path("missing.txt")), -1}, Case{local(path("empty.txt")), -1},
                          Case{local(path("data.txt")), 0}})
        EXPECT_EQ(c.expected, qmx_test_load_file(c.file.constData())) << c.file.constData();
    // 11 bytes are the 10 characters of "flow 1 rtp" and the newline.
    ASSERT_TRUE(waitFor([&] { return serviceOutput().contains("test data 11 bytes: flow 1 rtp"); }));
    EXPECT_EQ(1, serviceOutput().count("function 0xff01"));  // nothing for the missing and the empty file

    EXPECT_EQ(0, qmx_set_service_template_dir("/srv/templates"));
    EXPECT_TRUE(waitFor([&] { return serviceOutput().contains("service templates in /srv/templates"); }));
    EXPECT_EQ(0, qmx_test_load_string(nullptr));
}

TEST_F(TestHelpers, WithoutAClientNothingIsSent) {
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_test_load_string("x"));
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_set_service_template_dir("/srv"));
}

TEST_F(TestHelpers, TheWaiterStartedFirstMeetsTheWriter) {
    const QByteArray file = local(path("ready"));
    peer({"write", file, "go", "300"});
    // peer() returns once the process runs, not once it has written, so this wait must cope with a
    // file that is not there yet.
    EXPECT_EQ(0, qmx_wait_notify(file.constData(), "go"));
}

TEST_F(TestHelpers, TheOtherProcessWaitsForTheClient) {
    const QByteArray file = local(path("done"));
    QProcess* p = peer({"wait", file, "finished"});
    ASSERT_EQ(0, qmx_create_notify(file.constData(), "finished"));
    ASSERT_TRUE(p->waitForFinished(15000));
    EXPECT_EQ(0, p->exitCode());
}

TEST_F(TestHelpers, OnlyTheExactValueEndsTheWait) {
    const QByteArray file = local(path("value"));
    struct Case {
        const char* content;  // null: no file
        const char* expected;
        int seconds;
        int result;
    };
    const Case cases[] = {
        {"ready", "ready", 1, 0},
        {"ready!", "ready", 1, -1},   // one character more
        {"read", "ready", 1, -1},     // a prefix
        {"ready", "ready", 0, -1},    // no time at all
        {nullptr, "ready", 1, -1},
    };
    // The file of the case before has to go: the last case writes none, and would otherwise find
    // the "ready" left by the fourth and return 0.
    for (const Case& c : cases) {
        ::unlink(file.constData());
        if (c.content) {
            ASSERT_EQ(0, qmx_create_notify(file.constData(), c.content));
        }
        // The timeout cases log the same text for the same file, so an older message would satisfy
        // the check below.
        qmxtest::resetLogging();
        EXPECT_EQ(c.result, qmx_wait_notify_seconds(file.constData(), c.expected, c.seconds))
            << (c.content ? c.content : "(none)") << " " << c.seconds;
        if (c.result != 0) {
            EXPECT_TRUE(logged("Timeout waiting for notification 'ready' on file " + QString(file)));
        }
    }
}

TEST_F(TestHelpers, AFileThatCannotBeReadOrALinkEndsWithAnError) {
    QFile plain(path("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QByteArray link = local(path("link"));
    ASSERT_EQ(0, ::symlink(local(path("elsewhere")).constData(), link.constData()));
    // A path below a regular file cannot be opened, which unlike a merely missing file is no
    // reason to go on waiting.
    const QByteArray inside = local(path("plain") + "/inside");

    for (const QByteArray& f : {link, inside}) {
        qmxtest::resetLogging();
        EXPECT_EQ(-1, qmx_wait_notify_seconds(f.constData(), "x", 5)) << f.constData();
        // A timeout returns -1 as well; only the logged text shows that the wait ended on a read
        // error.
        EXPECT_TRUE(logged("Cannot read the notification file " + QString(f) + ": ")) << f.constData();
        EXPECT_EQ(-1, qmx_create_notify(f.constData(), "x")) << f.constData();
        EXPECT_TRUE(logged("Cannot create the notification file " + QString(f) + " with value 'x: "));
    }
    // Nothing was written through the link.
    EXPECT_FALSE(QFile::exists(path("elsewhere")));
}

}  // namespace
