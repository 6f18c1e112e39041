// XDR codec of the media services records: one visiting routine per record,
// five visitors (decode, encode, size, free, dump) that give it its meaning.
// Every record is a length-prefixed structure, so newer peers may append
// fields and older peers' shorter records decode with the rest zero.
#pragma once

#include "qmx/Errors.h"
#include "qmx/Events.h"
#include "qmx/XdrRecords.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>
#include <QtEndian>

#include <cstdint>
#include <exception>

// Every record type with its own handler.
#define QMX_XDR_RECORDS(X)                                                                                          \
    X(qmx_blob_t) X(qmx_buff_val_t) X(qmx_map_item_t) X(qmx_map_t) X(qmx_binary_map_item_t) X(qmx_binary_map_t)    \
    X(qmx_string_list_t) X(qmx_netaddr_list_t) X(qmx_name_value_t) X(qmx_name_value_list_t) X(qmx_variant_t)       \
    X(qmx_version_t) X(qmx_creds_userpass_t) X(qmx_creds_certs_t) X(qmx_credentials_t) X(qmx_client_attr_t)        \
    X(qmx_set_client_attributes_t) X(qmx_set_app_id_params_t) X(qmx_logger_config_t) X(qmx_log_info_t)             \
    X(qmx_log_info_list_t) X(qmx_proto_t) X(qmx_proto_list_t) X(qmx_proto_set_status_params_t) X(qmx_test_data_t)  \
    X(qmx_physaddr_t) X(qmx_sys_cap_t) X(qmx_phy_layer_info_t) X(qmx_vlan_info_tag_t) X(qmx_vlan_info_tag_list_t)  \
    X(qmx_device_info_t) X(qmx_endpoint_info_t) X(qmx_app_spec_tlv_t) X(qmx_app_spec_tlv_list_t) X(qmx_nghbr_t)    \
    X(qmx_nghbr_list_t) X(qmx_nghbr_snmp_oid_t) X(qmx_nghbr_snmp_info_t) X(qmx_sub_app_t) X(qmx_sub_app_list_t)    \
    X(qmx_app_info_impl_t) X(qmx_loc_usage_t) X(qmx_loc_catype_t) X(qmx_loc_civic_t) X(qmx_loc_geospatial_t)       \
    X(qmx_location_t) X(qmx_location_list_t) X(qmx_session_attr_t) X(qmx_flow_attr_t) X(qmx_flow_status_tuple_t)   \
    X(qmx_flow_list_t) X(qmx_md_attr_t) X(qmx_md_attr_list_t) X(qmx_md_attribute_t) X(qmx_md_attribute_list_t)     \
    X(qmx_vm_creation_tuple_t) X(qmx_vm_getstats_tuple_t) X(qmx_vm_handle_list_t) X(qmx_vm_report_info_t)          \
    X(qmx_vm_statistics_t) X(qmx_vm_stats_flow_tcp_t) X(qmx_vm_stats_flow_rtp_t) X(qmx_vm_stats_rtp_ssrc_t)        \
    X(qmx_vm_stats_host_t) X(qmx_vm_stats_ip_t) X(qmx_vm_stats_tcp_t) X(qmx_vm_stats_rtp_t)                        \
    X(qmx_vm_stats_elementary_stream_t) X(qmx_threshold_attr_t) X(qmx_thresh_creation_tuple_t)                     \
    X(qmx_threshold_data_t) X(qmx_threshold_event_t) X(qmx_pz_session_conf_t) X(qmx_pz_vm_tcp_conf_t)              \
    X(qmx_pz_vm_rtp_conf_t) X(qmx_pz_profile_conf_t) X(qmx_pz_remote_initiator_conf_t) X(qmx_pz_creation_tuple_t)  \
    X(qmx_pz_reverse_discovery_conf_t) X(qmx_pz_reverse_target_conf_t) X(qmx_pz_status_t) X(qmx_pz_statusevent_t)  \
    X(qmx_pz_report_info_t) X(qmx_pz_report_info_list_t) X(qmx_pz_report_tuple_t) X(qmx_pz_report_upload_event_t) \
    X(qmx_sd_backend_t) X(qmx_sd_backend_list_t) X(qmx_sd_netres_named_instance_t) X(qmx_sd_netres_id_t)           \
    X(qmx_sd_query_result_ext_t) X(qmx_sd_query_result_t) X(qmx_sd_query_result_list_t)                            \
    X(qmx_sd_query_attr_impl_t) X(qmx_sd_query_impl_t) X(qmx_sd_event_t) X(qmx_sd_types_event_t)                   \
    X(qmx_reg_request_attr_t) X(qmx_reg_request_attr_impl_t) X(qmx_reg_request_srv_attr_t)                         \
    X(qmx_reg_response_attr_t) X(qmx_reg_response_clt_attr_t) X(qmx_reg_cancel_attr_t)                             \
    X(qmx_reg_cancel_srv_attr_t) X(qmx_reg_connection_attr_t) X(qmx_reg_response_event_t)                          \
    X(qmx_reg_request_event_t) X(qmx_reg_cancel_event_t) X(qmx_reg_connection_event_t)                             \
    X(qmx_event_subscription_t) X(qmx_event_subscription_list_t) X(qmx_event_notification_t)

