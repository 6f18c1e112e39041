// The VDP service host's interface tables, as this system's channel plug-in and
// host tool use them. Our own layout: every table keeps its entries at fixed
// slot positions, with filler slots for the host operations the plug-in never
// calls. The variant uses natural alignment (on a 64-bit host the blob's byte
// count is at byte 8 and its data pointer at byte 16).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int VdpBool;  // TRUE 1, FALSE 0
// Contexts and object handles are both plain void*, so the compiler does not notice when one is
// passed for the other.
typedef void* VdpContext;
typedef void* VdpObjectHandle;

// 16 bytes without padding: 4 + 2 + 2 + 8.
typedef struct VdpGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} VdpGuid;

// Interface identifiers, asked for through the host's query-interface function.
#define VDP_GUID_INIT(d1, d2, d3, a, b, c, d, e, f, g, h) {d1, d2, d3, {a, b, c, d, e, f, g, h}}
// The four identifiers differ only in data2: 6 for channel, 3 for context, 0 for variant, 2 for
// object. Being static, they are separate copies in each source file that includes this header, so
// compare them by content and not by address.
static const VdpGuid kVdpChannelInterface =
    VDP_GUID_INIT(0xa500a600, 0x0006, 0x81e2, 0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a, 0x62);
static const VdpGuid kVdpContextInterface =
    VDP_GUID_INIT(0xa500a600, 0x0003, 0x81e2, 0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a, 0x62);
static const VdpGuid kVdpVariantInterface =
    VDP_GUID_INIT(0xa500a600, 0x0000, 0x81e2, 0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a, 0x62);
static const VdpGuid kVdpObjectInterface =
    VDP_GUID_INIT(0xa500a600, 0x0002, 0x81e2, 0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a, 0x62);

// Connection, channel and RPC object states.
enum {
    // Negative, so a state has to be kept in a signed int, the type the state functions return.
    VDP_STATE_UNINITIALIZED = -1,
    VDP_STATE_DISCONNECTED = 0,
    VDP_STATE_PENDING = 1,
    VDP_STATE_CONNECTED = 2,
};

// Variant type codes.
enum {
    // The numbers are those of the Windows variant types with the same endings, which is why they
    // are not consecutive.
    VDP_VT_EMPTY = 0,
    VDP_VT_I4 = 3,
    VDP_VT_LPSTR = 30,
    VDP_VT_BLOB = 65,
};

// On a 64-bit host 4 bytes of padding follow size, so data is at byte 8 and the struct takes 16
// bytes.
typedef struct VdpBlob {
    uint32_t size;
    void* data;
} VdpBlob;

// The fields before the union take 2 + 2 + 4 = 8 bytes, so the union starts at byte 8. On a 64-bit
// host blob.data is then at 8 + 8 = 16 and the whole variant takes 24 bytes. vt tells which union
// member is valid.
typedef struct VdpVariant {
    uint16_t vt;
    uint16_t reserved1;
    uint32_t reserved2;
    union {
        VdpBlob blob;
        char* str;
        int32_t i4;
        // Keeps the union at 16 bytes even where pointers have 4 bytes and the blob would need
        // just 8.
        uint64_t filler[2];
    } u;
} VdpVariant;

// The table is untyped, so the caller has to pass the table type that belongs to iid; a mismatch
// compiles.
typedef VdpBool (*VdpQueryInterface)(const VdpGuid* iid, void* table);
// Has the size of any other function pointer here, so a filler holds its slot's place without
// stating a signature.
typedef void (*VdpFiller)(void);

// Sink tables handed to the host: a version word 1, then the functions.
typedef struct VdpNotifySink {
    // On a 64-bit host the first function pointer is at byte 8, after 4 bytes of padding.
    uint32_t version;
    void (*OnConnectionStateChanged)(void* userData, int currentState, int transientState);
    void (*OnChannelStateChanged)(void* userData, int currentState, int transientState);
    void (*OnPeerObjectCreated)(void* userData, const char* objectName);
} VdpNotifySink;

typedef struct VdpObjectSink {
    uint32_t version;
    void (*OnInvoke)(void* userData, VdpContext messageContext);
    void (*OnObjectStateChanged)(void* userData);
} VdpObjectSink;

