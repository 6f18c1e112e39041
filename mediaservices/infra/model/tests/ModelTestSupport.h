// What the model's codec tests share: a fixture with a clean, captured log, the
// binary form of an object, the vectors the golden scripts wrote, and xmllint's
// verdict on a written document.
#pragma once

#include "LogCapture.h"

#include "qmx/model/YangStream.h"
#include "qmx/model/gen/skb.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QTemporaryFile>

namespace modeltest {

// Each test starts with a clean logger repository whose error logger is captured.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override { qmxtest::resetLogging(); }
    void TearDown() override { qmx::LoggerRepository::clearRepository(); }
    // The error logger's messages since the last call.
    QStringList logged() {
        QStringList out;
        for (const auto& c : qmxtest::CaptureBackend::take()) out << c.message;
        return out;
    }
};

inline QByteArray encode(const qmx::YangBase& object) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    qmx::yang2stream(object, out);
    return bytes;
}

// The reader's error text for a binary form, or empty when it reads.
inline QString binaryReadError(const QByteArray& bytes, qmx::YangBase& object) {
    QDataStream in(bytes);
    qmx::YangStreamReader reader(in);
    try {
        object.accept(reader);
    } catch (const qmx::YangReaderError& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// A vectors file of the golden scripts: one "name hex" a line.
inline QMap<QString, QByteArray> vectorsIn(const char* path) {
    QMap<QString, QByteArray> out;
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 2) out[QString::fromLatin1(parts[0])] = QByteArray::fromHex(parts[1]);
    }
    return out;
}

// The shared-type and module vectors (shared_golden.py).
inline QMap<QString, QByteArray> sharedVectors() { return vectorsIn(QMX_SHARED_GOLDEN_FILE); }

// One of them by name; a missing name fails the test.
inline QByteArray sharedVector(const char* name) {
    const QMap<QString, QByteArray> all = sharedVectors();
    if (!all.contains(QString::fromLatin1(name))) ADD_FAILURE() << "no vector " << name;
    return all.value(QString::fromLatin1(name));
}

// xmllint's words on a document against a schema file; *valid tells whether it
// validated (a zero exit and nothing said but the verdict).
inline QString xmllint(const QByteArray& doc, const QString& xsd, bool* valid = nullptr) {
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    file.write(doc);
    file.flush();
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("xmllint", {"--noout", "--schema", xsd, file.fileName()});
    EXPECT_TRUE(p.waitForFinished(120000));  // a bound for a fault: a loaded machine is slow
    const QString out = QString::fromUtf8(p.readAll()).trimmed();
    if (valid) *valid = p.exitCode() == 0 && out == file.fileName() + " validates";
    return out;
}

// xmllint's complaints about a document against the schema the generator wrote
// for a module (empty when it validates).
inline QString validate(const QByteArray& doc, const QString& stem) {
    bool valid = false;
    const QString out = xmllint(doc, QString(QMX_MODEL_GENERATED_DIR) + "/" + stem + ".xsd", &valid);
    return valid ? QString() : out;
}

// A UDP flow between two addresses, as the flow descriptor grouping holds it.
inline void describeUdpFlow(skb::FlowDescriptorGrouping& fd, const char* source, const char* destination,
                            quint16 sourcePort, quint16 destinationPort) {
    inet::IpAddressUnion a;
    a.set<0>(source);
    EXPECT_TRUE(fd.setSourceIp(a));
    a.set<0>(destination);
    EXPECT_TRUE(fd.setDestinationIp(a));
    fd.setSourcePort(sourcePort);
    fd.setDestinationPort(destinationPort);
    EXPECT_TRUE(fd.setIpProtocol(skb::UDP));
}

}  // namespace modeltest
