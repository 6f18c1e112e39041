// TLS wrapper over OpenSSL 3.
#include "kqssl/kqssl.h"

#include <arpa/inet.h>
#include <glib.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char kSecmodPrefix[] = "secmod://";
const size_t kSecmodMax = 16384;

struct SecmodEntry {
  std::string name;
  std::vector<uint8_t> bytes;
};
// Guards g_secmod. Each of the three secmod functions takes it for its own call alone, and as it
// is not recursive, none of them may call another while holding it.
std::mutex g_secmodLock;
std::vector<SecmodEntry> g_secmod;  // nothing in the system fills it

// sizeof counts the terminator, so one is taken off and the first 9 characters are compared. The
// match is case-sensitive, and any other name is treated as a file path.
bool isSecmod(const char* name) { return strncmp(name, kSecmodPrefix, sizeof kSecmodPrefix - 1) == 0; }

// Fetches a "secmod://" blob; the texts name the caller.
bool fetchSecmod(const char* who, const char* what, const char* name, std::vector<uint8_t>* out) {
  // The lock is released between these three calls, so the entry could change from one to the
  // next; secmod_fetch therefore looks it up again and checks its size itself.
  if (!secmod_exists(name)) {
    KQSSL_debugPrint("%s: Failed to find %s %s in security module\n", who, what, name);
    return false;
  }
  size_t size = secmod_size(name);
  // The cap refuses a large blob rather than cutting it: for 20000 bytes the buffer gets 16384,
  // secmod_fetch sees 20000 > 16384 and returns false.
  if (size > kSecmodMax) size = kSecmodMax;
  out->assign(size, 0);
  if (!secmod_fetch(name, out->data(), out->size())) {
    KQSSL_debugPrint("%s: Failed to retrieve %s %s from security module\n", who, what, name);
    return false;
  }
  return true;
}

// OpenSSL's password callback: it fills buf and returns the length, with 0 standing for no
// password. The userdata is the caller's own string, so it must stay alive while a key is being
// read.
int passwordCallback(char* buf, int size, int, void* userdata) {
  const char* password = static_cast<const char*>(userdata);
  if (!password || size <= 0) return 0;
  int len = static_cast<int>(strlen(password));
  // Leaves room for the terminator: with size 8 and a password of 10 characters, 7 are copied and
  // buf[7] becomes the zero.
  if (len > size - 1) len = size - 1;
  memcpy(buf, password, static_cast<size_t>(len));
  buf[len] = '\0';
  return len;
}

// Client verify callback: a certificate OpenSSL refused is tried once more
// against the system's default trust store (SSL_CERT_FILE / SSL_CERT_DIR or the
// distribution's bundle), with the chain the peer sent.
int verifyWithSystemStore(int preverifyOk, X509_STORE_CTX* storeCtx) {
  if (preverifyOk) return 1;
  X509* cert = X509_STORE_CTX_get_current_cert(storeCtx);
  if (!cert) return 0;
  X509_STORE* system = X509_STORE_new();
  bool ok = false;
  if (system && X509_STORE_set_default_paths(system) == 1) {
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    // The peer's other certificates are passed as untrusted, so they can help to build the path,
    // but the path still has to end in the system store.
    if (check && X509_STORE_CTX_init(check, system, cert, X509_STORE_CTX_get0_untrusted(storeCtx)) == 1)
      ok = X509_verify_cert(check) == 1;
    X509_STORE_CTX_free(check);
  }
  X509_STORE_free(system);
  // Failed lookups leave entries in this thread's error queue, and SSL_get_error would take them
  // for an error of the handshake that is still running.
  ERR_clear_error();
  if (!ok) return 0;
  // The accepted result has to be stored too: KQSSL_checkPeerName and KQSSL_peerVerified read it
  // later through SSL_get_verify_result and would refuse the peer if the first error stayed.
  X509_STORE_CTX_set_error(storeCtx, X509_V_OK);
  return 1;
}

