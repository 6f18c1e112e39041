// Result codes and the small shared types of the media services interface, as
// C and C++ applications both read them.
#pragma once

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif
#include <sys/socket.h>

// Enumerations travel as 32-bit words; C++ fixes that width, C's int has it.
#ifndef QMX_ENUM_BASE
#ifdef __cplusplus
#define QMX_ENUM_BASE : uint32_t
#else
#define QMX_ENUM_BASE
#endif
#endif

typedef int32_t qmx_err_t;

enum {
    QMX_ERR_NO_MORE_RESOURCE = 1,
    QMX_OK = 0,
    QMX_ERR_FAILED = -1,
    QMX_ERR_NO_INIT = -2,
    QMX_ERR_INVALID_PARAMETER = -3,
    QMX_ERR_VALUE_RANGE = -4,
    QMX_ERR_INVALID_HANDLE = -5,
    QMX_ERR_NO_RESOURCES = -6,
    QMX_ERR_NO_MEMORY = -7,
    QMX_ERR_CONNECTION_LOST = -8,
    QMX_ERR_TIMEOUT = -9,
    QMX_ERR_QMX_UNAVAILABLE = -10,
    QMX_ERR_SERVICE_UNAVAILABLE = -11,
    QMX_ERR_PERMISSION_DENIED = -13,
    QMX_ERR_OPERATION_ABORTED = -14,
    QMX_ERR_OPERATION_PENDING = -15,
    QMX_ERR_RESOURCE_UNAVAILABLE = -16,
    QMX_ERR_RESOURCE_NOT_FOUND = -17,
    QMX_ERR_VERSION_MISMATCH = -18,
    QMX_ERR_INVALID_SEQUENCE = -19,
    QMX_ERR_SERVICE_NO_INIT = -20,
    QMX_ERR_WRONG_FORMAT = -21,
    QMX_ERR_SSL_FAILED = -22,
    QMX_ERR_MGMT_BAD_METHOD = -23,
    QMX_ERR_MGMT_NOT_AUTHORIZED = -24,
    QMX_ERR_PARAMETER_TOO_BIG = -25,
};

// Interface address type: the socket address as the platform keeps it.
typedef struct sockaddr_storage qmx_netaddr_t;

typedef enum qmx_ip_protocol QMX_ENUM_BASE {
    QMX_IP_PROTOCOL_ANY = 0,
    QMX_IP_PROTOCOL_TCP = 6,
    QMX_IP_PROTOCOL_UDP = 17,
} qmx_ip_protocol_t;

typedef enum qmx_sd_backend_type QMX_ENUM_BASE {
    QMX_SD_BACKEND_NOT_SPEC = 0,
    QMX_SD_BACKEND_DHCP = 1,
    QMX_SD_BACKEND_DNS_SD = 2,
} qmx_sd_backend_type_t;
