// One application object for the whole test binary, and log capture.
#pragma once

#include "LogCapture.h"

#include <QCoreApplication>

namespace linktest {

inline QCoreApplication& app() {
    // QCoreApplication keeps a reference to argc and uses argv later, so both must live as long as
    // the application object.
    static int argc = 1;
    static char name[] = "grenfa_link_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a = new QCoreApplication(argc, argv);
    return *a;
}

inline bool logged(const QString& text) {
    for (const QString& m : qmxtest::CaptureBackend::messages())
        if (m.contains(text)) return true;
    return false;
}

// Counts messages, not occurrences: a message that contains the text twice adds one.
inline int countLogged(const QString& text) {
    int n = 0;
    for (const QString& m : qmxtest::CaptureBackend::messages())
        if (m.contains(text)) ++n;
    return n;
}

}  // namespace linktest
