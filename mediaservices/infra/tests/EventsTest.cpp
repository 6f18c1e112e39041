/*
 * Pins the numbers behind the event constants and the name qmx::strevent returns for each listed
 * value.
 */
#include "qmx/Events.h"

#include <gtest/gtest.h>

namespace {

// The low 16 bits hold the event and the bits above them a group: 0x640001 is group 100, event 1,
// or 100 * 65536 + 1 = 6553601. Some names stand for combined bits, such as 0x640007 for 1, 2 and
// 4 together. The lookup takes the value as a whole, so 0x640003 (arrived plus changed) has no
// name of its own, and neither does a bare group such as 0x640000.
TEST(EventNames, EveryValueAndItsName) {
    struct Row {
        unsigned value;
        const char* name;
    } rows[] = {
        {0x1, "QMX_EVENT_DAEMON_GONE"},
        {0x640001, "QMX_EVENT_NGHBR_ARRIVED"},
        {0x640002, "QMX_EVENT_NGHBR_CHANGED"},
        {0x640004, "QMX_EVENT_NGHBR_DEPARTED"},
        {0x640007, "QMX_EVENT_NGHBR_ALL"},
        {0xC80001, "QMX_EVENT_BEST_LOCATION_CHANGED"},
        {0xC80002, "QMX_EVENT_LOCATION_CHANGED"},
        {0xC80003, "QMX_EVENT_LOCATION_ALL"},
        {0x12C0001, "QMX_EVENT_VM_ALARM_START"},
        {0x12C0002, "QMX_EVENT_VM_ALARM_END"},
        {0x12C0003, "QMX_EVENT_VM_ALARM_ALL"},
        {0x12C0004, "QMX_EVENT_VM_REPORT_READY"},
        {0x1900001, "QMX_EVENT_PZ_ROUTE_CHANGE"},
        {0x1900002, "QMX_EVENT_PZ_REPORT_READY"},
        {0x1900004, "QMX_EVENT_PZ_FAILED"},
        {0x1900005, "QMX_EVENT_PZ_STATUS"},
        {0x1F40001, "QMX_EVENT_SD_QUERY_NEW_RESULT"},
        {0x1F40002, "QMX_EVENT_SD_SERVICE_TYPES_RESULT"},
        {0x2580001, "QMX_EVENT_SR_REG_RESPONSE"},
        {0x2580002, "QMX_EVENT_SR_REG_TERMINATION"},
        {0x2580003, "QMX_EVENT_SR_REG_RESPONSE_ALL"},
        {0x2580004, "QMX_EVENT_SR_REG_REQUEST"},
        {0x2580008, "QMX_EVENT_SR_REG_CANCELLATION"},
        {0x2580010, "QMX_EVENT_SR_SERVER_CONNECTION_LOST"},
        {0x2580020, "QMX_EVENT_SR_CLIENT_CONNECTION_LOST"},
        {0x2580030, "QMX_EVENT_SR_CONNECTION_ALL"},
        {0x2BC0001, "QMX_EVENT_FLOW_DESTROYED"},
        {0x3200001, "QMX_EVENT_THRESHOLD_TRIGGERED"},
        {0x3200002, "QMX_EVENT_THRESHOLD_CLEARED"},
        {0x3200003, "QMX_EVENT_THRESHOLD_ALL"},
        {0, "<Unknown Event>"},
        {0x640003, "<Unknown Event>"},
        {0x640000, "<Unknown Event>"},
        {0x1900008, "<Unknown Event>"},
        {0x2BC0003, "<Unknown Event>"},
    };
    // The value is printed in hex on failure, so it can be found in the table.
    for (const auto& r : rows) EXPECT_STREQ(qmx::strevent(static_cast<qmx_event>(r.value)), r.name) << std::hex << r.value;
    // Checks the constants themselves, without strevent, in decimal: 800 * 65536 + 3 = 52428803.
    EXPECT_EQ(QMX_EVENT_NGHBR_ARRIVED, 6553601);
    EXPECT_EQ(QMX_EVENT_THRESHOLD_ALL, 52428803);
}

}  // namespace
