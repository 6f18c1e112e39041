/*
 * Converts between Qt addresses and native socket addresses, and answers questions about the
 * host's interfaces. Address objects hold their data in network byte order, while Qt's IPv4
 * integers are in host order, so each crossing swaps. The MTU and wireless queries fetch the
 * adapter list through WinIpHelper and match it by interface name; their out flag tells a real
 * answer from a default.
 */
#include "qmx/service/Network.h"

#include "qmx/Errors.h"
#include "qmx/Logger.h"
#include "qmx/service/Registry.h"
#include "win32/AdapterInfo.h"
#include "win32/SystemInfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qmx {

InAddr::InAddr(const QString& text) {
    _a.s_addr = 0;
    QHostAddress h;
    if (h.setAddress(text) && h.protocol() == QAbstractSocket::IPv4Protocol) _a.s_addr = htonl(h.toIPv4Address());
}

// The bytes come in written order, a first, which already is network order; no swap is needed.
InAddr::InAddr(uchar a, uchar b, uchar c, uchar d) {
    const uchar bytes[4] = {a, b, c, d};
    std::memcpy(&_a.s_addr, bytes, 4);
}

QString InAddr::toString() const { return QHostAddress(ntohl(_a.s_addr)).toString(); }

// Anything but IPv6 text leaves the unspecified address "::".
In6Addr::In6Addr(const QString& text) : _a(in6addr_any) {
    QHostAddress h;
    if (h.setAddress(text) && h.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v = h.toIPv6Address();
        std::memcpy(_a.s6_addr, v.c, 16);
    }
}

In6Addr::In6Addr(const uchar bytes[16]) { std::memcpy(_a.s6_addr, bytes, 16); }

QString In6Addr::toString() const { return QHostAddress(_a.s6_addr).toString(); }

// Clears the whole storage, so a default object has family 0 and reads as no address. The other
// constructors delegate here to get the unused bytes zeroed as well.
NetAddr::NetAddr() { std::memset(&_s, 0, sizeof _s); }

NetAddr::NetAddr(unsigned short port, const InAddr& a) : NetAddr() {
    auto* in = reinterpret_cast<sockaddr_in*>(&_s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr = a.toCtype();
}

NetAddr::NetAddr(unsigned short port, const In6Addr& a) : NetAddr() {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&_s);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = a.toCtype();
}

// A null address matches neither branch: the object stays cleared and the port is dropped, so
// getPort() returns 0.
NetAddr::NetAddr(unsigned short port, const QHostAddress& a) : NetAddr() {
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        *this = NetAddr(port, InAddr(htonl(a.toIPv4Address())));
    } else if (a.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v = a.toIPv6Address();
        *this = NetAddr(port, In6Addr(v.c));  // the scope id stays 0
    }
}

NetAddr::NetAddr(unsigned short port, const QString& text) : NetAddr(port, QHostAddress(text)) {}

// Gives the address without the port, or an empty string if the family is neither IPv4 nor IPv6.
QString NetAddr::toString() const {
    if (_s.ss_family == AF_INET) return InAddr(reinterpret_cast<const sockaddr_in*>(&_s)->sin_addr.s_addr).toString();
    if (_s.ss_family == AF_INET6) {
        In6Addr a;
        a = reinterpret_cast<const sockaddr_in6*>(&_s)->sin6_addr;
        return a.toString();
    }
    return QString();
}

unsigned short NetAddr::getPort() const {
    if (_s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&_s)->sin_port);
    if (_s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&_s)->sin6_port);
    return 0;
}

bool NetAddr::operator==(const NetAddr& o) const { return qmx_netaddr_eq(&_s, &o._s); }

// Returns the first interface carrying exactly this address, or an invalid one, which callers
// detect with isValid().
QNetworkInterface getIfFromIp(const QHostAddress& address) {
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces())
        for (const QNetworkAddressEntry& e : i.addressEntries())
            if (e.ip() == address) return i;
    return QNetworkInterface();
}

