/* An application written in C against the library's public headers alone:
 * starts the client, makes a session with a flow, lists the session's flows
 * and exits. Prints each step; exit status 0 when every step held. */
#include "qmx/qmx_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void step(const char* what, int result, int expected) {
    printf("c_app: %s -> %d (%s)\n", what, result, qmx_strerror(result));
    if (result != expected) ++failures;
}

static qmx_netaddr_t ipv4(const char* ip, uint16_t port) {
    qmx_netaddr_t a;
    struct sockaddr_in* in = (struct sockaddr_in*)&a;
    memset(&a, 0, sizeof a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in->sin_addr);
    return a;
}

int main(void) {
    qmx_version_t sdk;
    qmx_client_attr_t attr;
    qmx_session_handle_t session = 0;
    qmx_flow_handle_t flow = 0;
    qmx_flow_list_t* flows = NULL;
    qmx_netaddr_t local = ipv4("127.0.0.1", 5004);
    qmx_netaddr_t remote = ipv4("127.0.0.1", 5006);

    memset(&attr, 0, sizeof attr);
    step("qmx_get_sdk_version", qmx_get_sdk_version(&sdk), QMX_OK);
    step("qmx_init2", qmx_init2("c-app", "1.0", &attr), QMX_OK);
    step("qmx_session_create", qmx_session_create(&session), QMX_OK);
    step("qmx_flow_create", qmx_flow_create(session, &local, &remote, QMX_IP_PROTOCOL_UDP, &flow), QMX_OK);
    step("qmx_session_get_flows", qmx_session_get_flows(session, &flows), QMX_OK);
    if (!flows || flows->handles_count != 1 || flows->handles[0] != flow) {
        printf("c_app: the session does not list its flow\n");
        ++failures;
    }
    qmx_flow_list_free(flows);
    step("qmx_flow_destroy", qmx_flow_destroy(flow), QMX_OK);
    step("qmx_session_destroy", qmx_session_destroy(session), QMX_OK);
    step("qmx_exit", qmx_exit(), QMX_OK);
    printf("c_app: %d failure(s)\n", failures);
    return failures ? 1 : 0;
}
