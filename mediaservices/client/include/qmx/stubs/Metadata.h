// The metadata service: 0x0901-0x0905. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class MetadataInterface {
public:
    virtual ~MetadataInterface();
    virtual int setAttr(ClientSessionInfo& s, uint64_t flow, const qmx_md_attr_list_t& list) = 0;             // 0x0901
    virtual int getAttr(ClientSessionInfo& s, uint64_t flow, qmx_md_attr_list_t* list) = 0;                   // 0x0902
    virtual int setAttributes(ClientSessionInfo& s, uint64_t flow, const qmx_md_attribute_list_t& list) = 0;  // 0x0904
    virtual int getAttributes(ClientSessionInfo& s, uint64_t flow, qmx_md_attribute_list_t* list) = 0;        // 0x0905
    virtual int clearAttr(ClientSessionInfo& s, uint64_t flow) = 0;                                           // 0x0903
};

}  // namespace qmx