// Prefers ::1, but only if some interface really carries it; otherwise it falls back to 127.0.0.1.
QHostAddress getLocalAddress() {
    if (getIfFromIp(QHostAddress::LocalHostIPv6).isValid()) return QHostAddress(QHostAddress::LocalHostIPv6);
    return QHostAddress(QHostAddress::LocalHost);
}

// Loopback and link-local addresses count too, so ::1 alone makes this true and switches
// getAnyAddress() to IPv6.
bool hasIPv6() {
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv6Protocol) return true;
    return false;
}

QHostAddress getAnyAddress() {
    return hasIPv6() ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::AnyIPv4);
}

// Returns a null address if the interface has none of that protocol; hasIpAddr() relies on this.
QHostAddress getFirstIpAddr(const QNetworkInterface& iface, QAbstractSocket::NetworkLayerProtocol protocol) {
    for (const QNetworkAddressEntry& e : iface.addressEntries())
        if (e.ip().protocol() == protocol) return e.ip();
    return QHostAddress();
}

bool hasIpAddr(const QNetworkInterface& iface) {
    return !getFirstIpAddr(iface, QAbstractSocket::IPv4Protocol).isNull() ||
           !getFirstIpAddr(iface, QAbstractSocket::IPv6Protocol).isNull();
}

// A host name that contains a dot is taken as fully qualified and ends the search. Otherwise each
// usable address is looked up in reverse until one has a name. An empty string means none was
// found, or the interface is loopback or not running.
QString getHostFqdnFromInterface(const QNetworkInterface& iface) {
    if ((iface.flags() & QNetworkInterface::IsLoopBack) || !(iface.flags() & QNetworkInterface::IsRunning))
        return QString();
    char host[256];
    std::memset(host, 0, sizeof host);
    // The zeroed buffer and the limit of 255 keep a terminator in the last byte, even for a
    // truncated name.
    if (::gethostname(host, 255) == 0 && std::strchr(host, '.')) return QString::fromLocal8Bit(host);
    for (const QNetworkAddressEntry& e : iface.addressEntries()) {
        const QHostAddress ip = e.ip();
        if (ip.protocol() == QAbstractSocket::IPv4Protocol) {
            if ((ip.toIPv4Address() >> 16) == 0xA9FE) continue;  // 169.254.0.0/16
        } else if (ip.protocol() == QAbstractSocket::IPv6Protocol) {
            const Q_IPV6ADDR v = ip.toIPv6Address();
            // A /10 prefix fixes only the top two bits of the second byte. 0xBF & 0xC0 is 0x80, so
            // febf:: is skipped, while 0xC0 & 0xC0 is 0xC0 and fec0:: is not.
            if (v[0] == 0xFE && (v[1] & 0xC0) == 0x80) continue;  // fe80::/10
        } else {
            continue;
        }
        const sockaddr_storage s = NetAddr(0, ip);
        char name[256];
        std::memset(name, 0, sizeof name);
        const socklen_t len = s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // NI_NAMEREQD makes the call fail when no name exists, instead of returning the address as
        // text, so the loop can try the next one.
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&s), len, name, 255, nullptr, 0, NI_NAMEREQD) == 0)
            return QString::fromLocal8Bit(name);
    }
    return QString();
}

WinIpHelper::~WinIpHelper() = default;

