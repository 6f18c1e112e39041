// The counter unions of skarn-base: a number, or the reason it was not collected.
#pragma once

#include "qmx/model/Yang.h"

namespace skb {

enum SkbCollectFailEnum : qint32;

struct SkbUint8Pr {
    static bool check(const qmx::Union<quint8, SkbCollectFailEnum>& value);
};
struct SkbUint16Pr {
    static bool check(const qmx::Union<quint16, SkbCollectFailEnum>& value);
};
struct SkbUint32Pr {
    static bool check(const qmx::Union<quint32, SkbCollectFailEnum>& value);
};
struct SkbUint64Pr {
    static bool check(const qmx::Union<quint64, SkbCollectFailEnum>& value);
};

}  // namespace skb
