/*
 * Tests three process-level services: a registry that finds global objects by type, a check that
 * log paths stay inside allowed folders, and the choice of a private folder for temporary output.
 * The registry tests use tiny types whose values tell which instance was returned. The path tests
 * build a real folder tree with symbolic links, because the results depend on where a path really
 * leads. The temporary folder test changes an environment variable and a global switch, and sets
 * both again at its end.
 */
#include "LogCapture.h"
#include "qmx/Globals.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The values 1, 2 and 7 differ on purpose: reading value shows which instance the locator handed
// out.
struct Alpha {
    int value = 1;
};
struct Beta {
    int value = 2;
};
// The locator is given this function, not an object. The static inside is built at the first call,
// and later calls return the same object.
Alpha& alphaOne() {
    static Alpha a;
    return a;
}
Alpha& alphaTwo() {
    static Alpha a{7};
    return a;
}
Beta& beta() {
    static Beta b;
    return b;
}

TEST(GlobalsLocator, RegisterAndFind) {
    qmx::GlobalsLocator locator;
    locator.registerGlobal<Alpha>(alphaOne);
    // Comparing addresses shows that the registered object itself comes back, not a copy.
    EXPECT_EQ(&locator.getGlobal<Alpha>(), &alphaOne());
    try {
        locator.getGlobal<Beta>();
        // Without this line the test would pass silently if nothing were thrown.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // typeid names depend on the compiler, so the expected text is put together at run time.
        EXPECT_EQ(std::string(e.what()),
                  "cannot find a global instance for type \"" + std::string(typeid(Beta).name()) + "\"");
    }
}

TEST(GlobalsLocator, DuplicatesRefusedOrReplaced) {
    qmx::GlobalsLocator strict;
    strict.registerGlobal<Alpha>(alphaOne);
    try {
        strict.registerGlobal<Alpha>(alphaTwo);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "a global instance for type \"" + std::string(typeid(Alpha).name()) + "\" already exists");
    }
    // The refused registration must leave the first one in place.
    EXPECT_EQ(strict.getGlobal<Alpha>().value, 1);

    // Passing false allows duplicates, and the later registration wins: Alpha's value goes from 1
    // to 7.
    qmx::GlobalsLocator lenient(false);
    lenient.registerGlobal<Alpha>(alphaOne);
    lenient.registerGlobal<Alpha>(alphaTwo);
    EXPECT_EQ(lenient.getGlobal<Alpha>().value, 7);
}

