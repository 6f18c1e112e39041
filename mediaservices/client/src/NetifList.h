// The system's network interfaces as the interface-name functions see them.
// By default the list is the system's own; tests put in one of their own.
#pragma once

#include <QList>
#include <QString>

namespace qmx {

struct NetifEntry {
    bool valid = false;
    int index = 0;
    QString name;               // the system name
    QString humanReadableName;  // the friendly name; on Linux the system name
};

class NetifSource {
public:
    virtual ~NetifSource();
    virtual NetifEntry byName(const QString& name) const = 0;
    virtual NetifEntry byIndex(int index) const = 0;
    // In the order the system lists them.
    virtual QList<NetifEntry> all() const = 0;
};

// Replaces the list (null: the system's again); the caller keeps ownership.
void setNetifSource(const NetifSource* source);
const NetifSource* netifSourceNow();

}  // namespace qmx
