// OpenSSL's X.509 objects as the service side uses them. Nothing throws: a
// failure is one error line and a null result.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <openssl/asn1.h>
#include <openssl/x509.h>

namespace qmx {

QString formatFingerprint(const QByteArray& digest);
QString getFingerprint(const QSslCertificate& cert);
QString getFingerprint(X509* cert);
QByteArray getFingerprintAsBytes(const X509* cert);
QString getNameDigest(X509_NAME* name);
QString getSerialNumber(X509* cert);
QString serial2QString(ASN1_INTEGER* serial);
// UTC fields of the certificate, marked as UTC; invalid for a null certificate or a malformed time.
QDateTime getCreationDate(X509* cert);
QDateTime getExpirationDate(X509* cert);
QDateTime asn1TimeToDateTime(const ASN1_TIME* time);
QString ASN1_STRING2QString(ASN1_STRING* s);
ASN1_OBJECT* getObj(const QString& text);
QString getOid(const ASN1_OBJECT* obj);
QString getField(X509_NAME* name, ASN1_OBJECT* obj);
QString getExtField(X509* cert, ASN1_OBJECT* obj);
bool extKeyUsageContains(const X509* cert, const QString& oid);
bool isaCA(X509* cert);
QString sslErrors();
X509* readCert(const QByteArray& bytes);
X509* loadCert(const QString& path);
QByteArray convertCertToPEM(const X509* cert);
QSslKey privateKeyFromPKCS12(const QByteArray& der);

}  // namespace qmx