// Every enum with its own handler, and its type name.
#define QMX_XDR_ENUMS(X)                                                                                    \
    X(qmx_data_type_t, "qmx_data_type_t") X(qmx_creds_type_t, "qmx_creds_type_t")                          \
    X(qmx_proto_status_t, "qmx_proto_status_t") X(qmx_physaddr_af_t, "qmx_physaddr_af_t")                 \
    X(qmx_flow_status_t, "qmx_flow_status_t")                                                              \
    X(qmx_flow_stats_acquisition_type_t, "qmx_flow_stats_acquisition_type_t")                              \
    X(qmx_ip_protocol_t, "qmx_ip_protocol_t") X(qmx_vm_stats_type_t, "qmx_vm_stats_type_t")                \
    X(qmx_flow_direction_t, "qmx_flow_direction_t") X(qmx_threshold_type_t, "qmx_threshold_type_t")        \
    X(qmx_threshold_direction_t, "qmx_threshold_direction_t")                                              \
    X(qmx_pz_activity_status_t, "qmx_pz_activity_status_t") X(qmx_pz_profile_t, "qmx_pz_profile_t")        \
    X(qmx_pz_report_credential_type_t, "qmx_pz_report_credential_type_t")                                  \
    X(qmx_sd_backend_type_t, "qmx_sd_backend_type_t") X(qmx_sd_netid_type_t, "qmx_sd_netid_type_t")        \
    X(qmx_sd_transport_type_t, "qmx_sd_transport_type_t")                                                  \
    X(qmx_reg_response_type_t, "qmx_reg_response_type_t") X(qmx_event_t, "qmx_event_t")                    \
    X(event_subscripton_type, "event_subscription_type_t")

namespace qmx {

// Walks a record field by field and lets the visitor decide what each step does, so a record's
// layout is written down once for all uses. A record's handle<T> calls the virtual handlers for
// plain values and handleList or handleOptional for what hangs off pointers; these recurse into
// handle<T> for the elements. Structures are bracketed by beginShrinkable and endShrinkable, which
// must be paired and may nest. Errors leave through fail(), which does not return, so a decode can
// stop halfway; list counts are kept in step with that, so that the partial record can still be
// walked with Free.
class CppXdrReader;
class CppXdrWriter;

class CppXdr {
public:
    // Encode means "the record is read, not changed" rather than "bytes are written": the sizer
    // and the dump report it too. Only Decode fills fields in, and only Free skips the limits on
    // lists.
    enum Direction { Decode = 0, Encode = 1, Free = 2 };

    class CppXdrError : public std::exception {
    public:
        const char* what() const noexcept override { return "XDR error"; }
    };

    static const uint32_t MAX_BYTES = 204800;
    static const uint32_t MAX_STRING = 51200;
    // Most elements a list may have, on encode as on decode: 1024 pass, 1025 fail.
    static const uint32_t MAX_ARRAY = 1024;
    // These two stand in for a field name. handleList passes DONT_PRINT with the count word and
    // PRINT_TYPENAME with each element, as neither has a name of its own.
    static const char* const DONT_PRINT;
    static const char* const PRINT_TYPENAME;