typedef struct VdpInvokeSink {
    uint32_t version;
    // The context id comes with both outcomes, so a caller with several calls under way can match
    // the outcome to its call.
    void (*OnDone)(void* userData, uint32_t contextId, VdpContext returnContext);
    void (*OnAbort)(void* userData, uint32_t contextId);
} VdpInvokeSink;

// Channel interface: 10 entries.
typedef struct VdpChannelInterface {
    // Entries are found by position, so a filler must not be removed or moved: every later
    // function would shift to a wrong slot.
    VdpFiller reserved0;
    VdpBool (*ThreadInitialize)(void* hostValue, uint32_t reserved);            // 1
    VdpFiller reserved2;
    void (*Poll)(void);                                                          // 3
    // The sink is passed as const void*, so the compiler does not check which sink table is handed
    // over.
    VdpBool (*RegisterSink)(const void* sink, void* userData, void** sinkHandle);  // 4
    VdpFiller reserved5;
    VdpBool (*Connect)(void);                                                    // 6
    VdpFiller reserved7;
    int (*GetConnectionState)(void);                                             // 8
    int (*GetChannelState)(void);                                                // 9
} VdpChannelInterface;

// Message-context interface: 18 entries.
typedef struct VdpContextInterface {
    VdpFiller reserved0;
    uint32_t (*GetId)(VdpContext context);                                       // 1
    uint32_t (*GetCommand)(VdpContext context);                                  // 2
    VdpBool (*SetCommand)(VdpContext context, uint32_t command);                 // 3
    // Three slots in one declaration, 4 to 6, so that AppendParam lands on slot 7, byte 56 on a
    // 64-bit host.
    VdpFiller reserved4, reserved5, reserved6;
    VdpBool (*AppendParam)(VdpContext context, const VdpVariant* value);         // 7
    void (*GetParam)(VdpContext context, int index, VdpVariant* value);          // 8
    VdpFiller reserved9, reserved10, reserved11;
    void (*SetOption)(VdpContext context, int value);                            // 12
    VdpFiller reserved13;
    void (*AppendReturn)(VdpContext context, const VdpVariant* value);           // 14
    VdpFiller reserved15, reserved16, reserved17;
} VdpContextInterface;

// Variant interface: 15 entries.
typedef struct VdpVariantInterface {
    VdpFiller reserved0, reserved1, reserved2;
    void (*Clear)(VdpVariant* value);                                            // 3
    // Nine fillers, slots 4 to 12, put SetString on slot 13.
    VdpFiller reserved4, reserved5, reserved6, reserved7, reserved8, reserved9, reserved10, reserved11,
        reserved12;
    void (*SetString)(VdpVariant* value, const char* text);                      // 13
    VdpFiller reserved14;
} VdpVariantInterface;

// RPC object interface: 8 entries.
typedef struct VdpObjectInterface {
    VdpFiller reserved0;
    VdpBool (*CreateObject)(const char* name, const VdpObjectSink* sink, void* userData, uint32_t options,
                            VdpObjectHandle* handle);                            // 1
    VdpFiller reserved2;
    int (*GetObjectState)(VdpObjectHandle handle);                               // 3
    VdpFiller reserved4;
    VdpBool (*CreateContext)(VdpObjectHandle handle, VdpContext* context);       // 5
    // Takes the address of the context variable, unlike the calls that take the context itself. In
    // C, passing the context by mistake would still compile, because void* converts to
    // VdpContext*.
    VdpBool (*DestroyContext)(VdpContext* context);                              // 6
    VdpBool (*Invoke)(VdpObjectHandle handle, VdpContext context, const VdpInvokeSink* sink,
                      void* userData);                                           // 7
} VdpObjectInterface;

#ifdef __cplusplus
}  // extern "C"

// These catch a lost or added slot, for example 10 channel entries at 8 bytes making 80. Two
// exchanged entries keep the size and pass, so the slot numbers beside the functions must be kept
// right by hand. They are compiled in C++ only.
static_assert(sizeof(VdpChannelInterface) == 10 * sizeof(void*), "10 channel entries");
static_assert(sizeof(VdpContextInterface) == 18 * sizeof(void*), "18 context entries");
static_assert(sizeof(VdpVariantInterface) == 15 * sizeof(void*), "15 variant entries");
static_assert(sizeof(VdpObjectInterface) == 8 * sizeof(void*), "8 object entries");
#endif
