// TLS wrapper of the connection manager over OpenSSL: contexts with the
// system's cipher and option policy, keys and certificates from files or the
// security module, a non-blocking handshake on a socket's descriptor,
// encrypted reads and writes, and the post-handshake checks.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

// Protocol codes: 2, 3, 4 server methods; 6, 7, 8 client methods.
enum KqsslProtocol { KQSSL_SERVER = 2, KQSSL_CLIENT = 8 };

// Handshake step results.
enum KqsslHandshake { KQSSL_HS_DONE = 0, KQSSL_HS_FAILED = 1, KQSSL_HS_IN_PROGRESS = 2 };

// Read and write results besides a byte count.
enum KqsslIo { KQSSL_IO_ERROR = -1, KQSSL_IO_AGAIN = -3, KQSSL_IO_EOF = -4 };

// Always appended to a cipher list: a verifying client must never be handed an
// unauthenticated suite.
#define KQSSL_NO_ANON ":!aNULL:!eNULL"
#define KQSSL_DEFAULT_CIPHERS "ALL:!EXP:!ADH:!LOW:!MD5:@STRENGTH"

const SSL_METHOD* KQSSL_methodForCode(int code);
// Initialises OpenSSL (once; later calls do nothing). Its first
// initialisation registers OpenSSL's clean-up at exit.
void KQSSL_loadLibrary();
bool KQSSL_init(int code, SSL_CTX** out);
bool KQSSL_setCipherList(SSL_CTX* ctx, const char* list);
bool KQSSL_setTmpDHParams(SSL_CTX* ctx, const uint8_t* prime, size_t primeLen, const uint8_t* gen, size_t genLen);
// The fixed group of every context: RFC 7919 ffdhe2048.
bool KQSSL_setDefaultDHParams(SSL_CTX* ctx);
bool KQSSL_loadVerifyLocations(SSL_CTX* ctx, const char* caFile);
void KQSSL_setVerifyClient(SSL_CTX* ctx, bool verify);
void KQSSL_setVerifyServer(SSL_CTX* ctx, bool verify);
bool KQSSL_loadPrivateKeys(SSL_CTX* ctx, const char* name, const char* password);
bool KQSSL_loadServerCertificate(SSL_CTX* ctx, const char* name);
int KQSSL_startHandshake(SSL** out, int fd, SSL_CTX* ctx, bool server);
int KQSSL_continueHandshake(SSL* conn, bool server);
int KQSSL_read(SSL* conn, void* buf, int len);
int KQSSL_write(SSL* conn, const void* buf, int len);
// Whether the peer's close_notify arrived. A read gives KQSSL_IO_EOF for an
// end without it too; a caller whose data runs to the end asks this, since
// such an end may have cut the peer's last bytes (or been forged).
bool KQSSL_closeNotifyReceived(SSL* conn);
bool KQSSL_checkPeerName(SSL* conn, const char* expected);
bool KQSSL_peerVerified(SSL* conn);
// Negotiated cipher name into dst (at most 64 characters and the terminator).
void KQSSL_cipherName(SSL* conn, char* dst, size_t dstLen);
void KQSSL_closeSession(SSL* conn);
void KQSSL_freeContext(SSL_CTX* ctx);
void KQSSL_debugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes and empties OpenSSL's error queue.
void KQSSL_flushErrors();

// Certificate name against the expected name: "*.rest" matches "x.rest" (one
// label); others must be equal; case is ignored.
bool kqssl_name_match(const char* certName, const char* expected);

// The security module: named blobs behind "secmod://" names.
bool secmod_exists(const char* name);
size_t secmod_size(const char* name);
bool secmod_fetch(const char* name, uint8_t* dst, size_t dstSize);