    virtual ~CppXdr();
    virtual Direction getDirection() const = 0;
    // Length and pointer are references because a decoding visitor has to set both.
    virtual void handle(const char* name, uint32_t& len, unsigned char*& data) = 0;
    // Unlike the two integer handlers this one has a base body, and of the five visitors only the
    // dump overrides it.
    virtual void handle(const char* name, double& value);
    virtual void handle(const char* name, uint64_t& value) = 0;
    virtual void handle(const char* name, uint32_t& value) = 0;
    // Opens a length-prefixed structure; each call needs its endShrinkable, innermost first, or
    // the lengths and ends of the enclosing structures no longer match.
    virtual void beginShrinkable(const char* name) = 0;
    virtual void endShrinkable() = 0;
    // The encoder itself, for records that write their fixed-size body in one go.
    virtual CppXdrWriter* writer() { return nullptr; }
    // The decoder itself, for records that read their fixed-size body in one go.
    virtual CppXdrReader* reader() { return nullptr; }

    // Records, enums and narrow numbers.
    template <typename T>
    void handle(const char* name, T& value);
    // Being no templates, the two string overloads win over handle<T> for these pointer types. The
    // pointer is a reference so that a decoder can put a new string there.
    void handle(const char* name, char*& str);
    void handle(const char* name, unsigned char*& str);

    // The array is passed by plain pointer, so no visitor can allocate or replace it: it must
    // already have room for count elements.
    template <typename T>
    void handleVector(const char* name, uint32_t count, T* bytes);
    void handleReserved(void*& reserved);

    // A list: count word, then each element. The count is stored at once on
    // decode; it and the remaining bytes are checked before anything is allocated.
    template <typename C, typename T>
    void handleList(const char* name, C& count, T*& array);
    // An optional element: presence word, then the element.
    template <typename T>
    void handleOptional(const char* name, T*& element);
    // Throws unless freeing: a union discriminator without an arm.
    void unknownArm();

protected:
    virtual void handleString(const char* name, char*& str) = 0;
    virtual void handleNullString(const char* name, char*& str) = 0;
    // Called before the elements are visited, with the size of the block in memory, not on the
    // wire. The pointer is a reference so that a reader can supply the block.
    virtual void preHandlingList(const char* name, void*& array, uint32_t bytes) = 0;
    // Called after the elements, and by handleList for an empty list too, so an override must
    // accept a count of 0 and a null array.
    virtual void postHandlingList(const char* name, uint32_t count, void*& array) = 0;
    virtual void handleCompactVector(const char* name, uint32_t count, unsigned char* bytes) = 0;
    // Decode only: whether count elements of at least 4 bytes each can still follow.
    virtual bool listFits(uint32_t count) const;