// Shared by the first and the later steps, so its failure text names KQSSL_continueHandshake even
// when the first step fails. It does not free the connection; that is left to its callers.
int handshakeStep(SSL* conn, bool server) {
  int r = server ? SSL_accept(conn) : SSL_connect(conn);
  if (r == 1) return KQSSL_HS_DONE;
  int e = SSL_get_error(conn, r);
  // The socket is not ready yet. The caller keeps the connection and calls KQSSL_continueHandshake
  // again; OpenSSL resumes where it stopped.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return KQSSL_HS_IN_PROGRESS;
  KQSSL_debugPrint("KQSSL_continueHandshake: Failed to establish SSL connection\n");
  KQSSL_flushErrors();
  return KQSSL_HS_FAILED;
}

// Turns an SSL_read or SSL_write result into a byte count or a KqsslIo code. Callers must zero
// errno and clear the error queue before the operation, since both are examined here and old
// values would change the answer.
int mapIoResult(SSL* conn, int r) {
  if (r > 0) return r;
  int e = SSL_get_error(conn, r);
  switch (e) {
    case SSL_ERROR_ZERO_RETURN:
      return KQSSL_IO_EOF;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return KQSSL_IO_AGAIN;
    case SSL_ERROR_SYSCALL:
      // With an empty queue and errno still at the zero set before the call, no system error took
      // place, so the stream simply ended.
      if (ERR_peek_error() == 0 && r == -1 && errno == 0) return KQSSL_IO_EOF;
      if (ERR_peek_error() == 0 && r == 0) return KQSSL_IO_EOF;
      break;
    case SSL_ERROR_SSL:
      // The peer closed without close_notify: still the end of the stream,
      // which KQSSL_closeNotifyReceived tells apart from a confirmed one.
      if (ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_SSL &&
          ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The entry has been dealt with, so it is removed without being printed as an error.
        ERR_clear_error();
        return KQSSL_IO_EOF;
      }
      break;
    default:
      break;
  }
  KQSSL_flushErrors();
  return r == 0 ? KQSSL_IO_EOF : KQSSL_IO_ERROR;
}

bool hasPemExtension(const char* name) {
  const char* dot = strrchr(name, '.');
  return dot && g_ascii_strcasecmp(dot + 1, "pem") == 0;
}

}  // namespace

void KQSSL_debugPrint(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stdout, format, ap);
  va_end(ap);
  // Without the flush, the text could sit in the buffer for long when stdout is a pipe or a file.
  fflush(stdout);
}

void KQSSL_flushErrors() {
  unsigned long e;
  char text[256];
  // ERR_get_error removes the oldest entry at each call and gives 0 once the queue is empty. The
  // queue belongs to the calling thread, so errors of other threads are not shown.
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    KQSSL_debugPrint("%s\n", text);
  }
}

// Codes within a group are equivalent, since both methods negotiate the protocol version
// themselves. Any other code, such as 5, gives null, which KQSSL_init reports as a failure.
const SSL_METHOD* KQSSL_methodForCode(int code) {
  switch (code) {
    case 2:
    case 3:
    case 4:
      return TLS_server_method();
    case 6:
    case 7:
    case 8:
      return TLS_client_method();
    default:
      return nullptr;
  }
}

void KQSSL_loadLibrary() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// On success the caller owns the context and releases it with KQSSL_freeContext; on every failure
// *out stays null and nothing is left to free.
bool KQSSL_init(int code, SSL_CTX** out) {
  *out = nullptr;
  KQSSL_loadLibrary();
  const SSL_METHOD* method = KQSSL_methodForCode(code);
  if (!method) {
    KQSSL_debugPrint("KQSSL_init: No protocol provided!\n");
    return false;
  }
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) {
    KQSSL_flushErrors();
    return false;
  }
  if (!KQSSL_setCipherList(ctx, KQSSL_DEFAULT_CIPHERS)) {
    SSL_CTX_free(ctx);
    return false;
  }
  // Compatibility workarounds, server preference. A peer that drops the
  // connection without close_notify is not made to look like one that sent it
  // (SSL_OP_IGNORE_UNEXPECTED_EOF would): the read mapping ends the stream.
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_CIPHER_SERVER_PREFERENCE);
  *out = ctx;
  return true;
}

