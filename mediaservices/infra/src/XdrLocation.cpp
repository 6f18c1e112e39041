// Location records; decoding a civic address also indexes its entries by CAtype.
#include "XdrRecordMacros.h"

#include "qmx/Logger.h"

#include <cstdlib>

namespace qmx {

QMX_XDR_RECORD(qmx_loc_usage_t) {
    x.handle("retransmit_allowed", r.retransmit_allowed);
    x.handle("expiry_time", r.expiry_time);
    x.handle("ruleset", r.ruleset);
    x.handle("notes", r.notes);
    x.handleReserved(r.reserved);
}

QMX_XDR_RECORD(qmx_loc_catype_t) {
    x.handle("catype", r.catype);
    x.handle("datatype", r.datatype);
    // len travels as a field of its own ahead of the union. For a pointer value the decoder later
    // replaces it with the length that came with the bytes.
    x.handle("len", r.len);
    switch (r.datatype) {
    case QMX_DATATYPE_STRING: x.handle("strvalue", r.u.strvalue); break;
    case QMX_DATATYPE_DOUBLE: x.handle("dvalue", r.u.dvalue); break;
    // The three integer types share lvalue, so only the datatype tells a reader how to interpret
    // it.
    case QMX_DATATYPE_LONG:
    case QMX_DATATYPE_ULONG:
    case QMX_DATATYPE_ULONGLONG: x.handle("lvalue", r.u.lvalue); break;
    case QMX_DATATYPE_POINTER: {
        // A 32-bit copy is needed to see the full incoming length. Stored straight into the 16-bit
        // field, 70000 would turn into 4464 and pass unnoticed.
        uint32_t len = r.len;
        x.handle("pvalue", len, r.u.pvalue);
        if (x.getDirection() == CppXdr::Decode) {
            // The record keeps the length in 16 bits: a longer value cannot be held.
            if (len > 0xFFFF) {
                // The pointer and length are reset before the throw, so that releasing the
                // half-decoded record does not free this block again.
                std::free(r.u.pvalue);
                r.u.pvalue = nullptr;
                r.len = 0;
                log_error(QStringLiteral("XDR: Byte array pvalue too long for its 16-bit length: %1").arg(len));
                throw CppXdr::CppXdrError();
            }
            r.len = static_cast<uint16_t>(len);
        }
        break;
    }
    case QMX_DATATYPE_NETADDR:
    case QMX_DATATYPE_USHORT:
    case QMX_DATATYPE_UCHAR: break;
    default: x.unknownArm();
    }
}

// The index is never sent: it is rebuilt from the entries on decoding. Its pointers refer into the
// catypes array and own nothing, so they are valid only as long as that array is.
QMX_XDR_RECORD(qmx_loc_civic_t) {
    x.handleVector("country_code", 2, r.country_code);
    x.handleList("catypes", r.catypes_count, r.catypes);
    if (x.getDirection() == CppXdr::Decode) {
        // Types that are absent from the list must read as null, whatever the memory held before.
        for (auto& e : r.index) e = nullptr;
        for (uint32_t i = 0; i < r.catypes_count && r.catypes; ++i) {
            qmx_loc_catype_t& entry = r.catypes[i];
            // The bound keeps a type from the wire from writing outside the index; an entry beyond
            // it is logged but stays in catypes. If entries 0 and 2 have the same type, the index
            // ends up at entry 2.
            if (entry.catype < QMX_LOC_CIVIC_INDEX_SIZE)
                r.index[entry.catype] = &entry;
            else
                log_error("Unknown location civic entry type " + QString::number(entry.catype));
        }
    }
    x.handle("accuracy", r.accuracy);
    x.handleReserved(r.reserved);
}

QMX_XDR_RECORD(qmx_loc_geospatial_t) {
    x.handle("datum", r.datum);
    x.handle("latitude", r.latitude);
    x.handle("longitude", r.longitude);
    x.handle("accuracy", r.accuracy);
    x.handle("altitude", r.altitude);
    x.handle("altitude_units", r.altitude_units);
    x.handle("altitude_accuracy", r.altitude_accuracy);
    x.handleReserved(r.reserved);
}

QMX_XDR_RECORD(qmx_location_t) {
    x.handle("change_mask", r.change_mask);
    x.handle("timestamp", r.timestamp);
    x.handle("netif_id", r.netif_id);
    x.handle("proto_id", r.proto_id);
    x.handle("usage", r.usage);
    x.handle("string", r.string);
    x.handle("elin", r.elin);
    // The three forms are independent, each with its own presence word, so a location may have
    // several or none. One with just a civic address sends 1, the address, 0 and 0.
    x.handleOptional("civic", r.civic);
    x.handleOptional("geospatial", r.geospatial);
    x.handleOptional("custom", r.custom);
    x.handleReserved(r.reserved);
}

QMX_XDR_RECORD(qmx_location_list_t) { x.handleList("locs", r.locs_count, r.locs); }

}  // namespace qmx
