/*
 * Opens and closes the Windows firewall for incoming RSVP traffic and for single TCP ports. The
 * RSVP methods manage one named rule through the policy interface; the port methods share
 * setTcpPort, which works through the settings manager, one profile after the other. The steps
 * follow the order of the firewall's COM interfaces, each object being acquired before it is used.
 * A failed step is logged and ends the method with false, without undoing earlier steps.
 */
#include "qmx/service/Firewall.h"

#include "qmx/service/Registry.h"
#include "win32/Firewall.h"

namespace qmx {

namespace fw = win32::fw;

// The name is also the key by which allowRsvp finds the rule and disallowRsvp removes it, so after
// a change of this text, rules added under the old one are no longer found.
const char* const FirewallManager::kRsvpRuleName = "Norvel Halvex (QMX): allow RSVP";
const char* const FirewallManager::kRsvpRuleDescription = "Allow incoming RSVP network traffic";
const char* const FirewallManager::kManagementPortName = "Norvel Halvex (QMX): REST-based network management interface";

namespace {

// True means failure, so callers can return at once. Anything but S_OK counts, even other success
// codes such as S_FALSE. The error text is added straight after what, which is why the messages
// end in a colon and a space.
bool failed(fw::HRESULT hr, const char* what) {
    if (hr == fw::S_OK_) return false;
    log_error(QLatin1String(what) + qmxStrerror(hr));
    return true;
}

}  // namespace

// COM needs no apartment here: the firewall model is process-wide.
FirewallManager::FirewallManager() : _logger(LoggerRepository::getLogger("server.services")) {}
FirewallManager::FirewallManager(const Logger& logger) : _logger(logger) {}
FirewallManager::~FirewallManager() = default;

void FirewallManager::info(const QString& text) const {
    if (_logger.isEnabled(Logger::Info)) _logger.log(text, Logger::Info);
}

// Probes by creating the policy object; no rule is read or changed.
bool FirewallManager::isIncomingRsvpSupported() { return fw::createPolicy2() == fw::S_OK_; }

bool FirewallManager::allowRsvp() {
    if (fw::createPolicy2() != fw::S_OK_) {
        info(QStringLiteral("Cannot acquire firewall policy interface. This version of Windows does not support the "
                            "Advanced Security Firewall API"));
        return false;
    }
    if (failed(fw::getRules(), "Cannot get rules while adding: ")) return false;
    // A rule that already exists is only switched on, so repeated calls do not add a second one
    // and its other settings stay as they are. Any other lookup result is taken as "no such rule"
    // and leads to the creation below.
    if (fw::ruleItem(kRsvpRuleName, nullptr) == fw::S_OK_)
        return !failed(fw::setRuleEnabled(kRsvpRuleName, true), "Cannot check that the rule is enabled: ");
    if (failed(fw::createRule(), "Cannot create new firewall rule: ")) return false;
    fw::Rule rule;
    rule.name = kRsvpRuleName;
    rule.description = kRsvpRuleDescription;
    rule.protocol = 46;
    rule.localPorts = "*";
    rule.profiles = 7;
    rule.action = 1;
    rule.direction = 1;
    rule.enabled = true;
    const fw::HRESULT hr = fw::addRule(rule);
    if (hr != fw::S_OK_) {
        QString text = QLatin1String("Cannot add firewall rule: ") + qmxStrerror(hr);
        // Access denied gets a hint of its own, since the user can cure it by running with
        // administrative rights.
        if (hr == fw::E_ACCESSDENIED_) text += QLatin1String(" QMX requires administrative permissions.");
        log_error(text);
        return false;
    }
    info(QLatin1String("Firewall rule ") + QLatin1String(kRsvpRuleName) + QLatin1String(" successfully added"));
    return true;
}

bool FirewallManager::disallowRsvp() {
    if (fw::createPolicy2() != fw::S_OK_) {
        info(QStringLiteral("Cannot acquire firewall policy interface. This version of Windows does not support the "
                            "Advanced Security Firewall API"));
        return false;
    }
    if (failed(fw::getRules(), "Cannot get rules while deleting: ")) return false;
    // No lookup comes first here, unlike in allowRsvp; the result of the removal alone decides.
    if (failed(fw::removeRule(kRsvpRuleName), "Cannot remove firewall rule: ")) return false;
    info(QLatin1String("Firewall rule ") + QLatin1String(kRsvpRuleName) + QLatin1String(" successfully removed"));
    return true;
}

bool FirewallManager::allowTcpPort(unsigned short port, const char* name) { return setTcpPort(port, name, true); }

bool FirewallManager::disallowTcpPort(unsigned short port, const char* name) { return setTcpPort(port, name, false); }

bool FirewallManager::setTcpPort(unsigned short port, const char* name, bool enable) {
    // A null name is treated as empty, both when compared with an existing entry and when stored
    // in a new one.
    const QString given = QString::fromLocal8Bit(name ? name : "");
    if (failed(fw::createManager(), "Cannot acquire firewall settings manager while adding TCP port: ")) return false;
    if (failed(fw::getLocalPolicy(), "Cannot get local firewall policy while adding TCP port: ")) return false;
    // The domain profile is finished before the standard one begins. If the second pass fails, the
    // first profile already carries the change; a repeated call finds that entry by port and goes
    // on from there.
    for (int profile : {fw::PROFILE_DOMAIN, fw::PROFILE_STANDARD}) {
        if (failed(fw::getProfile(profile), "Cannot get current firewall profile while adding TCP port: ")) return false;
        if (failed(fw::getOpenPorts(profile), "Cannot get open ports: ")) return false;
        if (fw::openPortItem(profile, port, fw::PROTOCOL_TCP, nullptr) == fw::S_OK_) {
            std::u16string existing;
            if (failed(fw::getOpenPortName(profile, port, fw::PROTOCOL_TCP, &existing), "Cannot get existing rule name: "))
                return false;
            const QString existingName = QString::fromStdU16String(existing);
            // An entry may only be switched under the name it was registered with. If port 8080 is
            // listed as "A", a call with "B" fails and leaves that entry as it is.
            if (existingName != given) {
                // Both names go in through one arg call, so a "%3" inside the existing name is not
                // mistaken for the place of the given one.
                log_error(QStringLiteral("Another rule using port: %1 is present ('%2'). Cannot enable/disable rule for "
                                         "'%3'.")
                              .arg(port)
                              .arg(existingName, given));
                return false;
            }
        } else if (!enable) {
            // Only enabling may create an entry; disabling a port that either profile does not
            // list is an error.
            log_error(QStringLiteral("Cannot find rule for port : %1 ('%2').").arg(port).arg(given));
            return false;
        } else {
            if (failed(fw::createOpenPort(), "Cannot create new open port: ")) return false;
            if (failed(fw::setOpenPortNumber(), "Cannot set port number: ")) return false;
            if (failed(fw::setOpenPortProtocol(), "Cannot set protocol to TCP: ")) return false;
            if (failed(fw::setOpenPortName(), "Cannot set friendly port name: ")) return false;
            fw::OpenPort entry;
            entry.port = port;
            entry.protocol = fw::PROTOCOL_TCP;
            entry.name = given.toStdU16String();
            if (failed(fw::addOpenPort(profile, entry), "Cannot add port to the list of open TCP ports: ")) return false;
        }
        // Runs for entries found and entries just added, so both paths end in the requested state.
        const fw::HRESULT hr = fw::setOpenPortEnabled(profile, port, fw::PROTOCOL_TCP, enable);
        if (hr != fw::S_OK_) {
            log_error(QStringLiteral("Cannot set enable field to %1: ").arg(enable ? 1 : 0) + qmxStrerror(hr));
            return false;
        }
    }
    if (enable)
        info(QStringLiteral("Firewall open port %1('%2') successfully enabled").arg(port).arg(given));
    else
        info(QStringLiteral("Firewall port %1('%2') successfully disabled").arg(port).arg(given));
    return true;
}

}  // namespace qmx