bool KQSSL_setCipherList(SSL_CTX* ctx, const char* list) {
  if (!ctx) {
    KQSSL_debugPrint("KQSSL_setCipherList: Supplied SSL context is NULL\n");
    return false;
  }
  if (!list) {
    KQSSL_debugPrint("KQSSL_setCipherList: Supplied cipherList is NULL\n");
    return false;
  }
  // The exclusions go last so that they act on whatever the list has added: "aNULL:ALL" becomes
  // "aNULL:ALL:!aNULL:!eNULL". A "!" removes suites for good, so nothing in the list can bring
  // them back.
  std::string full = std::string(list) + KQSSL_NO_ANON;
  if (SSL_CTX_set_cipher_list(ctx, full.c_str()) != 1) {
    char text[256];
    // Peeking leaves the entry in the queue, so the flush below still prints it along with any
    // earlier ones.
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    KQSSL_debugPrint("KQSSL_setCipherList: Failed to set cipher list (%s): %s\n", list, text);
    KQSSL_flushErrors();
    return false;
  }
  return true;
}

// Builds a DH parameter key from a big-endian prime and generator. The steps form one && chain, so
// the first failure skips the rest and leaves later pointers null, which the free functions
// accept.
bool KQSSL_setTmpDHParams(SSL_CTX* ctx, const uint8_t* prime, size_t primeLen, const uint8_t* gen, size_t genLen) {
  if (!ctx || !prime || !gen) return false;
  // The builder refers to these numbers until OSSL_PARAM_BLD_to_param has run, so they may be
  // freed only at the end.
  BIGNUM* p = BN_bin2bn(prime, static_cast<int>(primeLen), nullptr);
  BIGNUM* g = BN_bin2bn(gen, static_cast<int>(genLen), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = p && g && bld && pctx && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEY_PARAMETERS, params) == 1 &&
            SSL_CTX_set0_tmp_dh_pkey(ctx, pkey) == 1;
  if (!ok) {
    // SSL_CTX_set0_tmp_dh_pkey takes over the key only when it succeeds. Freeing it here after a
    // failure avoids a leak; freeing it after success would leave the context with a dangling key.
    EVP_PKEY_free(pkey);
    KQSSL_flushErrors();
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(pctx);
  BN_free(p);
  BN_free(g);
  return ok;
}

bool KQSSL_setDefaultDHParams(SSL_CTX* ctx) {
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* pkey = nullptr;
  char group[] = "ffdhe2048";
  // Length 0 makes OpenSSL measure the string itself. The group name is a local array because the
  // parameter takes a non-const pointer.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0), OSSL_PARAM_END};
  bool ok = pctx && EVP_PKEY_paramgen_init(pctx) == 1 && EVP_PKEY_CTX_set_params(pctx, params) == 1 &&
            EVP_PKEY_paramgen(pctx, &pkey) == 1 && SSL_CTX_set0_tmp_dh_pkey(ctx, pkey) == 1;
  if (!ok) {
    // As in KQSSL_setTmpDHParams, the key is still ours only if the context did not accept it.
    EVP_PKEY_free(pkey);
    KQSSL_flushErrors();
  }
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

bool KQSSL_loadVerifyLocations(SSL_CTX* ctx, const char* caFile) {
  if (!ctx || !caFile) return false;
  if (SSL_CTX_load_verify_locations(ctx, caFile, nullptr) == 1) return true;
  KQSSL_flushErrors();
  return false;
}

void KQSSL_setVerifyClient(SSL_CTX* ctx, bool verify) {
  // With SSL_VERIFY_NONE a client handshake goes on whatever the outcome, yet the chain is still
  // checked and its result kept, so KQSSL_peerVerified remains meaningful.
  SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, verifyWithSystemStore);
}

void KQSSL_setVerifyServer(SSL_CTX* ctx, bool verify) {
  // SSL_VERIFY_PEER alone would accept a client that sends no certificate; the second flag makes
  // that a failure. There is no callback here, so only the context's own CA store counts, not the
  // system's.
  SSL_CTX_set_verify(ctx, verify ? (SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT) : SSL_VERIFY_NONE, nullptr);
}

bool KQSSL_loadPrivateKeys(SSL_CTX* ctx, const char* name, const char* password) {
  if (!ctx || !name) return false;
  if (password) {
    SSL_CTX_set_default_passwd_cb(ctx, passwordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(password));
  }
  bool ok = false;
  if (!isSecmod(name)) {
    // Key files are read as PEM whatever their extension, unlike certificate files.
    ok = SSL_CTX_use_PrivateKey_file(ctx, name, SSL_FILETYPE_PEM) == 1;
    if (!ok) KQSSL_debugPrint("Private key %s failed to load\n", name);
  } else {
    std::vector<uint8_t> blob;
    if (fetchSecmod("KQSSL_loadPrivateKeys", "key", name, &blob)) {
      // The BIO reads the blob in place without copying it, so the blob must outlive it.
      BIO* bio = BIO_new_mem_buf(blob.data(), static_cast<int>(blob.size()));
      // The callback is passed even when there is no password: it then returns 0, whereas
      // OpenSSL's default would prompt on the terminal.
      EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, passwordCallback, const_cast<char*>(password))
                          : nullptr;
      if (!bio) KQSSL_debugPrint("Failed to allocate space for BIO\n");
      else if (!key) KQSSL_debugPrint("Failed to decrypt private key\n");
      else if (SSL_CTX_use_PrivateKey(ctx, key) != 1) KQSSL_debugPrint("Private key failed to load\n");
      else ok = true;
      if (!ok) KQSSL_debugPrint("KQSSL_loadPrivateKeys: KQSSL_loadPrivateKeysMem failed for %s\n", name);
      // The context holds its own reference to the key, so this one is released on success as
      // well.
      EVP_PKEY_free(key);
      BIO_free(bio);
      // Wipes the key text before the vector returns its memory; it comes after BIO_free because
      // the BIO still pointed into it.
      OPENSSL_cleanse(blob.data(), blob.size());
    }
  }
  if (password) {
    // The context would otherwise keep a pointer to the caller's password, which may be gone by
    // the time another key is loaded.
    SSL_CTX_set_default_passwd_cb(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  }
  KQSSL_flushErrors();
  return ok;
}

bool KQSSL_loadServerCertificate(SSL_CTX* ctx, const char* name) {
  if (!name) {
    KQSSL_debugPrint("KQSSL_loadServerCertificate: No filename provided\n");
    return false;
  }
  if (!ctx) {
    KQSSL_debugPrint("KQSSL_loadServerCertificate: No SSL context provided\n");
    return false;
  }
  bool ok = false;
  if (!isSecmod(name)) {
    // Loads a single certificate; further ones in the same file are not added as a chain.
    ok = SSL_CTX_use_certificate_file(ctx, name, hasPemExtension(name) ? SSL_FILETYPE_PEM : SSL_FILETYPE_ASN1) == 1;
  } else {
    std::vector<uint8_t> blob;
    if (fetchSecmod("KQSSL_loadServerCertificate", "certificate", name, &blob)) {
      BIO* bio = BIO_new_mem_buf(blob.data(), static_cast<int>(blob.size()));
      // A blob has to be PEM whatever its name ends in; the extension rule applies to files only.
      X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
      if (!bio) KQSSL_debugPrint("Failed to allocate %zu bytes of memory for BIO\n", blob.size());
      else if (!cert) KQSSL_debugPrint("Failed to read X.509 certificate from memory buffer.\n");
      else if (SSL_CTX_use_certificate(ctx, cert) != 1) KQSSL_debugPrint("Failed to use certificate.\n");
      else ok = true;
      if (!ok) KQSSL_debugPrint("KQSSL_loadServerCertificate: KQSSL_loadServerCertificateMem failed for %s\n", name);
      X509_free(cert);
      BIO_free(bio);
    }
  }
  KQSSL_flushErrors();
  return ok;
}

// Creates the connection and runs the first handshake step. For DONE and IN_PROGRESS the caller
// receives it in *out and ends it with KQSSL_closeSession; after FAILED, *out is null.
int KQSSL_startHandshake(SSL** out, int fd, SSL_CTX* ctx, bool server) {
  *out = nullptr;
  SSL* conn = SSL_new(ctx);
  if (!conn) {
    KQSSL_debugPrint("Failed to create new SSL structure\n");
    KQSSL_flushErrors();
    return KQSSL_HS_FAILED;
  }
  // The connection only borrows the descriptor: SSL_free does not close it, so the caller must.
  if (SSL_set_fd(conn, fd) != 1) {
    KQSSL_debugPrint("Failed to open read/write BIOs\n");
    KQSSL_flushErrors();
    SSL_free(conn);
    return KQSSL_HS_FAILED;
  }
  if (server) SSL_set_accept_state(conn);
  else SSL_set_connect_state(conn);
  int r = handshakeStep(conn, server);
  if (r == KQSSL_HS_FAILED) {
    SSL_free(conn);
    return r;
  }
  *out = conn;
  return r;
}

// The server flag must be the one given to KQSSL_startHandshake. After KQSSL_HS_FAILED the
// connection still exists here, unlike in the first step, and the caller has to release it.
int KQSSL_continueHandshake(SSL* conn, bool server) { return handshakeStep(conn, server); }

int KQSSL_read(SSL* conn, void* buf, int len) {
  // Both resets are what mapIoResult relies on to tell a quiet end of stream from an error of this
  // very call.
  errno = 0;
  ERR_clear_error();
  return mapIoResult(conn, SSL_read(conn, buf, len));
}

// After KQSSL_IO_AGAIN the same buffer and length must be offered again, because OpenSSL may
// already have encrypted part of them into a pending record.
int KQSSL_write(SSL* conn, const void* buf, int len) {
  errno = 0;
  ERR_clear_error();
  return mapIoResult(conn, SSL_write(conn, buf, len));
}

bool kqssl_name_match(const char* certName, const char* expected) {
  if (!certName || !expected) return false;
  if (certName[0] == '*' && certName[1] == '.') {
    // Only the first label is cut off: "a.b.c" leaves "b.c", which equals the rest of "*.b.c",
    // while "y.a.b.c" leaves "a.b.c" and fails. A name without a dot never matches a wildcard.
    const char* dot = strchr(expected, '.');
    return dot && g_ascii_strcasecmp(dot + 1, certName + 2) == 0;
  }
  return g_ascii_strcasecmp(certName, expected) == 0;
}

// Meant for a finished handshake. It needs a certificate, a verification result of X509_V_OK and a
// matching name; a null expected name gives false.
bool KQSSL_checkPeerName(SSL* conn, const char* expected) {
  X509* cert = SSL_get1_peer_certificate(conn);
  if (!cert) {
    g_debug("No peer certificate available");
    return false;
  }
  bool match = false;
  if (SSL_get_verify_result(conn) == X509_V_OK && expected) {
    // An address is compared as an address with the IP entries.
    unsigned char raw[16];
    // The parsed bytes are not used further; the calls only find out whether the text is an IPv4
    // or IPv6 address. 16 bytes hold the larger of the two.
    bool isIp = inet_pton(AF_INET, expected, raw) == 1 || inet_pton(AF_INET6, expected, raw) == 1;
    if (isIp) {
      // For an address, the common name and the DNS entries are not consulted, even if they spell
      // the same text.
      match = X509_check_ip_asc(cert, expected, 0) == 1;
    } else {
      X509_NAME* subject = X509_get_subject_name(cert);
      int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
      if (idx >= 0) {
        ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
        unsigned char* text = nullptr;
        int n = ASN1_STRING_to_UTF8(&text, cn);
        // The length test refuses a name with a zero byte inside, which the string comparison
        // would read only up to that byte. It also covers a failed conversion, where n is negative
        // and text is still null.
        if (n > 0 && strlen(reinterpret_cast<char*>(text)) == size_t(n))
          match = kqssl_name_match(reinterpret_cast<char*>(text), expected);
        OPENSSL_free(text);
      }
      GENERAL_NAMES* names =
          static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
      // Runs only while nothing has matched, so a matching common name skips it; a certificate
      // without the extension gives null names.
      for (int i = 0; !match && names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type != GEN_DNS) continue;
        const ASN1_STRING* s = gn->d.dNSName;
        std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
        // The same guard against an embedded zero byte, since c_str() would be compared only up to
        // it.
        if (name.find('\0') == std::string::npos) match = kqssl_name_match(name.c_str(), expected);
      }
      GENERAL_NAMES_free(names);
    }
    if (!match) g_debug("Could not find hostname in peer certificate");
  }
  X509_free(cert);
  return match;
}