TEST(GlobalsLocator, MergeAndCopies) {
    qmx::GlobalsLocator source(false);
    source.registerGlobal<Alpha>(alphaTwo);
    source.registerGlobal<Beta>(beta);

    qmx::GlobalsLocator target;
    target.registerGlobal<Alpha>(alphaOne);
    // The inner handler checks the text and throws again, so that EXPECT_THROW still sees the
    // exception and can check its type.
    EXPECT_THROW(
        {
            try {
                target.mergeGlobals(source);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "cannot merge globals collections because of duplicates");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(target.getGlobal<Alpha>().value, 1);  // never replaced

    qmx::GlobalsLocator empty;
    empty.mergeGlobals(source);
    EXPECT_EQ(empty.getGlobal<Alpha>().value, 7);
    EXPECT_EQ(&empty.getGlobal<Beta>(), &beta());

    qmx::GlobalsLocator copy(empty);
    qmx::GlobalsLocator lenient(false);
    lenient.registerGlobal<Alpha>(alphaOne);
    // A merge with an empty collection has no duplicates and must succeed, leaving the copied
    // registrations as they were.
    copy.mergeGlobals(qmx::GlobalsLocator());  // nothing to merge
    EXPECT_EQ(copy.getGlobal<Alpha>().value, 7);
    EXPECT_EQ(&qmx::getInfraGlobalsLocator(), &qmx::getInfraGlobalsLocator());
}

// Gives each test a fresh tree: logs with nested folders, the sibling logsmore, whose name begins
// the same way, and other, which two links inside logs point to.
class PathCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        qmxtest::resetLogging();
        ASSERT_TRUE(tmp.isValid());
        // The temporary folder may itself be reached through a link. Using the resolved path keeps
        // the expected results and messages equal to the actual locations that checkPath reports.
        root = QDir(tmp.path()).canonicalPath();
        QDir(root).mkpath("logs/deep/er");
        QDir(root).mkpath("logsmore");
        QDir(root).mkpath("other");
        touch(root + "/logs/deep/er/a.log");
        touch(root + "/other/b.log");
        ::symlink((root + "/other/b.log").toLocal8Bit().constData(), (root + "/logs/link.log").toLocal8Bit().constData());
        ::symlink((root + "/other").toLocal8Bit().constData(), (root + "/logs/away").toLocal8Bit().constData());
    }
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, not
    // the caller.
    static void touch(const QString& path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QTemporaryDir tmp;
    QString root;
};

// The results are 0 for allowed, -3 when the file's folder cannot be found and -4 when the real
// location is outside. The file itself need not exist, only its folder. A plain prefix test on the
// text would let logsmore and the ".." row through.
TEST_F(PathCheckerTest, Table) {
    const QStringList allowed{root + "/logs"};
    struct Row {
        QString path;
        int result;
    } rows[] = {
        {root + "/logs/deep/er/a.log", 0},          // existing, any depth
        {root + "/logs/new.log", 0},                // not yet there, folder is the allowed one
        {root + "/logs/deep/new.log", 0},           // folder inside the allowed one
        {root + "/logs/missing/new.log", -3},       // folder does not exist
        {root + "/logsmore/x.log", -4},             // sibling with a longer name
        {root + "/logs/../other/b.log", -4},        // ".." leads out
        {root + "/logs/link.log", -4},              // link to a file outside
        {root + "/logs/away/new.log", -4},          // folder link leading outside
        {root + "/logs/./deep/../new.log", 0},      // "." and ".." that stay inside
        {QString(), -4},
    };
    for (const auto& r : rows) EXPECT_EQ(qmx::PathChecker::checkPath(r.path, allowed), r.result) << r.path.toStdString();
    // An empty list allows nothing and has its own result, -3, even though the folder of this path
    // exists.
    EXPECT_EQ(qmx::PathChecker::checkPath(root + "/logs/a", QStringList()), -3);
    const QStringList errors = qmxtest::CaptureBackend::messages("error");
    EXPECT_TRUE(errors.contains("Invalid path given (" + root + "/logs/missing/new.log)"));
    EXPECT_TRUE(errors.contains("'" + root + "/logsmore/' (actual location of '" + root +
                                "/logsmore/x.log') is not in the list of allowed paths: " + root + "/logs"));
}

TEST_F(PathCheckerTest, SplitPathKeepsUsableFolders) {
    QStringList out;
    // Of the four entries one is kept. The relative and the missing folder each log an error,
    // while the empty entry between the two semicolons is skipped without one.
    qmx::PathChecker::splitPath("relative/dir;" + root + "/logs;;" + root + "/nothere", out);
    EXPECT_EQ(out, QStringList{root + "/logs"});
    const QStringList errors = qmxtest::CaptureBackend::messages("error");
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors[0], "The path 'relative/dir' must be absolute");
    EXPECT_TRUE(errors[1].startsWith("The directory '" + root + "/nothere' in '"));
    EXPECT_EQ(qmx::PathChecker::checkPath(root + "/logs/x", root + "/logs"), 0);
    // The only entry is relative and gets dropped, so no folder is left and the result is -3, as
    // with an empty list.
    EXPECT_EQ(qmx::PathChecker::checkPath(root + "/logs/x", "relative"), -3);
}

TEST(TempPath, OffKeepsThePathOnMovesIntoAPrivateFolder) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());

    char buffer[256];
    qmx::setUseTempOutput(false);
    EXPECT_STREQ(qmx::getFixedTempPath(buffer, sizeof buffer, "a/b/c.txt"), "a/b/c.txt");
    // Five bytes hold four characters and the terminator, so a path that is too long is cut, not
    // written past the end.
    char small[5];
    EXPECT_STREQ(qmx::getFixedTempPath(small, sizeof small, "a/b/c.txt"), "a/b/");

    qmx::setUseTempOutput(true);
    EXPECT_TRUE(qmx::getUseTempOutput());
    // Slashes turn into underscores, so the result is a single file directly in the folder and no
    // subfolders have to exist. A leading slash is replaced too.
    EXPECT_EQ(QString(qmx::getFixedTempPath(buffer, sizeof buffer, "a/b/c.txt")), runtime.path() + "/a_b_c.txt");
    EXPECT_EQ(QString(qmx::getFixedTempPath(buffer, sizeof buffer, "/x/y")), runtime.path() + "/_x_y");

    // A runtime folder others may enter is not used; our own 0700 folder is.
    ::chmod(runtime.path().toLocal8Bit().constData(), 0755);
    const QString fallback = QString(qmx::getFixedTempPath(buffer, sizeof buffer, "n"));
    EXPECT_FALSE(fallback.startsWith(runtime.path()));
    struct stat st;
    // The fallback folder must already exist when the path is returned, with no rights for group
    // or others and owned by the effective user.
    ASSERT_EQ(::stat(QFileInfo(fallback).path().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    qmx::setUseTempOutput(false);
    // A null value means that the variable was not set at all; writing it back as an empty string
    // would leave a different environment for later tests.
    if (saved.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", saved);
}

}  // namespace
