// String and binary maps: insertion order, unique case-sensitive keys, the map
// owns copies of every key and value.
#include "qmx/qmx_client.h"

#include "qmx/Errors.h"
#include "qmx/Logger.h"

#include "../RecordCopy.h"

#include <cstdlib>
#include <cstring>

namespace {

using qmx::log_error;

void logFn(const char* fn, const char* suffix) { log_error(QString::fromLatin1(fn) + QString::fromLatin1(suffix)); }

// What differs between the two kinds: the value and how it is copied and released.
struct TextValue {
    typedef qmx_map_t Map;
    typedef qmx_map_item_t Item;
    typedef unsigned char* Stored;
    // The pointer is reset after the free, so releasing the same value twice is harmless: the
    // second free gets NULL.
    static void release(Stored& v) {
        std::free(v);
        v = nullptr;
    }
};
struct BinaryValue {
    typedef qmx_binary_map_t Map;
    typedef qmx_binary_map_item_t Item;
    // The buffer struct sits inside the item by value, so assigning a Stored copies its data
    // pointer, not the bytes behind it.
    typedef qmx_buff_val_t Stored;
    static void release(Stored& v) { qmx::releaseRecord(v); }
};

// Empties the slot in place but neither closes the gap nor lowers items_count. The caller has to
// do that: clearMap drops the whole array, remove shifts the later items down.
template <typename K>
void releaseItem(typename K::Item& item) {
    std::free(item.key);
    item.key = nullptr;
    K::release(item.value);
}

// Contents are released before the array that holds the only pointers to them. The map struct
// itself stays allocated and ends as createMap made it, so it can be filled again.
template <typename K>
void clearMap(typename K::Map& map) {
    for (uint32_t i = 0; i < map.items_count; ++i) releaseItem<K>(map.items[i]);
    std::free(map.items);
    map.items = nullptr;
    map.items_count = 0;
}

// Linear scan in insertion order that returns the index of the match or -1. addKey depends on it
// to keep keys unique, so each add compares against the keys already stored.
template <typename K>
int findKey(const typename K::Map& map, const char* key) {
    for (uint32_t i = 0; i < map.items_count; ++i)
        if (qmx_streq(reinterpret_cast<const char*>(map.items[i].key), key)) return int(i);
    return -1;
}

// The zeroed struct is already a valid empty map: items is NULL and items_count is 0, which
// realloc in addKey and free in clearMap both accept without a special case.
template <typename K>
int createMap(const char* fn, typename K::Map** out) {
    if (!out) {
        logFn(fn, ": map is NULL");
        return QMX_ERR_INVALID_PARAMETER;
    }
    *out = static_cast<typename K::Map*>(std::calloc(1, sizeof(typename K::Map)));
    return *out ? QMX_OK : QMX_ERR_NO_MEMORY;
}

// The items have to go first, since they can be reached only through the struct freed last. NULL
// is accepted and does nothing.
template <typename K>
void freeMap(typename K::Map* map) {
    if (!map) return;
    clearMap<K>(*map);
    std::free(map);
}

template <typename K>
int clear(const char* fn, typename K::Map* map) {
    if (!map) {
        logFn(fn, ": map is NULL");
        return QMX_ERR_INVALID_PARAMETER;
    }
    clearMap<K>(*map);
    return QMX_OK;
}

template <typename K>
int size(const char* fn, const typename K::Map* map, uint32_t* count) {
    if (!map) {
        logFn(fn, ": map is NULL");
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!count) {
        logFn(fn, ": count is NULL");
        return QMX_ERR_INVALID_PARAMETER;
    }
    *count = map->items_count;
    return QMX_OK;
}

// Takes the value copy: it ends in the map or is released.
template <typename K>
int addKey(const char* fn, typename K::Map* map, const char* key, typename K::Stored& value) {
    // r stays QMX_OK only on the path that returns from inside the chain. Each branch that falls
    // out of it has set an error.
    int r = QMX_OK;
    unsigned char* keyCopy = nullptr;
    // The order of the tests matters: map is checked before findKey dereferences it, key before
    // its first byte is read, and the key is copied only once it is known to be new.
    if (!map) {
        logFn(fn, ": map is NULL");
        r = QMX_ERR_INVALID_PARAMETER;
    } else if (!key || !*key) {
        logFn(fn, ": key is NULL or its length is 0");
        r = QMX_ERR_INVALID_PARAMETER;
    } else if (findKey<K>(*map, key) >= 0) {
        log_error(QString::fromLatin1(fn) + QStringLiteral(": key '") + QString::fromUtf8(key) +
                  QStringLiteral("' already in the map"));
        r = QMX_ERR_INVALID_PARAMETER;
    } else if (!(keyCopy = reinterpret_cast<unsigned char*>(qmx_strdup(key)))) {
        r = QMX_ERR_NO_MEMORY;
    } else {
        // The array grows by exactly one slot, so with items_count 2 it asks for 3 items, and for
        // the first item realloc of NULL acts as malloc. The result goes into a separate pointer
        // because a failed realloc leaves the old array valid and still owned by the map.
        auto* grown = static_cast<typename K::Item*>(
            std::realloc(map->items, (size_t(map->items_count) + 1) * sizeof(typename K::Item)));
        if (!grown) {
            logFn(fn, ": could not allocate memory for a new (key, value) pair");
            std::free(keyCopy);
            r = QMX_ERR_NO_MEMORY;
        } else {
            map->items = grown;
            typename K::Item& item = map->items[map->items_count];
            // realloc leaves the added bytes indeterminate, so the slot is zeroed before its
            // fields are set.
            std::memset(static_cast<void*>(&item), 0, sizeof item);
            item.key = keyCopy;
            ++map->items_count;
            // A plain assignment hands the value's memory over to the map. The return straight
            // after it is essential: falling through to the release below would free what the map
            // now holds.
            item.value = value;
            return QMX_OK;
        }
    }
    // All failures meet here, so a caller that has passed in a value copy must not free it itself,
    // whatever the result.
    K::release(value);
    return r;
}

template <typename K>
int remove(const char* fn, typename K::Map* map, const char* key) {
    if (!map) {
        logFn(fn, ": map is NULL");
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!key) {
        logFn(fn, ": key is NULL");
        return QMX_ERR_INVALID_PARAMETER;
    }
    const int i = findKey<K>(*map, key);
    // An absent key gives the same code as a NULL argument, but without a log entry.
    if (i < 0) return QMX_ERR_INVALID_PARAMETER;
    // Removing the last item goes through clearMap, which avoids a realloc to size 0 and brings
    // the map back to NULL items with a count of 0.
    if (map->items_count == 1) {
        clearMap<K>(*map);
        return QMX_OK;
    }
    // The item's memory has to be released before the move below overwrites its pointers. With 4
    // items and i = 1, the move then takes 4 - 1 - 1 = 2 items from slots 2 and 3 to slots 1 and
    // 2, keeping insertion order. memmove is needed because the two ranges overlap.
    releaseItem<K>(map->items[i]);
    std::memmove(static_cast<void*>(map->items + i), map->items + i + 1,
                 (map->items_count - uint32_t(i) - 1) * sizeof(typename K::Item));
    --map->items_count;
    auto* shrunk =
        static_cast<typename K::Item*>(std::realloc(map->items, map->items_count * sizeof(typename K::Item)));
    if (!shrunk) {
        logFn(fn, ": could not shrink allocated memory");
        // The removal still succeeds, as the old, larger block remains valid. Its last slot holds
        // the same pointers as the item before it after a shift, or freed-and-reset ones, so it is
        // zeroed to leave a single owner for each.
        std::memset(static_cast<void*>(map->items + map->items_count), 0, sizeof(typename K::Item));
    } else {
        map->items = shrunk;
    }
    return QMX_OK;
}

// Builds an independent list of key copies in insertion order. Later changes to the map do not
// affect it, and an empty map gives a list with NULL strings and a count of 0, not an error.
template <typename K>
int keys(const char* fn, const typename K::Map* map, qmx_string_list_t** out) {
    if (!map) {
        logFn(fn, ": map is NULL");
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!out) {
        logFn(fn, ": keys is NULL");
        return QMX_ERR_INVALID_PARAMETER;
    }
    auto* list = static_cast<qmx_string_list_t*>(std::calloc(1, sizeof(qmx_string_list_t)));
    *out = list;
    if (!list) return QMX_ERR_NO_MEMORY;
    if (map->items_count > 0) {
        list->strings = static_cast<unsigned char**>(std::calloc(map->items_count, sizeof(unsigned char*)));
        if (!list->strings) {
            std::free(list);
            *out = nullptr;
            return QMX_ERR_NO_MEMORY;
        }
        for (uint32_t i = 0; i < map->items_count; ++i) {
            list->strings[i] = qmx_strdup(map->items[i].key);
            if (!list->strings[i]) {
                // Only the entries before i were copied. If the copy at i = 2 fails, strings[0]
                // and strings[1] are freed, then the array, then the list.
                for (uint32_t j = 0; j < i; ++j) std::free(list->strings[j]);
                std::free(list->strings);
                std::free(list);
                *out = nullptr;
                return QMX_ERR_NO_MEMORY;
            }
        }
    }
    list->strings_count = map->items_count;
    return QMX_OK;
}

// What lookup gives for a NULL map or key, beside an index or -1 (not found).
const int lookupRefused = -2;

// A refused argument and a missing key get different negative values, so the get functions can
// return at once for the first, yet still check their own out pointer before reporting the second.
template <typename K>
int lookup(const char* fn, const typename K::Map* map, const char* key) {
    if (!map) {
        logFn(fn, ": map is NULL");
        return lookupRefused;
    }
    if (!key) {
        logFn(fn, ": key is NULL");
        return lookupRefused;
    }
    return findKey<K>(*map, key);
}

}  // namespace

