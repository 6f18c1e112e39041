// The library's own implementations of the service interfaces: one RPC per
// operation (Stubs.cpp and stubs/). Private to the library and its tests; an
// application sees the interfaces only.
#pragma once

#include "qmx/QmxClient.h"

namespace qmx {

// Holds no state and ignores the session argument. The two operations take different routes:
// subscribe goes through rpcCall with an encoded list, while unsubscribe has nothing to encode and
// uses the endpoint's callSync directly.
class EventManagmentStub : public EventManagementInterface {
public:
    // A list that does not encode gives QMX_ERR_INVALID_PARAMETER before anything is sent;
    // otherwise the service's own code comes back unchanged.
    int subscribe(ClientSessionInfo& s, const qmx_event_subscription_list_t& list) override;
    int unsubscribe(ClientSessionInfo& s) override;
};

// The stub keeps no connection of its own: rpcCall fetches the shared endpoint anew for each
// request, so losing the endpoint shows up as QMX_ERR_CONNECTION_LOST from the call.
class TechStub : public TechInterface {
public:
    int loadTest(ClientSessionInfo& s, const qmx_test_data_t& data) override;
    // Overwrites the record without releasing what it held, so pass one that owns nothing. The
    // pointer is dereferenced before the request and must not be null.
    int getServerVersion(ClientSessionInfo& s, qmx_version_t* version) override;
    // Nothing is decoded here; the verdict on the version is the service's result code itself.
    int checkVersion(ClientSessionInfo& s, const qmx_version_t& version) override;
    int setLoggerConfig(ClientSessionInfo& s, const qmx_logger_config_t& c) override;
    int getLogInfo(ClientSessionInfo& s, qmx_log_info_list_t* logs) override;
    // The list is not cleared here, unlike the record in getServerVersion: it must arrive zeroed,
    // because a failed decode releases whatever pointers it finds in it.
    int getProtocols(ClientSessionInfo& s, qmx_proto_list_t* protos) override;
    // Runs under a LongCallTimeout of 10000 ms, set on the shared endpoint and not on this request
    // alone.
    int setProtocolStatus(ClientSessionInfo& s, const qmx_proto_set_status_params_t& p) override;
    int setAppId(ClientSessionInfo& s, const qmx_set_app_id_params_t& p) override;
    int setClientAttributes(ClientSessionInfo& s, const qmx_set_client_attributes_t& a) override;
    // Clears the record first without releasing it. After success the caller owns the decoded
    // contents.
    int getClientAttributes(ClientSessionInfo& s, qmx_client_attr_t* attr) override;
};

class LocationStub : public LocationInterface {
public:
    int getAll(ClientSessionInfo& s, qmx_location_list_t& out) override;
    int getBest(ClientSessionInfo& s, qmx_location_t& out) override;
};

// The attr and attribute pairs differ by list type, so the compiler rejects a list handed to the
// wrong pair. The flow is a bare number and gets no such check.
class MetadataStub : public MetadataInterface {
public:
    int setAttr(ClientSessionInfo& s, uint64_t flow, const qmx_md_attr_list_t& list) override;
    int getAttr(ClientSessionInfo& s, uint64_t flow, qmx_md_attr_list_t* list) override;
    int setAttributes(ClientSessionInfo& s, uint64_t flow, const qmx_md_attribute_list_t& list) override;
    int getAttributes(ClientSessionInfo& s, uint64_t flow, qmx_md_attribute_list_t* list) override;
    int clearAttr(ClientSessionInfo& s, uint64_t flow) override;
};

// Monitors and flows are both plain uint64_t handles. Take care which one a call wants: getFlow
// takes a monitor and yields its flow, while getMonitors takes a flow.
class MonitoringStub : public MonitoringInterface {
public:
    int createMonitor(ClientSessionInfo& s, const qmx_vm_creation_tuple_t& tuple, uint64_t* monitor) override;
    int destroyMonitor(ClientSessionInfo& s, uint64_t monitor) override;
    int getFlow(ClientSessionInfo& s, uint64_t monitor, uint64_t* flow) override;
    int getMonitors(ClientSessionInfo& s, uint64_t flow, qmx_vm_handle_list_t* list) override;
    int getStats(ClientSessionInfo& s, const qmx_vm_getstats_tuple_t& tuple, qmx_vm_statistics_t* stats) override;
    int setStats(ClientSessionInfo& s, const qmx_vm_statistics_t& stats) override;
};

class NeighborStub : public NeighborInterface {
public:
    int getAll(ClientSessionInfo& s, qmx_nghbr_list_t& out) override;
    int getByIf(ClientSessionInfo& s, uint64_t netif, qmx_nghbr_list_t& out) override;
    int getEndpointInfo(ClientSessionInfo& s, qmx_endpoint_info_t& out) override;
    int setEndpointInfo(ClientSessionInfo& s, const qmx_endpoint_info_t& info) override;
    int setAppInfo(ClientSessionInfo& s, const qmx_app_info_impl_t& info) override;
    int getAppSpecTlv(ClientSessionInfo& s, qmx_app_spec_tlv_list_t& out) override;
    int setAppSpecTlv(ClientSessionInfo& s, const qmx_app_spec_tlv_list_t& tlvs) override;
    int setSnmpInfo(ClientSessionInfo& s, const qmx_nghbr_snmp_info_t& info) override;
};

// The handle written through pz is what the later calls take. It has the same type as the flow
// handle, so swapping the two still compiles.
class PathmarkStub : public PathmarkInterface {
public:
    int createSession(ClientSessionInfo& s, const qmx_pz_creation_tuple_t& tuple, uint64_t* pz) override;
    int createReverseSessionAuto(ClientSessionInfo& s, uint64_t flow, const qmx_pz_session_conf_t& session,
                                 const qmx_pz_profile_conf_t& profile, const qmx_pz_reverse_discovery_conf_t& discovery,
                                 uint64_t* pz) override;
    int createReverseSessionTargeted(ClientSessionInfo& s, uint64_t flow, const qmx_pz_session_conf_t& session,
                                     const qmx_pz_profile_conf_t& profile, const qmx_pz_reverse_target_conf_t& target,
                                     uint64_t* pz) override;
    int destroySession(ClientSessionInfo& s, uint64_t pz) override;
    int getFlow(ClientSessionInfo& s, uint64_t pz, uint64_t* flow) override;
    int getSessionStatus(ClientSessionInfo& s, uint64_t pz, qmx_pz_status_t* status) override;
    int getReport(ClientSessionInfo& s, const qmx_pz_report_info_t& info, qmx_pz_report_tuple_t* report) override;
};

// clientClose and serverClose have identical signatures, so nothing but the method name keeps the
// two ends apart.
class RegistrationStub : public RegistrationInterface {
public:
    int request(ClientSessionInfo& s, const qmx_reg_request_attr_impl_t& req) override;
    int cancel(ClientSessionInfo& s, const qmx_reg_cancel_attr_t& attr) override;
    int clientClose(ClientSessionInfo& s, uint64_t handle) override;
    int respond(ClientSessionInfo& s, const qmx_reg_response_attr_t& attr) override;
    int serverClose(ClientSessionInfo& s, uint64_t handle) override;
};

class ServiceDiscoveryStub : public ServiceDiscoveryInterface {
public:
    // qmx_sd_backend_get_all passes a zeroed block and frees it on a negative result, so the list
    // has to stay releasable after a failure.
    int getBackends(ClientSessionInfo& s, qmx_sd_backend_list_t* list) override;
    int getServiceTypes(ClientSessionInfo& s, qmx_string_list_t* types) override;
    int discoverServiceTypes(ClientSessionInfo& s, const char* domain, uint64_t* handle) override;
    // The record carries the handle given by SdQueryRegistry::add; the query's events are matched
    // to it by that number.
    int executeQuery(ClientSessionInfo& s, const qmx_sd_query_impl_t& query) override;
    // Takes the registry handle, not a pointer. Cancel, destroy and shutdown all end here, and
    // they call it without holding the registry lock.
    int cancelQuery(ClientSessionInfo& s, uint32_t handle) override;
    int setServiceTemplateDir(ClientSessionInfo& s, const qmx_test_data_t& dir) override;
};

// Session and flow handles share the type uint64_t, so destroySession and destroyFlow accept each
// other's argument without a compile error.
class SessionStub : public SessionInterface {
public:
    int createSession(ClientSessionInfo& s, const qmx_session_attr_t& attr, uint64_t* session) override;
    int destroySession(ClientSessionInfo& s, uint64_t session) override;
    int setSessionAttr(ClientSessionInfo& s, uint64_t session, const qmx_session_attr_t& attr) override;
    int getSessionAttr(ClientSessionInfo& s, uint64_t session, qmx_session_attr_t* attr) override;
    int startSession(ClientSessionInfo& s, uint64_t session) override;
    int endSession(ClientSessionInfo& s, uint64_t session) override;
    int getFlows(ClientSessionInfo& s, uint64_t session, qmx_flow_list_t* flows) override;
    int createFlow(ClientSessionInfo& s, const FlowCreationValues& values, uint64_t* flow) override;
    int destroyFlow(ClientSessionInfo& s, uint64_t flow) override;
    int getFlowSession(ClientSessionInfo& s, uint64_t flow, uint64_t* session) override;
    int getFiveTuple(ClientSessionInfo& s, uint64_t flow, FiveTuple* tuple) override;
    int setFlowAttr(ClientSessionInfo& s, uint64_t flow, const qmx_flow_attr_t& attr) override;
    int getFlowAttr(ClientSessionInfo& s, uint64_t flow, qmx_flow_attr_t* attr) override;
};

class ThresholdStub : public ThresholdInterface {
public:
    int create(ClientSessionInfo& s, const qmx_thresh_creation_tuple_t& tuple, uint64_t* threshold) override;
    int destroy(ClientSessionInfo& s, uint64_t threshold) override;
};

// createTech and createEventManagement return a new object per call, or null when memory runs out;
// the caller has to check for null and takes over the object.
class InterfaceFactoryImpl : public InterfaceFactory {
public:
    TechInterface* createTech() override;
    NeighborInterface* createNeighbor() override;
    LocationInterface* createLocation() override;
    SessionInterface* createSession() override;
    MonitoringInterface* createMonitoring() override;
    PathmarkInterface* createPathmark() override;
    ServiceDiscoveryInterface* createServiceDiscovery() override;
    RegistrationInterface* createRegistration() override;
    EventManagementInterface* createEventManagement() override;
    MetadataInterface* createMetadata() override;
    ThresholdInterface* createThreshold() override;
    // One factory for the process, built on the first call; the language makes that first
    // construction safe between threads.
    static InterfaceFactoryImpl& instance();
};

}  // namespace qmx