    // XDR fills every item up to whole words: 5 gives 8, 4 stays 4 and 0 stays 0. The sum wraps
    // from 0xFFFFFFFD on and gives 0, so a length must be checked against its limit before it
    // comes here.
    static uint32_t nextMultipleOfFour(uint32_t n) { return (n + 3u) & ~3u; }
    [[noreturn]] static void fail(const QString& message);
    [[noreturn]] static void fail();
};

// The specialisations have to be declared before their first use; otherwise a source file would
// take the general template, which has no body here. A new record goes into the list above and
// needs both functions defined.
#define QMX_XDR_DECLARE_RECORD(T)                                   \
    template <> void CppXdr::handle<T>(const char* name, T& value); \
    template <> const char* getQmxType<T>(const T*);
// The name N is not needed for the declaration; it is there because the list carries it as a
// second argument.
#define QMX_XDR_DECLARE_ENUM(T, N) template <> void CppXdr::handle<T>(const char* name, T& value);
QMX_XDR_RECORDS(QMX_XDR_DECLARE_RECORD)
QMX_XDR_ENUMS(QMX_XDR_DECLARE_ENUM)
#undef QMX_XDR_DECLARE_RECORD
#undef QMX_XDR_DECLARE_ENUM

template <> void CppXdr::handle<bool>(const char* name, bool& value);
// A uint32_t& cannot bind to a narrower or signed field, so each such type needs a handler of its
// own.
template <> void CppXdr::handle<unsigned char>(const char* name, unsigned char& value);
template <> void CppXdr::handle<char>(const char* name, char& value);
template <> void CppXdr::handle<signed char>(const char* name, signed char& value);
template <> void CppXdr::handle<unsigned short>(const char* name, unsigned short& value);
template <> void CppXdr::handle<short>(const char* name, short& value);
template <> void CppXdr::handle<int>(const char* name, int& value);
template <> void CppXdr::handle<int64_t>(const char* name, int64_t& value);
template <> void CppXdr::handle<sockaddr_storage>(const char* name, sockaddr_storage& value);
// Only the two byte types are declared for handleVector; lists of anything else go through
// handleList.
template <> void CppXdr::handleVector<char>(const char* name, uint32_t count, char* bytes);
template <> void CppXdr::handleVector<unsigned char>(const char* name, uint32_t count, unsigned char* bytes);

template <typename C, typename T>
void CppXdr::handleList(const char* name, C& count, T*& array) {
    // The visitor needs a uint32_t to refer to, whatever type C is. An encoder writes n out, a
    // decoder replaces it with the count it read.
    uint32_t n = count;
    handle(DONT_PRINT, n);
    const Direction d = getDirection();
    // Stored before any element is read: if one of them fails to decode, a later Free still knows
    // how many elements the block has.
    if (d == Decode) count = static_cast<C>(n);
    // Freeing must not fail, so it takes the count as it is.
    if (d != Free) {
        if (n > MAX_ARRAY) {
            // No array exists yet. Without the reset a record refused for 1025 elements would keep
            // that count next to an array that was never read. An encoder leaves the caller's
            // count alone.
            if (d == Decode) count = 0;
            fail("XDR: array too big: " + QString::number(n) + ">" + QString::number(MAX_ARRAY));
        }
        // Keeps a short payload from causing a large allocation: a count of 1000 needs at least
        // 4000 more bytes, so with 40 left it is refused here.
        if (d == Decode && !listFits(n)) {
            count = 0;
            fail("XDR: array " + QString::fromLatin1(name ? name : "") + " of " + QString::number(n) +
                 " elements is longer than the remaining bytes");
        }
    }
    if (n > 0) {
        // A void*& cannot bind to a T*, so the pointer travels in a local copy and is written back
        // only if it changed.
        void* p = array;
        // Outside Free n is at most 1024 here, which keeps this product far from overflow for
        // records of ordinary size.
        preHandlingList(name, p, n * static_cast<uint32_t>(sizeof(T)));
        // Only a reader changes the pointer: a writer leaves its record untouched.
        if (p != array) array = static_cast<T*>(p);
        if (array)
            for (uint32_t i = 0; i < n; ++i) handle(PRINT_TYPENAME, array[i]);
    }
    // Copied afresh, since the step above may have replaced the array. It comes after the loop
    // because the elements' own pointers lie inside the block and must be visited while it still
    // exists.
    void* p = array;
    postHandlingList(name, n, p);
    if (p != array) array = static_cast<T*>(p);
}

template <typename T>
void CppXdr::handleOptional(const char* name, T*& element) {
    // An encoder sends this value, a decoder overwrites it with the word it read; from here on it
    // decides, not the pointer.
    bool present = element != nullptr;
    handle(DONT_PRINT, present);
    if (!present) {
        // Reached when the peer sent no element but the field held a pointer. An encoder comes
        // here with null already and so writes nothing to its record.
        if (element) element = nullptr;
        return;
    }
    void* p = element;
    preHandlingList(DONT_PRINT, p, static_cast<uint32_t>(sizeof(T)));
    if (p != element) element = static_cast<T*>(p);
    // The element carries the field's name; the calls around it pass DONT_PRINT so that the name
    // is not given twice.
    if (element) handle(name, *element);
    p = element;
    // An optional element is treated as a list of one, so the visitors need no second way to
    // allocate or release.
    postHandlingList(DONT_PRINT, 1, p);
    if (p != element) element = static_cast<T*>(p);
}

class CppXdrReader : public CppXdr {
public:
    CppXdrReader(const QByteArray& payload, bool emptyStrings);
    CppXdrReader(const CppXdrReader&) = default;
    using CppXdr::handle;
    Direction getDirection() const override { return Decode; }
    // Overriding one handle hides all the inherited ones, which is why each visitor repeats the
    // using line above.
    void handle(const char* name, uint32_t& len, unsigned char*& data) override;
    void handle(const char* name, uint64_t& value) override;
    void handle(const char* name, uint32_t& value) override;
    void beginShrinkable(const char* name) override;
    void endShrinkable() override;
    // Null in every other visitor, so a record can ask for it and take the field-by-field way when
    // there is none.
    CppXdrReader* reader() override { return this; }

