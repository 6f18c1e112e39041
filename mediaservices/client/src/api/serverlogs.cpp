// The service's own loggers: list them, retarget one, switch one off. Names and
// targets are the service's; they pass through as texts.
#include "qmx/QmxClient.h"

#include "qmx/Logger.h"

#include <cstdlib>

using qmx::QmxClient;

extern "C" {

// Hands out the service's loggers as a list and changes one logger's target. The list is allocated
// zeroed here and filled through the tech interface; a negative result frees it and leaves NULL,
// otherwise the caller owns it. Switching a logger off is a retarget to "off" that takes the same
// checks and path as enabling.
int qmx_log_server_get_logs(qmx_log_info_list_t** logs) {
    if (!logs) return QMX_ERR_INVALID_PARAMETER;
    QmxClient* client = QmxClient::get();
    if (!client) return QMX_ERR_NO_INIT;
    *logs = static_cast<qmx_log_info_list_t*>(std::calloc(1, sizeof(qmx_log_info_list_t)));
    if (!*logs) return QMX_ERR_NO_MEMORY;
    const int r = client->getTech().getLogInfo(client->getClientSession(), *logs);
    if (r < 0) {
        qmx_log_info_list_free(*logs);
        *logs = nullptr;
    }
    return r;
}

int qmx_log_server_debug_enable(const char* name, const char* target) {
    if (!name || !target) {
        qmx::log_error(QStringLiteral("qmx_log_server_debug_enable: name or target is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* client = QmxClient::get();
    if (!client) {
        qmx::log_error(QStringLiteral("qmx_log_server_debug_enable: must call qmx_init2 before"));
        return QMX_ERR_NO_INIT;
    }
    // The config holds its own copies of both texts, freed below whatever the result. If either
    // copy fails the service call is skipped.
    qmx_logger_config_t config{qmx_strdup(name), qmx_strdup(target)};
    const int r = (config.name && config.target)
                      ? client->getTech().setLoggerConfig(client->getClientSession(), config)
                      : QMX_ERR_NO_MEMORY;
    std::free(config.name);
    std::free(config.target);
    return r;
}

int qmx_log_server_debug_disable(const char* name) { return qmx_log_server_debug_enable(name, "off"); }

}  // extern "C"