bool KQSSL_peerVerified(SSL* conn) {
  X509* cert = SSL_get1_peer_certificate(conn);
  // The certificate test is needed because SSL_get_verify_result also gives X509_V_OK when the
  // peer sent none.
  bool ok = cert && SSL_get_verify_result(conn) == X509_V_OK;
  X509_free(cert);
  return ok;
}

void KQSSL_cipherName(SSL* conn, char* dst, size_t dstLen) {
  const char* name = conn ? SSL_get_cipher_name(conn) : nullptr;
  // 65 is 64 characters and the terminator. A dstLen of 256 is lowered to 65, while 16 stays and
  // leaves 15 characters. Without a connection or cipher, dst becomes empty.
  g_strlcpy(dst, name ? name : "", dstLen < 65 ? dstLen : 65);
}

// The flag is set when a read processes the alert, so the question makes sense only after
// KQSSL_read has reported the end.
bool KQSSL_closeNotifyReceived(SSL* conn) { return conn && (SSL_get_shutdown(conn) & SSL_RECEIVED_SHUTDOWN) != 0; }

void KQSSL_closeSession(SSL* conn) {
  if (!conn) return;
  // Called once: it tries to send our close_notify and does not wait for the peer's. The result is
  // ignored because the connection is freed in any case.
  SSL_shutdown(conn);
  SSL_free(conn);
  // Leftover entries would otherwise be taken for errors of the next connection used on this
  // thread.
  ERR_clear_error();
}

// Connections hold their own reference to the context, so those still open keep it alive after
// this call.
void KQSSL_freeContext(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

bool secmod_exists(const char* name) {
  std::lock_guard<std::mutex> lock(g_secmodLock);
  for (const SecmodEntry& e : g_secmod)
    if (name && e.name == name) return true;
  return false;
}

// Gives 0 for an unknown name and for an empty blob alike; secmod_exists tells them apart.
size_t secmod_size(const char* name) {
  std::lock_guard<std::mutex> lock(g_secmodLock);
  for (const SecmodEntry& e : g_secmod)
    if (name && e.name == name) return e.bytes.size();
  return 0;
}

bool secmod_fetch(const char* name, uint8_t* dst, size_t dstSize) {
  std::lock_guard<std::mutex> lock(g_secmodLock);
  for (const SecmodEntry& e : g_secmod) {
    if (!name || e.name != name) continue;
    // Refused before anything is copied, so dst is unchanged. A smaller blob fills only the start
    // of dst and leaves the rest as it was.
    if (e.bytes.size() > dstSize) return false;
    memcpy(dst, e.bytes.data(), e.bytes.size());
    return true;
  }
  return false;
}
