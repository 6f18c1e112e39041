// The metric unions of pathmark-base: a value, or the reason it is missing.
#pragma once

#include "qmx/model/Yang.h"

namespace pzbase {

enum PzCollectFailEnum : qint32;
enum Pzbase1Enum : qint32;

struct PzUint8Pr {
    static bool check(const qmx::Union<quint8, PzCollectFailEnum>& value);
};
struct PzUint16Pr {
    static bool check(const qmx::Union<quint16, PzCollectFailEnum>& value);
};
struct PzUint32Pr {
    static bool check(const qmx::Union<quint32, PzCollectFailEnum>& value);
};
struct PzUint64Pr {
    static bool check(const qmx::Union<quint64, PzCollectFailEnum>& value);
};
// Alternative 2 holds a textual truth value.
struct PzBooleanPr {
    static bool check(const qmx::Union<bool, PzCollectFailEnum, Pzbase1Enum>& value);
};
// Alternative 0 holds a clock text ("*10:15:30.123 UTC Mon Mar 04 2013").
struct PzNtpTimePr {
    static bool check(const qmx::Union<QString, PzCollectFailEnum>& value);
};

}  // namespace pzbase
