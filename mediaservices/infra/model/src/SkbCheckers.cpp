/*
 * Validates counter unions through one shared template, so that all four widths follow the same
 * rule.
 */
#include "qmx/model/gen/skb.h"

namespace skb {

namespace {

template <class U>
bool checkCounter(const U& value) {
    // Any number passes, 0 included. An empty union matches neither alternative and fails.
    if (value.is(0)) return true;
    return value.is(1) && qmx::enumContains(value.template get<1>());
}

}  // namespace

bool SkbUint8Pr::check(const qmx::Union<quint8, SkbCollectFailEnum>& value) { return checkCounter(value); }
bool SkbUint16Pr::check(const qmx::Union<quint16, SkbCollectFailEnum>& value) { return checkCounter(value); }
bool SkbUint32Pr::check(const qmx::Union<quint32, SkbCollectFailEnum>& value) { return checkCounter(value); }
bool SkbUint64Pr::check(const qmx::Union<quint64, SkbCollectFailEnum>& value) { return checkCounter(value); }

}  // namespace skb
