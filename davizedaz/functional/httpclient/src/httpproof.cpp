/*
 * Derives a SHA-256 hex proof from credentials and a key, and checks a received proof by deriving
 * the expected one and comparing the two. Without a domain the hashed text is user.key, or
 * user.key.hash(password) when there is a password. With a domain it is
 * hash(user.domain.password).key, and user, password and key must all be non-empty.
 */
#include "httpclient/httpproof.h"

#include <glib.h>

namespace {

bool empty(const char* s) { return !s || !*s; }

std::string sha256Hex(const std::string& text) {
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.data(), gssize(text.size()));
    std::string out(hex);
    g_free(hex);
    return out;
}

}  // namespace

std::string HTTP_clientProof(const char* user, const char* password, const char* domain, const char* key) {
    std::string k = key ? key : "";
    if (empty(domain)) {
        if (empty(user)) return std::string();
        if (!empty(password)) return sha256Hex(std::string(user) + "." + k + "." + sha256Hex(password));
        return sha256Hex(std::string(user) + "." + k);
    }
    if (empty(user) || empty(password) || empty(key)) return std::string();
    return sha256Hex(sha256Hex(std::string(user) + "." + domain + "." + password) + "." + k);
}

bool HTTP_checkProof(const char* value, const char* key, const char* user, const char* password, const char* domain) {
    if (!value) return false;
    std::string expected = HTTP_clientProof(user, password, domain, key);
    // An empty result means that no proof can be made from these inputs; without this line an
    // empty value would match it.
    if (expected.empty()) return false;
    // Compare in constant time: the value comes from the network.
    std::string got(value);
    if (got.size() != expected.size()) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < got.size(); ++i) diff |= unsigned(got[i] ^ expected[i]);
    return diff == 0;
}
