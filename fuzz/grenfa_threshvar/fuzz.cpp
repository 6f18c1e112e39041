// Any text as a threshold variable name: validated, then read from records of every kind.
#include "GrenfaFuzz.h"
#include "qmx/CppXdr.h"
#include "qmx/Logger.h"
#include "qmx/ThreshVariables.h"

#include <cstdint>
#include <string>

// Takes the whole input as one variable name and looks it up, as a single value and as a list, in
// a freshly built record of four kinds. The lookups may fail: err is not examined, so what is
// tested is that they return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        grenfafuzz::silenceLoggers();
        qmx::LoggerRepository::configure("error", "off");
        return true;
    }();
    (void)once;
    const std::string name(reinterpret_cast<const char*>(data), size);
    // The verdict is ignored, so refused names reach the lookups too.
    qmx::isThreshVariableOk(name.c_str());
    const QString path = QString::fromStdString(name);
    for (auto type : {QMX_VM_STATS_NONE, QMX_VM_STATS_HOST, QMX_VM_STATS_FLOW_TCP, QMX_VM_STATS_FLOW_RTP}) {
        qmx_vm_statistics_t stats;
        qmx::vm_statistics_ctor(type, stats);
        // Gives the RTP record two SSRC entries for names to refer to.
        if (type == QMX_VM_STATS_FLOW_RTP) qmx::vm_statistics_resize_rtp_ssrcs(stats.u.flow_rtp, 2);
        int err = 0;
        qmx::getThreshValue<quint64>(path, stats, err);
        qmx::getThreshValues<quint64>(path, stats, err);
        qmx::CppXdrDtor dtor;
        dtor.handle(nullptr, stats);
    }
    return 0;
}
