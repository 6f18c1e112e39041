// Keys and certificates made with the openssl command in a temporary folder:
// self-signed and issued certificates with chosen dates and extensions.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace qmxtest {

// A throwaway certificate authority: keys, requests and certificates are files in one temporary
// folder that is removed with the object. An issuer has to be created before the certificates it
// signs. After any failed openssl command ok() stays false, while lastError() holds the latest
// failure, so a test can make several certificates and check once.
class Pki {
public:
    Pki() {
        write("index.txt", "");
        // openssl reads this as hexadecimal and advances it with each certificate issued.
        write("serial", "1000\n");
        QDir(_dir.path()).mkpath("issued");
        // The section names are the values for the ext argument of cert(). "machine" and
        // "noclient" share one additional usage and differ in clientAuth; "plain" carries neither
        // key identifiers nor extended usages.
        write("ext.cnf",
              "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = keyCertSign,cRLSign,digitalSignature\n"
              "subjectKeyIdentifier = hash\n"
              "[leaf]\nbasicConstraints = CA:FALSE\nsubjectKeyIdentifier = hash\n"
              "authorityKeyIdentifier = keyid\n"
              "extendedKeyUsage = serverAuth,clientAuth\n"
              "[machine]\nbasicConstraints = CA:FALSE\nsubjectKeyIdentifier = hash\n"
              "authorityKeyIdentifier = keyid\n"
              "extendedKeyUsage = serverAuth,clientAuth,1.3.6.1.4.1.59811.1.1\n"
              "[noclient]\nbasicConstraints = CA:FALSE\nsubjectKeyIdentifier = hash\n"
              "authorityKeyIdentifier = keyid\n"
              "extendedKeyUsage = serverAuth,1.3.6.1.4.1.59811.1.1\n"
              "[plain]\nbasicConstraints = CA:FALSE\nsubjectKeyIdentifier = none\nauthorityKeyIdentifier = none\n");
        // unique_subject = no allows several certificates with the same subject, such as one
        // expired and one current. preserve = yes keeps the subject parts in the order of the
        // request.
        write("ca.cnf", "[ca]\ndefault_ca = own\n[own]\ndir = " + _dir.path() +
                            "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/issued\nserial = $dir/serial\n"
                            "default_md = sha256\npolicy = any\nunique_subject = no\nemail_in_dn = no\n"
                            "preserve = yes\n[any]\ncommonName = optional\ndomainComponent = optional\n"
                            "organizationName = optional\n");
    }
    QString path(const QString& name) const { return _dir.filePath(name); }
    bool ok() const { return _ok; }
    QString lastError() const { return _error; }

    // NAME.key: "rsa" (2048 bits) or "dsa".
    bool key(const QString& name, const QString& type = "rsa") {
        // DSA takes two commands, as the key is derived from a parameter file; && skips the second
        // when the first fails.
        if (type == "dsa")
            return run({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048", "-out",
                        path(name + ".param")}) &&
                   run({"genpkey", "-paramfile", path(name + ".param"), "-out", path(name + ".key")});
        return run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path(name + ".key")});
    }

    // NAME.pem signed by ISSUER (or by itself when ISSUER is empty), with the
    // extensions section EXT and dates as YYYYMMDDHHMMSSZ (empty: from now, 30 days).
    bool cert(const QString& name, const QString& subject, const QString& issuer, const QString& ext,
              const QString& start = QString(), const QString& end = QString()) {
        // A missing key is made as RSA. For a DSA certificate, call key(name, "dsa") first and it
        // is picked up here.
        if (!QFile::exists(path(name + ".key")) && !key(name)) return false;
        if (!run({"req", "-new", "-key", path(name + ".key"), "-subj", subject, "-out", path(name + ".csr")}))
            return false;
        // Without -batch openssl would ask for confirmation and wait for input that does not come.
        QStringList args{"ca", "-batch", "-notext", "-config", path("ca.cnf"), "-in", path(name + ".csr"), "-out",
                         path(name + ".pem"), "-extfile", path("ext.cnf"), "-extensions", ext};
        if (issuer.isEmpty())
            args << "-selfsign" << "-keyfile" << path(name + ".key");
        else
            args << "-cert" << path(issuer + ".pem") << "-keyfile" << path(issuer + ".key");
        if (!start.isEmpty()) args << "-startdate" << start;
        args << (end.isEmpty() ? QStringList{"-days", "30"} : QStringList{"-enddate", end});
        return run(args);
    }

    // Blocks for at most two minutes. waitForFinished() also returns false when openssl cannot be
    // started, and a crash is tested separately because the exit code means nothing then.
    bool run(const QStringList& args) {
        QProcess p;
        p.start("openssl", args);
        const bool done = p.waitForFinished(120000);
        if (!done || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            _ok = false;
            _error = "openssl " + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAllStandardError());
            return false;
        }
        return true;
    }

    // Replaces an existing file and returns true only if the whole text was accepted.
    bool write(const QString& name, const QByteArray& text) const {
        QFile f(path(name));
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
    }
    bool write(const QString& name, const QString& text) const { return write(name, text.toUtf8()); }
    // Without this overload a string literal would be ambiguous, converting equally well to
    // QByteArray and QString.
    bool write(const QString& name, const char* text) const { return write(name, QByteArray(text)); }

private:
    QTemporaryDir _dir;
    bool _ok = true;
    QString _error;
};

}  // namespace qmxtest
