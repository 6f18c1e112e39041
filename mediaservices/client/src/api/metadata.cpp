// Flow metadata: attribute lists built locally, set, read back and cleared at
// the service.
#include "qmx/QmxClient.h"

#include "qmx/CppXdr.h"
#include "qmx/Logger.h"

#include <cstdlib>
#include <cstring>

using qmx::QmxClient;

namespace {

// Deep copy through the wire form into zeroed storage; false when the value
// cannot be carried (what was copied is released).
bool copyVariant(const qmx_variant_t& from, qmx_variant_t& to) {
    // Zeroed before anything can throw: if the writer fails first, the cleanup in the catch block
    // then runs over an empty value and not over whatever the storage held.
    to = qmx_variant_t{};
    try {
        qmx::CppXdrWriter writer;
        writer.handle(nullptr, const_cast<qmx_variant_t&>(from));
        qmx::CppXdrReader reader(writer.getOutput(), false);
        reader.handle(nullptr, to);
    } catch (const qmx::CppXdr::CppXdrError&) {
        // The reader may have thrown after filling part of the value. That part is released, and
        // the target is zeroed again so that no freed pointer remains in it.
        qmx::CppXdrDtor dtor;
        dtor.handle(nullptr, to);
        to = qmx_variant_t{};
        return false;
    }
    return true;
}

// Releases what the variant owns but not the variant's own storage, which is an array slot here.
// Zeroing it afterwards keeps a later release from meeting the old pointers.
void releaseVariant(qmx_variant_t& v) {
    qmx::CppXdrDtor dtor;
    dtor.handle(nullptr, v);
    v = qmx_variant_t{};
}

// Valid indexes run from 0 to attrs_count - 1: with 3 attributes, 2 passes and 3 is refused, and
// an empty list refuses any index. The list is dereferenced unchecked, so callers must rule out
// NULL first.
bool indexOk(const qmx_md_attribute_list_t* list, uint32_t index, const char* function) {
    if (index < list->attrs_count) return true;
    qmx::log_error(QString::fromLatin1(function) + QStringLiteral(": index is out of range"));
    return false;
}

// The destructor pass releases what the record points to, then free takes the record itself, so
// the order cannot be swapped. The record must be a heap block of its own, as calloc returns here.
template <typename L>
void freeList(L* list) {
    if (!list) return;
    qmx::CppXdrDtor dtor;
    dtor.handle(nullptr, *list);
    std::free(list);
}

// Serves both list types, and the log texts are shared, so a log entry does not tell which of the
// two get functions was called.
template <typename L, typename Call>
int getList(L** list, const Call& call) {
    if (!list) {
        qmx::log_error(QStringLiteral("qmx_md_get_attributesT called with NULL attributes list pointer"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!QmxClient::isRunning()) {
        qmx::log_error(QStringLiteral("qmx_md_get_attributesT called before qmx_init"));
        return QMX_ERR_NO_INIT;
    }
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    *list = static_cast<L*>(std::calloc(1, sizeof(L)));
    if (!*list) return QMX_ERR_NO_MEMORY;
    const int r = call(*c, *list);
    // A failed call may have filled part of the list, so it goes through freeList and not a bare
    // free, and the caller is left with NULL. Other results are returned as they came, with the
    // list now the caller's.
    if (r < 0) {
        freeList(*list);
        *list = nullptr;
    }
    return r;
}

// The callers' lambdas dereference the list they captured by reference. They are run only at the
// end, after the NULL check, and before this function returns, so those references are still
// valid.
template <typename L, typename Call>
int setList(const L* list, const Call& call) {
    if (!list) {
        qmx::log_error(QStringLiteral("qmx_md_set_attributesT: attrs is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!QmxClient::isRunning()) {
        qmx::log_error(QStringLiteral("qmx_md_set_attributesT called before qmx_init"));
        return QMX_ERR_NO_INIT;
    }
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    return call(*c);
}

}  // namespace

extern "C" {

int qmx_md_attribute_list_create(qmx_md_attribute_list_t** list) {
    if (!list) {
        qmx::log_error(QStringLiteral("qmx_md_attribute_list_create: list is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    *list = static_cast<qmx_md_attribute_list_t*>(std::calloc(1, sizeof(qmx_md_attribute_list_t)));
    return *list ? QMX_OK : QMX_ERR_NO_MEMORY;
}

int qmx_md_attribute_list_add(qmx_md_attribute_list_t* list, uint32_t id, const qmx_variant_t* value, bool signal) {
    if (!list || !value) {
        qmx::log_error(QStringLiteral("qmx_md_attribute_list_add: list/value is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // The type is checked before anything is allocated, so a refused value leaves the list exactly
    // as it was.
    switch (static_cast<uint32_t>(value->datatype)) {
    case QMX_DATATYPE_STRING:
    case QMX_DATATYPE_ULONG:
    case QMX_DATATYPE_ULONGLONG:
    case QMX_DATATYPE_USHORT:
    case QMX_DATATYPE_UCHAR: break;
    default:
        qmx::log_error(QStringLiteral("qmx_md_attribute_list_add: value contains unsupported variant type"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    const uint32_t n = list->attrs_count;
    // Room is made for one more entry: with n = 2 the array gets 3 slots and the new attribute
    // goes to index 2. For an empty list attrs is NULL and realloc acts as malloc.
    auto* grown = static_cast<qmx_md_attribute_t*>(std::realloc(list->attrs, (n + 1) * sizeof(qmx_md_attribute_t)));
    if (!grown) {
        qmx::log_error(QStringLiteral("qmx_md_attribute_list_add: could not allocate memory for a new attribute"));
        return QMX_ERR_NO_MEMORY;
    }
    // Stored at once, even though the copy below can still fail, because realloc may have moved
    // the array and made the old pointer invalid.
    list->attrs = grown;
    std::memset(&grown[n], 0, sizeof grown[n]);
    grown[n].id = id;
    grown[n].signal = signal;
    // attrs_count has not been raised yet, so after a failed copy the new slot is not part of the
    // list, and the next add works on the same index again.
    if (!copyVariant(*value, grown[n].value)) return QMX_ERR_INVALID_PARAMETER;
    list->attrs_count = n + 1;
    return QMX_OK;
}

int qmx_md_attribute_list_size(const qmx_md_attribute_list_t* list, uint32_t* size) {
    if (!list || !size) {
        qmx::log_error(QStringLiteral("qmx_md_attribute_list_size: list/size is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    *size = list->attrs_count;
    return QMX_OK;
}

int qmx_md_attribute_list_get_id(const qmx_md_attribute_list_t* list, uint32_t index, uint32_t* id) {
    if (!list || !id) {
        qmx::log_error(QStringLiteral("qmx_md_attribute_list_get_id: list/id is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // A bad index has its own code, distinct from the one for NULL arguments, and leaves the
    // output unchanged.
    if (!indexOk(list, index, "qmx_md_attribute_list_get_id")) return QMX_ERR_VALUE_RANGE;
    *id = list->attrs[index].id;
    return QMX_OK;
}

int qmx_md_attribute_list_get_signal(const qmx_md_attribute_list_t* list, uint32_t index, bool* signal) {
    if (!list || !signal) {
        qmx::log_error(QStringLiteral("qmx_md_attribute_list_get_signal: list/signal is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!indexOk(list, index, "qmx_md_attribute_list_get_signal")) return QMX_ERR_VALUE_RANGE;
    *signal = list->attrs[index].signal;
    return QMX_OK;
}

int qmx_md_attribute_list_get_value(const qmx_md_attribute_list_t* list, uint32_t index, qmx_variant_t** value) {
    if (!list || !value) {
        qmx::log_error(QStringLiteral("qmx_md_attribute_list_get_value: list/value is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!indexOk(list, index, "qmx_md_attribute_list_get_value")) return QMX_ERR_VALUE_RANGE;
    // The caller receives a separate deep copy, which stays valid after the attribute is removed
    // or the list is freed.
    auto* copy = static_cast<qmx_variant_t*>(std::calloc(1, sizeof(qmx_variant_t)));
    if (!copy || !copyVariant(list->attrs[index].value, *copy)) {
        // Reached with copy either NULL, which free accepts, or already emptied by copyVariant, so
        // only the outer block is left to free. Both causes give the same QMX_ERR_FAILED.
        std::free(copy);
        *value = nullptr;
        return QMX_ERR_FAILED;
    }
    *value = copy;
    return QMX_OK;
}

int qmx_md_attribute_list_remove(qmx_md_attribute_list_t* list, uint32_t index) {
    if (!list) {
        qmx::log_error(QStringLiteral("qmx_md_attribute_list_remove: list is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!indexOk(list, index, "qmx_md_attribute_list_remove")) return QMX_ERR_VALUE_RANGE;
    // The only attribute left is handled apart, so that realloc is never asked for 0 bytes and the
    // list returns to NULL attrs with a count of 0.
    if (list->attrs_count == 1) {
        releaseVariant(list->attrs[0].value);
        std::free(list->attrs);
        list->attrs = nullptr;
        list->attrs_count = 0;
        return QMX_OK;
    }
    releaseVariant(list->attrs[index].value);
    const uint32_t n = list->attrs_count - 1;
    // n is the count after removal. With 4 attributes and index 1, n is 3 and 3 - 1 = 2 entries
    // move from slots 2 and 3 to slots 1 and 2; removing the last one moves 0 bytes.
    std::memmove(&list->attrs[index], &list->attrs[index + 1], (n - index) * sizeof(qmx_md_attribute_t));
    // Lowered before the realloc, so the list is already consistent if shrinking fails.
    list->attrs_count = n;
    auto* shrunk = static_cast<qmx_md_attribute_t*>(std::realloc(list->attrs, n * sizeof(qmx_md_attribute_t)));
    if (!shrunk) {
        qmx::log_error(QStringLiteral("qmx_md_attribute_list_remove: could not shrink allocated memory"));
        // The old block is still in use with one spare slot at index n. Its bytes may duplicate
        // the pointers of the entry just moved down, so they are cleared, and the removal counts
        // as done.
        std::memset(&list->attrs[n], 0, sizeof list->attrs[n]);
        return QMX_OK;
    }
    list->attrs = shrunk;
    return QMX_OK;
}

void qmx_md_attribute_list_free(qmx_md_attribute_list_t* list) { freeList(list); }

void qmx_md_attr_list_free(qmx_md_attr_list_t* list) { freeList(list); }

int qmx_md_set_attr(uint64_t flow, const qmx_md_attr_list_t* list) {
    return setList(list, [&](QmxClient& c) { return c.getMetadata().setAttr(c.getClientSession(), flow, *list); });
}

int qmx_md_get_attr(uint64_t flow, qmx_md_attr_list_t** list) {
    return getList(list, [&](QmxClient& c, qmx_md_attr_list_t* out) {
        return c.getMetadata().getAttr(c.getClientSession(), flow, out);
    });
}

int qmx_md_clear_attr(uint64_t flow) {
    // Tested apart from the get() below so that a call made before initialisation is logged; a
    // NULL client after this check returns the same code silently.
    if (!QmxClient::isRunning()) {
        qmx::log_error(QStringLiteral("qmx_md_clear_attr called before qmx_init"));
        return QMX_ERR_NO_INIT;
    }
    QmxClient* c = QmxClient::get();
    if (!c) return QMX_ERR_NO_INIT;
    return c->getMetadata().clearAttr(c->getClientSession(), flow);
}

int qmx_md_set_attributes(uint64_t flow, const qmx_md_attribute_list_t* list) {
    return setList(list,
                   [&](QmxClient& c) { return c.getMetadata().setAttributes(c.getClientSession(), flow, *list); });
}

int qmx_md_get_attributes(uint64_t flow, qmx_md_attribute_list_t** list) {
    return getList(list, [&](QmxClient& c, qmx_md_attribute_list_t* out) {
        return c.getMetadata().getAttributes(c.getClientSession(), flow, out);
    });
}

}  // extern "C"
