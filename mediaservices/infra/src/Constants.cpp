// The YANG module identities. Every string is built from a literal at load.
#include "qmx/Constants.h"

namespace qmx {

// The norvel URIs below spell this prefix out in full, because QStringLiteral takes a literal and
// cannot join a QString at compile time; a new prefix has to be changed here and in each of those
// entries. The two ietf modules have a prefix of their own.
const QString NS_PREFIX = QStringLiteral("urn:norvel:params:xml:ns:yang:");

// The arguments after ns have to be string literals: QStringLiteral lays them out as UTF-16 data
// at compile time and rejects a variable. Adjacent literals are joined first, so a long
// description may be split over several lines. Since name, uri and rev are all plain strings,
// swapping two of them still compiles. As an example, the qmxm entry yields qmxm::moduleName
// "qmx-modules" and qmxm::revision "2011-11-07". The expansion is a closed namespace block, so a
// use takes no semicolon.
#define QMX_DEFINE_MODULE(ns, name, uri, rev, desc)            \
    namespace ns {                                             \
    const QString namespaceUri = QStringLiteral(uri);          \
    const QString moduleName = QStringLiteral(name);           \
    const QString revision = QStringLiteral(rev);              \
    const QString description = QStringLiteral(desc);          \
    }

// A macro and not a QString, since the text has to be a literal to be joined to the description
// literal in front of it during compilation. It starts with two newlines because the descriptions
// it follows end without one.
#define QMX_RFC6021_NOTICE                                                           \
    "\n\nCopyright (c) 2010 IETF Trust and the persons identified as\n"              \
    "authors of the code.  All rights reserved.\n\n"                                 \
    "Redistribution and use in source and binary forms, with or without\n"          \
    "modification, is permitted pursuant to, and subject to the license\n"          \
    "terms contained in, the Simplified BSD License set forth in Section\n"         \
    "4.c of the IETF Trust's Legal Provisions Relating to IETF Documents\n"         \
    "(http://trustee.ietf.org/license-info).\n\n"                                   \
    "This version of this YANG module is part of RFC 6021; see\n"                   \
    "the RFC itself for full legal notices."

// In each entry the URI ends in the module name, so renaming a module means editing both strings,
// while the first argument is a C++ identifier that has to be unique within qmx. Revisions are
// written year-month-day, the form YANG uses. The strings are initialised in no fixed order
// relative to other source files, so a static initialiser elsewhere must not read them.
QMX_DEFINE_MODULE(inet, "ietf-inet-types", "urn:ietf:params:xml:ns:yang:ietf-inet-types", "2010-09-24",
                  "This module contains a collection of generally useful derived\n"
                  "YANG data types for Internet addresses and related things." QMX_RFC6021_NOTICE)
QMX_DEFINE_MODULE(yang, "ietf-yang-types", "urn:ietf:params:xml:ns:yang:ietf-yang-types", "2010-09-24",
                  "This module contains a collection of generally useful derived\n"
                  "YANG data types." QMX_RFC6021_NOTICE)
QMX_DEFINE_MODULE(skb, "skarn-base", "urn:norvel:params:xml:ns:yang:skarn-base", "2012-10-17",
                  "This modules holds the type definition which are shared between the endpoint and intermediate "
                  "systems.")
QMX_DEFINE_MODULE(skf, "skarn-flows", "urn:norvel:params:xml:ns:yang:skarn-flows", "2012-12-04",
                  "This modules defines a collection of flows")
QMX_DEFINE_MODULE(sub, "skarn-notifications", "urn:norvel:params:xml:ns:yang:skarn-notifications", "2012-08-02",
                  "This module defines subscriptions for skarn notifications")
QMX_DEFINE_MODULE(pm, "skarn-performance-monitoring", "urn:norvel:params:xml:ns:yang:skarn-performance-monitoring",
                  "2013-05-07",
                  "This modules defines how to configure and activate/deactivate collection of flow and host related "
                  "performance statistics.")
QMX_DEFINE_MODULE(sks, "skarn-sessions", "urn:norvel:params:xml:ns:yang:skarn-sessions", "2012-08-28",
                  "This modules defines a collection of sessions. An example of session is a meeting between multiple "
                  "users.")
QMX_DEFINE_MODULE(sktq, "skarn-thresholds", "urn:norvel:params:xml:ns:yang:skarn-thresholds", "2013-03-04",
                  "This modules defines management functionalities for thresholds.")
QMX_DEFINE_MODULE(pzbase, "pathmark-base", "urn:norvel:params:xml:ns:yang:pathmark-base", "2013-03-04",
                  "This module contains YANG definations for pathmark configuration reporting that is the basic and "
                  "common to both Endpoint and Network Element implementation")
QMX_DEFINE_MODULE(pzep, "pathmark-endpoint", "urn:norvel:params:xml:ns:yang:pathmark-endpoint", "2012-12-06",
                  "This modules define Pathmark configuration and reporting in the context of endpoint. The module "
                  "reuse the YANG constructs defined in pathmark-base module")
QMX_DEFINE_MODULE(qmxbase, "qmx-base", "urn:norvel:params:xml:ns:yang:qmx-base", "2012-10-22",
                  "This modules defines types shared between several yang modules.")
QMX_DEFINE_MODULE(qmxc, "qmx-clients", "urn:norvel:params:xml:ns:yang:qmx-clients", "2013-04-17",
                  "This module defines a list of client applications (northbound and eastbound) connected to QMX.In "
                  "addition it describes the notifications sent when a client connects ordisconnects from QMX or when "
                  "the client properties change.")
QMX_DEFINE_MODULE(qmxm, "qmx-modules", "urn:norvel:params:xml:ns:yang:qmx-modules", "2011-11-07",
                  "List the QMX modules")
QMX_DEFINE_MODULE(qmxp, "qmx-presence", "urn:norvel:params:xml:ns:yang:qmx-presence", "2013-03-11",
                  "This module defines notifications for qmx presence")

}  // namespace qmx
