// Proof values of the X-ClientProof and X-Serverproof headers: SHA-256 as 64
// lowercase hexadecimal digits. The keys are settings of the client; neither
// keys nor proofs are ever logged.
#pragma once

#include <string>

// Without a domain: empty when user is empty; with a password
// SHA-256(user "." key "." hex(SHA-256(password))), else SHA-256(user "." key).
// With a domain: empty unless user, password, domain and key are all given;
// SHA-256(hex(SHA-256(user "." domain "." password)) "." key).
std::string HTTP_clientProof(const char* user, const char* password, const char* domain, const char* key);
// True when value equals the proof computed from the other arguments.
bool HTTP_checkProof(const char* value, const char* key, const char* user, const char* password, const char* domain);
