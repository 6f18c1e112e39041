// The fourteen modules of the model, as the stand-in service lists them: the
// binary form of the module list, from the modules' own constants.
#pragma once

#include "qmx/model/YangStream.h"
#include "qmx/model/gen/RestModel.h"
#include "qmx/model/gen/pzbase.h"
#include "qmx/model/gen/qmxp.h"

#include <QByteArray>
#include <QDataStream>

// The list is built and serialised anew on each call. The result is the binary form that the REST
// side hands to the handler of modules/modules, in the same encoding that rest::binaryOf() gives
// for the other documents.
inline QByteArray moduleListBinary() {
    // M holds references, so the table copies no strings and is only an ordered view of the
    // modules' constants. The order of the rows is the order of the entries in the document.
    struct M {
        const QString& name;
        const QString& description;
        const QString& revision;
    } const modules[] = {
        {inet::moduleName, inet::description, inet::revision},
        {yang::moduleName, yang::description, yang::revision},
        {skb::moduleName, skb::description, skb::revision},
        {skf::moduleName, skf::description, skf::revision},
        {sub::moduleName, sub::description, sub::revision},
        {pm::moduleName, pm::description, pm::revision},
        {sks::moduleName, sks::description, sks::revision},
        {sktq::moduleName, sktq::description, sktq::revision},
        {pzbase::moduleName, pzbase::description, pzbase::revision},
        {pzep::moduleName, pzep::description, pzep::revision},
        {qmxbase::moduleName, qmxbase::description, qmxbase::revision},
        {qmxc::moduleName, qmxc::description, qmxc::revision},
        {qmxm::moduleName, qmxm::description, qmxm::revision},
        {qmxp::moduleName, qmxp::description, qmxp::revision},
    };
    qmxm::Modules list;
    list.setQmxVersion(QStringLiteral("4.1.0.9000"));
    QList<qmxm::Modules::ModuleElement> entries;
    for (const M& m : modules) {
        qmxm::Modules::ModuleElement e;
        e.setName(m.name);
        e.setDescription(m.description);
        e.setRevision(m.revision);
        // The prefix is derived from the name, so a new row in the table needs no further data.
        e.setUriPrefix("/" + m.name);
        entries.append(e);
    }
    list.setModuleElements(entries);
    QByteArray bytes;
    // The stream writes straight into bytes, so the array is complete as soon as yang2stream()
    // returns.
    QDataStream out(&bytes, QIODevice::WriteOnly);
    qmx::yang2stream(list, out);
    return bytes;
}
