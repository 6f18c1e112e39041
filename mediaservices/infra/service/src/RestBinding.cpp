/*
 * Supplies regular expression text for IP addresses and, built from it, the pattern for a flow
 * entry path with two addresses, two ports and a protocol word.
 */
#include "qmx/service/RestBinding.h"

namespace qmx {
namespace rest {

// Each octet is limited to 0 to 255, and a zone suffix after "%" is optional. The groups in all
// three address patterns are non-capturing, so they do not shift the capture numbers of a pattern
// that embeds them.
const char* const kIpv4Pattern =
    "(?:(?:\\d|[1-9]\\d|1[0-9]\\d|2[0-4]\\d|25[0-5])\\.){3}(?:\\d|[1-9]\\d|1\\d\\d|2[0-4]\\d|25[0-5])"
    "(?:%[\\p{N}\\p{L}]+)?";
const char* const kIpv6Pattern1 =
    "(?:(?:[0-9a-fA-F]{0,4}|:):)(?:[0-9a-fA-F]{0,4}:){0,5}(?:(?:(?:[0-9a-fA-F]{0,4}:)?(?:[0-9a-fA-F]{0,4}|:))|"
    "(?:(?:(?:25[0-5]|2[0-4]\\d|[01]?\\d?\\d)\\.){3}(?:25[0-5]|2[0-4]\\d|[01]?\\d?\\d)))(?:%[\\p{N}\\p{L}]+)?";
const char* const kIpv6Pattern2 =
    "(?:(?:[^:]+:){6}(?:(?:[^:]+:[^:]+)|(?:.*\\..*)))|(?:(?:(?:[^:]+:)*[^:]+)?::(?:(?:[^:]+:)*[^:]+)?)(?:%.+)?";

const QString& flowTuplePattern() {
    static const QString pattern = [] {
        const QString address = QLatin1Char('(') + QLatin1String(kIpv4Pattern) + QLatin1Char('|') +
                                QLatin1String(kIpv6Pattern1) + QLatin1Char('|') + QLatin1String(kIpv6Pattern2) +
                                QLatin1Char(')');
        return QLatin1String("/skarn-flows/flows/flow-element:\\[") + address + QLatin1String("\\]:\\[(\\d+)\\]:\\[") +
               address + QLatin1String("\\]:\\[(\\d+)\\]:\\[([A-Za-z]+)\\]");
    }();
    return pattern;
}

}  // namespace rest
}  // namespace qmx