namespace {

class WinIpHelperImpl : public WinIpHelper {
public:
    // Combines two sources under the same name: the adapter call gives status and type, Qt gives
    // the addresses. A nonzero code from the adapter call becomes an exception.
    QList<IFConfData> getAdapters() override {
        std::vector<win32::AdapterAddresses> adapters;
        const long rc = win32::getAdaptersAddresses(adapters);
        if (rc != 0) throw std::runtime_error(qmxStrerror(static_cast<int>(rc)).toStdString());
        QList<IFConfData> out;
        for (const win32::AdapterAddresses& a : adapters) {
            IFConfData d;
            d.name = QString::fromStdString(a.adapterName);
            // Unicast addresses with their prefixes, IPv6 included.
            const QNetworkInterface iface = QNetworkInterface::interfaceFromName(d.name);
            for (const QNetworkAddressEntry& e : iface.addressEntries()) d.addresses.append(e);
            d.operStatus = a.operStatus;
            const int mtu = win32::getAdapterMtu(a.adapterName);
            // A result of zero or less leaves the default of IFConfData in place.
            if (mtu > 0) d.mtu = mtu;
            d.ifType = static_cast<int>(a.ifType);
            out.append(d);
        }
        return out;
    }
    int reserved() override { return 10000; }
};

// Looks the interface up by name in a freshly fetched adapter list and hands the match to the
// functor. Exceptions are logged, not passed on, so to the caller a failed query looks like an
// interface that was not found.
template <class F>
bool findAdapter(const QNetworkInterface& iface, bool& found, const char* what, F use) {
    found = false;
    try {
        for (const IFConfData& d : getWinIpHelper()->getAdapters())
            if (d.name == iface.name()) {
                found = true;
                use(d);
                return true;
            }
    } catch (const std::exception& e) {
        log_error(QLatin1String(what) + QString::fromLocal8Bit(e.what()));
    }
    return false;
}

}  // namespace

WinIpHelper* getWinIpHelper() {
    static WinIpHelperImpl helper;
    return &helper;
}

QString NetworkInterfaceSettings::rawHardwareAddress(const QNetworkInterface& iface) {
    return iface.hardwareAddress().remove(QLatin1Char(':'));
}

// The 1500 is only a fallback: it is returned with found set to false if the adapter is unknown or
// the query fails.
int NetworkInterfaceSettings::getMTU(const QNetworkInterface& iface, bool& found) {
    int mtu = 1500;
    findAdapter(iface, found, "Error while getting MTU for network interface: ",
                [&](const IFConfData& d) { mtu = d.mtu; });
    return mtu;
}

// False counts as an answer only when found is true.
bool NetworkInterfaceSettings::isWireless(const QNetworkInterface& iface, bool& found) {
    bool wireless = false;
    findAdapter(iface, found, "Error while checking whether network interface is wireless or not: ",
                [&](const IFConfData& d) { wireless = d.ifType == 71; });
    return wireless;
}

// The duplex mode is not determined here: available is always false, and the returned true is just
// a default.
bool NetworkInterfaceSettings::getDuplex(const QNetworkInterface&, bool& available) {
    available = false;
    return true;
}

bool NetworkInterfaceSettings::isVlan(const QNetworkInterface&, bool& available) {
    available = false;
    return false;
}

// Returns fixed values and never looks at the interface, so a null pointer does no harm.
std::tuple<bool, bool, bool, unsigned short, unsigned short> NetworkInterfaceSettings::getMacPhyConfStatusParams(
    const QNetworkInterface*) {
    return std::make_tuple(true, false, false, static_cast<unsigned short>(0), static_cast<unsigned short>(0));
}

void SocketLib::init() {}
void SocketLib::terminate() {}

// Returns 0 on success and -1 after logging a failure. The flag closes the descriptor when a new
// program is executed; a child that is only forked still shares it.
int SocketLib::disableInherit(const QAbstractSocket& socket) {
    if (socket.state() == QAbstractSocket::UnconnectedState) {
        log_error(QStringLiteral("Socket is unconnected, cannot set handle information (disable inheritance)."));
        return -1;
    }
    const int fd = static_cast<int>(socket.socketDescriptor());
    // The current flags are read first so that setting FD_CLOEXEC keeps the others. A negative
    // descriptor skips the call and takes the error path.
    const int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        log_error(QLatin1String("Cannot disable the socket inherit: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    return 0;
}

}  // namespace qmx
