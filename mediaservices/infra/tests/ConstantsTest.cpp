// The constants hold their values before anything of the library runs: this
// file's own static initialisers read them, and run before main.
#include "qmx/Constants.h"
#include "qmx/CppXdr.h"
#include "qmx/DynConf.h"
#include "qmx/service/DnsConfig.h"
#include "qmx/Errors.h"
#include "qmx/Globals.h"
#include "qmx/Logger.h"

#include <gtest/gtest.h>

namespace {

// Checks that the library's constants already hold their values while static initialisers run, and
// that module names, INI patterns and list parsing behave as expected. readAtLoad copies the
// constants into a Seen during the initialisation of g_seen, and the first test compares that
// snapshot once main has started the tests. The snapshot is what makes the check meaningful:
// reading the constants inside the test would show only their later state.
struct Seen {
    QString defaultBackend, indentStep, separator, trustStore, keyPattern, sectionPattern, defaultSection;
    QString nsPrefix, inetModule, qmxpUri, skbDescription;
    // These start as false and the test expects true, so a flag that readAtLoad failed to set
    // shows up as a failure.
    bool allowedDirsNull = false, loggersEmpty = false, credentialsEmpty = false, dnsNull = false;
    QChar pathSep, listSep;
};

Seen readAtLoad() {
    Seen s;
    s.defaultBackend = qmx::LoggerRepository::defaultBackend;
    s.indentStep = qmx::CppXdrToString::_indentStep;
    s.separator = qmx::DynConf::separator;
    s.trustStore = qmx::conf::trustStoreSection;
    // The pattern text is stored instead of the expression, so the comparison is a plain string
    // one. Matching is tested separately.
    s.keyPattern = qmx::conf::iniKeyLine.pattern();
    s.sectionPattern = qmx::conf::iniSectionLine.pattern();
    s.defaultSection = qmx::conf::defaultSectionName;
    s.nsPrefix = qmx::NS_PREFIX;
    s.inetModule = qmx::inet::moduleName;
    s.qmxpUri = qmx::qmxp::namespaceUri;
    s.skbDescription = qmx::skb::description;
    s.allowedDirsNull = qmx::LoggerRepository::getAllowedDirs().isNull();
    s.loggersEmpty = qmx::LoggerRepository::getLoggers().empty();
    s.credentialsEmpty = qmx::Credentials::empty.getRole().isNull() && qmx::Credentials::empty.getIdentity().isNull();
    s.dnsNull = qmx::DnsConfig::null.isNull();
    s.pathSep = qmx::PathChecker::pathSeparator;
    s.listSep = qmx::PathChecker::listSeparator;
    return s;
}

// C++ does not fix the order of dynamic initialisation between source files. A constant that
// needed it could still be blank here, depending on link order, and the snapshot would record
// that.
const Seen g_seen = readAtLoad();

TEST(Constants, HoldTheirValuesBeforeTheFirstCall) {
    EXPECT_EQ(g_seen.defaultBackend, "stdout;Debug");
    EXPECT_EQ(g_seen.indentStep, "    ");
    EXPECT_EQ(g_seen.separator, ";");
    EXPECT_EQ(g_seen.trustStore, "Trust Store");
    EXPECT_EQ(g_seen.keyPattern, "^([^=]+)=\\s*(.*)$");
    EXPECT_EQ(g_seen.sectionPattern, "^\\[\\s*(.*)\\s*\\]$");
    EXPECT_EQ(g_seen.defaultSection, "General");
    EXPECT_EQ(g_seen.nsPrefix, "urn:norvel:params:xml:ns:yang:");
    EXPECT_EQ(g_seen.inetModule, "ietf-inet-types");
    EXPECT_EQ(g_seen.qmxpUri, "urn:norvel:params:xml:ns:yang:qmx-presence");
    EXPECT_TRUE(g_seen.skbDescription.startsWith("This modules holds the type definition"));
    EXPECT_TRUE(g_seen.allowedDirsNull);
    EXPECT_TRUE(g_seen.loggersEmpty);
    EXPECT_TRUE(g_seen.credentialsEmpty);
    EXPECT_TRUE(g_seen.dnsNull);
    EXPECT_EQ(g_seen.pathSep, QChar('/'));
    EXPECT_EQ(g_seen.listSep, QChar(';'));
    // This value and the next are read while the test runs, not from g_seen, so they say nothing
    // about the state at load time.
    EXPECT_EQ(qmx::localSocketDefaultName, "\\\\.\\pipe\\qmx_server");
    EXPECT_TRUE(qmx::PersistentStorage::_instantiated.isEmpty());
}

TEST(Constants, ModuleTable) {
    // The rows hold references to the library's own strings, so the table compares the objects
    // themselves and adds no copies.
    struct Row {
        const QString& name;
        const QString& uri;
        const QString& revision;
        const char* expectName;
        const char* expectRevision;
    } rows[] = {
        {qmx::inet::moduleName, qmx::inet::namespaceUri, qmx::inet::revision, "ietf-inet-types", "2010-09-24"},
        {qmx::yang::moduleName, qmx::yang::namespaceUri, qmx::yang::revision, "ietf-yang-types", "2010-09-24"},
        {qmx::skb::moduleName, qmx::skb::namespaceUri, qmx::skb::revision, "skarn-base", "2012-10-17"},
        {qmx::skf::moduleName, qmx::skf::namespaceUri, qmx::skf::revision, "skarn-flows", "2012-12-04"},
        {qmx::sub::moduleName, qmx::sub::namespaceUri, qmx::sub::revision, "skarn-notifications", "2012-08-02"},
        {qmx::pm::moduleName, qmx::pm::namespaceUri, qmx::pm::revision, "skarn-performance-monitoring", "2013-05-07"},
        {qmx::sks::moduleName, qmx::sks::namespaceUri, qmx::sks::revision, "skarn-sessions", "2012-08-28"},
        {qmx::sktq::moduleName, qmx::sktq::namespaceUri, qmx::sktq::revision, "skarn-thresholds", "2013-03-04"},
        {qmx::pzbase::moduleName, qmx::pzbase::namespaceUri, qmx::pzbase::revision, "pathmark-base", "2013-03-04"},
        {qmx::pzep::moduleName, qmx::pzep::namespaceUri, qmx::pzep::revision, "pathmark-endpoint", "2012-12-06"},
        {qmx::qmxbase::moduleName, qmx::qmxbase::namespaceUri, qmx::qmxbase::revision, "qmx-base", "2012-10-22"},
        {qmx::qmxc::moduleName, qmx::qmxc::namespaceUri, qmx::qmxc::revision, "qmx-clients", "2013-04-17"},
        {qmx::qmxm::moduleName, qmx::qmxm::namespaceUri, qmx::qmxm::revision, "qmx-modules", "2011-11-07"},
        {qmx::qmxp::moduleName, qmx::qmxp::namespaceUri, qmx::qmxp::revision, "qmx-presence", "2013-03-11"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.name, r.expectName);
        EXPECT_EQ(r.revision, r.expectRevision);
        // The expected URI is built from the module name: ietf-inet-types gets the ietf prefix,
        // while skarn-base gets NS_PREFIX. A new row therefore needs no URI of its own.
        const QString prefix = r.name.startsWith("ietf-") ? "urn:ietf:params:xml:ns:yang:" : qmx::NS_PREFIX;
        EXPECT_EQ(r.uri, prefix + r.name);
    }
    EXPECT_TRUE(qmx::inet::description.endsWith("part of RFC 6021; see\nthe RFC itself for full legal notices."));
    EXPECT_TRUE(qmx::yang::description.startsWith("This module contains a collection of generally useful derived\n"
                                                   "YANG data types.\n\n"));
}

TEST(Constants, IniPatternsMatchWholeLines) {
    auto key = qmx::conf::iniKeyLine.match(" a key =  value=x ");
    ASSERT_TRUE(key.hasMatch());
    // The key keeps the spaces around it, because the group takes all that is not an equals sign.
    // The first equals sign ends it, so the second one stays in the value, which loses only its
    // leading spaces.
    EXPECT_EQ(key.captured(1), " a key ");
    EXPECT_EQ(key.captured(2), "value=x ");
    auto section = qmx::conf::iniSectionLine.match("[  Trust Store  ]");
    ASSERT_TRUE(section.hasMatch());
    // Leading spaces are dropped but trailing ones stay: the greedy group takes them before the
    // optional spaces of the pattern get a chance.
    EXPECT_EQ(section.captured(1), "Trust Store  ");
    EXPECT_FALSE(qmx::conf::iniKeyLine.match("no equals").hasMatch());
    EXPECT_FALSE(qmx::conf::iniSectionLine.match("[open").hasMatch());
    // The pattern is anchored at the start, so a bracket later in the line does not open a
    // section.
    EXPECT_FALSE(qmx::conf::iniSectionLine.match("x[a]").hasMatch());
}

TEST(DynConf, Lists) {
    // Entries are trimmed, but an entry of a single space survives as an empty string while the
    // one between two adjacent semicolons is dropped. Five pieces thus give four entries.
    EXPECT_EQ(qmx::DynConf::parseStringList(" a ; ;b;;c "), (QStringList{"a", "", "b", "c"}));
    EXPECT_TRUE(qmx::DynConf::parseStringList("").isEmpty());
}

}  // namespace
