// Socket address values of the service side and the questions it asks about the
// machine's network interfaces.
#pragma once

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QString>
#include <QVector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <tuple>

namespace qmx {

// Wraps the C socket address structures in values and asks about the machine's interfaces. InAddr
// and In6Addr hold a bare address, NetAddr joins one with a port in a sockaddr_storage, and each
// converts to its C type for socket calls. The interface questions take Qt's types, while
// WinIpHelper lists the adapters as IFConfData.
class InAddr {
public:
    InAddr() { _a.s_addr = 0; }
    explicit InAddr(const QString& text);
    InAddr(uchar a, uchar b, uchar c, uchar d);
    // Already in network byte order.
    explicit InAddr(unsigned int networkOrder) { _a.s_addr = networkOrder; }
    InAddr& operator=(const in_addr& a) {
        _a = a;
        return *this;
    }
    in_addr toCtype() const { return _a; }
    operator in_addr() const { return _a; }
    QString toString() const;

private:
    in_addr _a;
};

class In6Addr {
public:
    In6Addr() : _a(in6addr_any) {}
    explicit In6Addr(const QString& text);
    explicit In6Addr(const uchar bytes[16]);
    In6Addr& operator=(const in6_addr& a) {
        _a = a;
        return *this;
    }
    in6_addr toCtype() const { return _a; }
    operator in6_addr() const { return _a; }
    QString toString() const;

private:
    in6_addr _a;
};

class NetAddr {
public:
    NetAddr();
    NetAddr(unsigned short port, const InAddr& a);
    NetAddr(unsigned short port, const In6Addr& a);
    NetAddr(unsigned short port, const QHostAddress& a);
    NetAddr(unsigned short port, const QString& text);
    // Taken over whole with no check of the family, so family() gives back whatever the caller
    // stored.
    explicit NetAddr(const sockaddr_storage& s) : _s(s) {}
    NetAddr& operator=(const sockaddr_storage& s) {
        _s = s;
        return *this;
    }
    void toCtype(sockaddr_storage& out) const { out = _s; }
    operator sockaddr_storage() const { return _s; }
    QString toString() const;
    unsigned short getPort() const;
    int family() const { return _s.ss_family; }
    bool operator==(const NetAddr& o) const;
    bool operator!=(const NetAddr& o) const { return !(*this == o); }

private:
    // Has room for an IPv4 or an IPv6 address; ss_family tells which layout the bytes have, so
    // check it before casting to sockaddr_in or sockaddr_in6.
    sockaddr_storage _s;
};

QNetworkInterface getIfFromIp(const QHostAddress& address);
QHostAddress getLocalAddress();
bool hasIPv6();
QHostAddress getAnyAddress();
QHostAddress getFirstIpAddr(const QNetworkInterface& iface, QAbstractSocket::NetworkLayerProtocol protocol);
bool hasIpAddr(const QNetworkInterface& iface);
QString getHostFqdnFromInterface(const QNetworkInterface& iface);

// A number left unfilled reads as its default here, not as zero, so 1500 in mtu does not prove
// that the adapter reported it.
struct IFConfData {
    QVector<QNetworkAddressEntry> addresses;
    QString name;
    int operStatus = 4;
    int mtu = 1500;
    int ifType = 1;
};

class WinIpHelper {
public:
    virtual ~WinIpHelper();
    // Throws std::runtime_error when the adapters cannot be listed.
    virtual QList<IFConfData> getAdapters() = 0;
    virtual int reserved() = 0;
};
WinIpHelper* getWinIpHelper();

class NetworkInterfaceSettings {
public:
    static QString rawHardwareAddress(const QNetworkInterface& iface);
    // Whether there is a value comes back in found, apart from the number itself; test it first.
    static int getMTU(const QNetworkInterface& iface, bool& found);
    static bool isWireless(const QNetworkInterface& iface, bool& found);
    static bool getDuplex(const QNetworkInterface& iface, bool& available);
    static bool isVlan(const QNetworkInterface& iface, bool& available);
    // Three flags and two 16-bit numbers are told apart by position alone, so swapping two of the
    // same type still compiles.
    static std::tuple<bool, bool, bool, unsigned short, unsigned short> getMacPhyConfStatusParams(
        const QNetworkInterface* iface);

private:
    NetworkInterfaceSettings() = default;
};

class SocketLib {
public:
    // Nothing to start on this platform; kept for the runtime's pairing.
    static void init();
    static void terminate();
    // Keeps the socket out of child processes (close-on-exec): 0, or -1 after a log line.
    static int disableInherit(const QAbstractSocket& socket);
};

}  // namespace qmx