    // The unread bytes of the current structure, for records that take their
    // body straight from them; skipTo then moves past what they took.
    const unsigned char* cursor() const { return _data + _pos; }
    // The end of the current structure, not of the payload: a record that reads directly must stop
    // here, since an older peer's structure may end early.
    const unsigned char* limit() const { return _data + _end; }
    // p must lie between cursor() and limit(); it is stored unchecked. With cursor() at offset 8
    // and 12 bytes taken, _pos becomes 20.
    void skipTo(const unsigned char* p) { _pos = static_cast<uint32_t>(p - _data); }
    bool emptyStrings() const { return _emptyStrings; }

protected:
    void handleString(const char* name, char*& str) override;
    void handleNullString(const char* name, char*& str) override;
    void preHandlingList(const char* name, void*& array, uint32_t bytes) override;
    void postHandlingList(const char* name, uint32_t count, void*& array) override;
    void handleCompactVector(const char* name, uint32_t count, unsigned char* bytes) override;
    // The only override: the other visitors read no payload, and handleList asks only while
    // decoding.
    bool listFits(uint32_t count) const override;

private:
    bool room(uint32_t n);
    // Shares the caller's bytes by reference count, so they stay alive while the reader does, even
    // if the caller drops its own copy.
    QByteArray _payload;
    const unsigned char* _data;
    uint32_t _pos = 0;
    // An offset from _data like _pos, and the one that limit() reports.
    uint32_t _end;
    // Up to 16 entries are held in place; deeper nesting moves them to the heap but still works.
    QVarLengthArray<uint32_t, 16> _ends;
    bool _emptyStrings;
};

// An event notification read from a whole payload in one step, when it has one
// of the common fixed shapes, as CppXdrReader would read it; false: nothing was
// read or allocated, and the payload is left to CppXdrReader.
bool takeEventNotification(const unsigned char* data, uint32_t size, qmx_event_notification_t& out);
// The same, but a flow handle goes into *handleSlot (out points at it) instead
// of an allocated block: the caller keeps it where the notification lives.
bool takeEventNotification(const unsigned char* data, uint32_t size, qmx_event_notification_t& out,
                           uint64_t* handleSlot);

class CppXdrWriter : public CppXdr {
public:
    CppXdrWriter();
    CppXdrWriter(const CppXdrWriter&) = default;
    // Copies share the output until one of them writes, as QByteArray detaches then; neither sees
    // the other's later bytes.
    CppXdrWriter& operator=(const CppXdrWriter&) = default;
    ~CppXdrWriter() override;
    using CppXdr::handle;
    Direction getDirection() const override { return Encode; }
    void handle(const char* name, uint32_t& len, unsigned char*& data) override;
    void handle(const char* name, uint64_t& value) override;
    void handle(const char* name, uint32_t& value) override;
    void beginShrinkable(const char* name) override;
    void endShrinkable() override;
    // Refers to the writer's own buffer, so take a copy if the writer goes away or writes on.
    const QByteArray& getOutput() const;
    // The sizer and the dump report Encode as well but leave writer() null. A record must
    // therefore test this pointer, not the direction, before it claims bytes, and keep a
    // field-by-field way for those two.
    CppXdrWriter* writer() override { return this; }