extern "C" {

int qmx_map_create(qmx_map_t** map) { return createMap<TextValue>("qmx_map_create", map); }
void qmx_map_free(qmx_map_t* map) { freeMap<TextValue>(map); }
int qmx_map_clear(qmx_map_t* map) { return clear<TextValue>("qmx_map_clear", map); }
int qmx_map_size(const qmx_map_t* map, uint32_t* count) { return size<TextValue>("qmx_map_size", map, count); }

int qmx_map_add(qmx_map_t* map, const char* key, const char* value) {
    if (!value) {
        logFn("qmx_map_add", ": value is NULL");
        return QMX_ERR_INVALID_PARAMETER;
    }
    // The copy is made before map and key have been checked. That needs no cleanup here, because
    // addKey releases it when it refuses them.
    unsigned char* copy = reinterpret_cast<unsigned char*>(qmx_strdup(value));
    if (!copy) return QMX_ERR_NO_MEMORY;
    return addKey<TextValue>("qmx_map_add", map, key, copy);
}

int qmx_map_get(const qmx_map_t* map, const char* key, char** value) {
    const int i = lookup<TextValue>("qmx_map_get", map, key);
    if (i == lookupRefused) return QMX_ERR_INVALID_PARAMETER;
    if (!value) {
        logFn("qmx_map_get", ": value is NULL");
        return QMX_ERR_INVALID_PARAMETER;
    }
    // This is the -1 case, a key not in the map. It is tested before the index is used and is not
    // logged.
    if (i < 0) return QMX_ERR_INVALID_PARAMETER;
    *value = qmx_strdup(reinterpret_cast<const char*>(map->items[i].value));
    return *value ? QMX_OK : QMX_ERR_NO_MEMORY;
}

int qmx_map_keys(const qmx_map_t* map, qmx_string_list_t** out) { return keys<TextValue>("qmx_map_keys", map, out); }
int qmx_map_remove(qmx_map_t* map, const char* key) { return remove<TextValue>("qmx_map_remove", map, key); }

int qmx_binary_map_create(qmx_binary_map_t** map) { return createMap<BinaryValue>("qmx_binary_map_create", map); }
void qmx_binary_map_free(qmx_binary_map_t* map) { freeMap<BinaryValue>(map); }
int qmx_binary_map_clear(qmx_binary_map_t* map) { return clear<BinaryValue>("qmx_binary_map_clear", map); }
int qmx_binary_map_size(const qmx_binary_map_t* map, uint32_t* count) {
    return size<BinaryValue>("qmx_binary_map_size", map, count);
}

int qmx_binary_map_add(qmx_binary_map_t* map, const char* key, const qmx_buff_val_t* value) {
    if (!value) {
        logFn("qmx_binary_map_add", ": value is NULL");
        return QMX_ERR_INVALID_PARAMETER;
    }
    qmx_buff_val_t copy{};
    // Any copyRecord failure is reported as lack of memory. After success, ownership of the copy
    // passes to addKey along with the duty to release it.
    if (qmx::copyRecord(*value, copy) != QMX_OK) return QMX_ERR_NO_MEMORY;
    return addKey<BinaryValue>("qmx_binary_map_add", map, key, copy);
}

int qmx_binary_map_get(const qmx_binary_map_t* map, const char* key, qmx_buff_val_t** value) {
    const int i = lookup<BinaryValue>("qmx_binary_map_get", map, key);
    if (i == lookupRefused) return QMX_ERR_INVALID_PARAMETER;
    if (!value) {
        logFn("qmx_binary_map_get", ": value is NULL");
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (i < 0) return QMX_ERR_INVALID_PARAMETER;
    *value = nullptr;
    const qmx_buff_val_t& stored = map->items[i].value;
    // The new record stays in a local pointer until it is complete, so the failures below leave
    // the caller with NULL and not a half-filled value.
    auto* copy = static_cast<qmx_buff_val_t*>(std::calloc(1, sizeof(qmx_buff_val_t)));
    if (!copy) return QMX_ERR_NO_MEMORY;
    // A stored value of length 0 is still a hit: the caller gets a record with NULL data and len
    // 0, together with QMX_OK.
    if (stored.len > 0) {
        copy->data = static_cast<uint8_t*>(std::malloc(stored.len));
        if (!copy->data) {
            std::free(copy);
            return QMX_ERR_NO_MEMORY;
        }
        std::memcpy(copy->data, stored.data, stored.len);
        copy->len = stored.len;
    }
    *value = copy;
    return QMX_OK;
}

int qmx_binary_map_keys(const qmx_binary_map_t* map, qmx_string_list_t** out) {
    return keys<BinaryValue>("qmx_binary_map_keys", map, out);
}
int qmx_binary_map_remove(qmx_binary_map_t* map, const char* key) {
    return remove<BinaryValue>("qmx_binary_map_remove", map, key);
}

}  // extern "C"
