// The library's TLS peer check: a handshake with a server on which the server's
// certificate is judged by the host's CertificateVerifier, never by the library.
#pragma once

#include <string>

#include "morrow/Interfaces.h"

namespace mrw {
namespace engine {

enum class PeerCheckKind {
    StoreContext,  // the verifier gets the handshake's store context and the server names
    Certificate    // the verifier gets the server's certificate alone
};

// True when the handshake with host:port completed and the verifier judged the
// certificate valid; otherwise false with the reason in `error`.
bool checkPeer(const std::string& host, int port, CertificateVerifier& verifier, PeerCheckKind kind,
               const std::string& identifier, std::string& error);

}  // namespace engine
}  // namespace mrw