    // Room for n more bytes, filled by put: big-endian words straight into the
    // output instead of one visit per field.
    char* claim(uint32_t n) { return grow(n); }
    // Writes 0x01020304 as the bytes 01 02 03 04 and moves p on by 4. Nothing checks the end:
    // claim exactly what is put, for example 12 for one 32-bit and one 64-bit value. The claimed
    // pointer must not be used after another claim or handle, since the buffer may move as it
    // grows.
    static void put(char*& p, uint32_t v) {
        qToBigEndian<quint32>(v, p);
        p += 4;
    }
    // Takes 8 bytes, high word first, with no alignment needed.
    static void put(char*& p, uint64_t v) {
        qToBigEndian<quint64>(v, p);
        p += 8;
    }
    // A byte fills a whole XDR word: 7 becomes 00 00 00 07, so count 4 bytes for it in claim.
    // Without this overload the call would be ambiguous between the two above.
    static void put(char*& p, uint8_t v) { put(p, static_cast<uint32_t>(v)); }

protected:
    void handleString(const char* name, char*& str) override;
    void handleNullString(const char* name, char*& str) override;
    void preHandlingList(const char* name, void*& array, uint32_t bytes) override;
    void postHandlingList(const char* name, uint32_t count, void*& array) override;
    void handleCompactVector(const char* name, uint32_t count, unsigned char* bytes) override;

private:
    char* grow(uint32_t n);
    void appendWord(uint32_t v);
    void appendPadded(const unsigned char* bytes, uint32_t n);
    // Written bytes are _out's first _size bytes; the rest is room to grow.
    mutable QByteArray _out;
    int _size = 0;
    // Positions are kept as offsets rather than pointers, because the buffer may move while a
    // structure is still open.
    QVarLengthArray<int, 16> _starts;
};

// Measures a record by walking it as an encoder would. Its result has to agree with CppXdrWriter
// byte for byte, so a change to the layout of one, padding included, must be made in the other.
class CppXdrSizer : public CppXdr {
public:
    CppXdrSizer() = default;
    CppXdrSizer(const CppXdrSizer&) = default;
    CppXdrSizer& operator=(const CppXdrSizer&) = default;
    using CppXdr::handle;
    Direction getDirection() const override { return Encode; }
    void handle(const char* name, uint32_t& len, unsigned char*& data) override;
    void handle(const char* name, uint64_t& value) override;
    void handle(const char* name, uint32_t& value) override;
    void beginShrinkable(const char* name) override;
    void endShrinkable() override;
    // A reference to the running total, which later visits change; copy it to keep a value.
    const uint32_t& getSize() const { return _size; }

protected:
    void handleString(const char* name, char*& str) override;
    void handleNullString(const char* name, char*& str) override;
    void preHandlingList(const char* name, void*& array, uint32_t bytes) override;
    void postHandlingList(const char* name, uint32_t count, void*& array) override;
    void handleCompactVector(const char* name, uint32_t count, unsigned char* bytes) override;

private:
    uint32_t _size = 0;
};

// Releases what a record points to. As handleList and handleOptional visit the elements before
// postHandlingList, inner blocks are reached before the block that holds their pointers.
class CppXdrDtor : public CppXdr {
public:
    CppXdrDtor() = default;
    CppXdrDtor(const CppXdrDtor&) = default;
    CppXdrDtor& operator=(const CppXdrDtor&) = default;
    using CppXdr::handle;
    Direction getDirection() const override { return Free; }
    void handle(const char* name, uint32_t& len, unsigned char*& data) override;
    void handle(const char* name, uint64_t& value) override;
    // handleList passes its count through here before it loops, so the value has to stay as it is
    // or the elements would not be visited.
    void handle(const char* name, uint32_t& value) override;
    void beginShrinkable(const char* name) override;
    void endShrinkable() override;

protected:
    void handleString(const char* name, char*& str) override;
    void handleNullString(const char* name, char*& str) override;
    void preHandlingList(const char* name, void*& array, uint32_t bytes) override;
    void postHandlingList(const char* name, uint32_t count, void*& array) override;
    void handleCompactVector(const char* name, uint32_t count, unsigned char* bytes) override;
};

// Prints a record as text. It reports Encode, so the limit on lists holds here too: dumping a list
// of 1025 elements fails just as encoding it does.
class CppXdrToString : public CppXdr {
public:
    explicit CppXdrToString(const QString& indent = QString());
    using CppXdr::handle;
    Direction getDirection() const override { return Encode; }
    void handle(const char* name, uint32_t& len, unsigned char*& data) override;
    // Overridden so that the dump receives the number itself instead of going through the base
    // handler.
    void handle(const char* name, double& value) override;
    void handle(const char* name, uint64_t& value) override;
    void handle(const char* name, uint32_t& value) override;
    void beginShrinkable(const char* name) override;
    void endShrinkable() override;
    // Returned by value, so the text stays valid after the visitor is gone.
    QString getString() const;

    static const QString _indentStep;

protected:
    void handleString(const char* name, char*& str) override;
    void handleNullString(const char* name, char*& str) override;
    void preHandlingList(const char* name, void*& array, uint32_t bytes) override;
    void postHandlingList(const char* name, uint32_t count, void*& array) override;
    void handleCompactVector(const char* name, uint32_t count, unsigned char* bytes) override;

private:
    void line(const char* name, const QString& value);
    QString _indent;
    QString _text;
    QStringList _structs;
};

}  // namespace qmx
