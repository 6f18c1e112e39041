// The security-support calls the SIP stack makes for NTLM and Kerberos,
// mapped onto GSSAPI (MIT Kerberos for "Kerberos", gss-ntlmssp for "NTLM").
// The default credential cache stands for the logged-on user. A control
// switches to a deterministic mode (fixed tokens, HMAC signatures) for tests.
#pragma once

#include <cstdint>

#define SSPI_API extern "C" __attribute__((visibility("default")))

typedef long SECURITY_STATUS;
typedef unsigned long ULONG;
typedef uintptr_t ULONG_PTR;

struct SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
};
typedef SecHandle CredHandle;
typedef SecHandle CtxtHandle;
struct TimeStamp {
    uint32_t LowPart;
    int32_t HighPart;
};

struct SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
};
struct SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    SecBuffer* pBuffers;
};

struct SEC_WINNT_AUTH_IDENTITY_A {
    unsigned char* User;
    ULONG UserLength;
    unsigned char* Domain;
    ULONG DomainLength;
    unsigned char* Password;
    ULONG PasswordLength;
    ULONG Flags;
};
struct SEC_WINNT_AUTH_IDENTITY_W {
    unsigned short* User;
    ULONG UserLength;
    unsigned short* Domain;
    ULONG DomainLength;
    unsigned short* Password;
    ULONG PasswordLength;
    ULONG Flags;
};

#define SEC_E_OK ((SECURITY_STATUS)0x00000000L)
#define SEC_I_CONTINUE_NEEDED ((SECURITY_STATUS)0x00090312L)
#define SEC_E_INSUFFICIENT_MEMORY ((SECURITY_STATUS)0x80090300L)
#define SEC_E_INVALID_HANDLE ((SECURITY_STATUS)0x80090301L)
#define SEC_E_TARGET_UNKNOWN ((SECURITY_STATUS)0x80090303L)
#define SEC_E_INTERNAL_ERROR ((SECURITY_STATUS)0x80090304L)
#define SEC_E_SECPKG_NOT_FOUND ((SECURITY_STATUS)0x80090305L)
#define SEC_E_INVALID_TOKEN ((SECURITY_STATUS)0x80090308L)
#define SEC_E_LOGON_DENIED ((SECURITY_STATUS)0x8009030CL)
#define SEC_E_NO_CREDENTIALS ((SECURITY_STATUS)0x8009030EL)
#define SEC_E_MESSAGE_ALTERED ((SECURITY_STATUS)0x8009030FL)

#define SECBUFFER_VERSION 0
#define SECBUFFER_DATA 1
#define SECBUFFER_TOKEN 2
#define SECPKG_CRED_OUTBOUND 2
#define SECURITY_NETWORK_DREP 0
#define SEC_WINNT_AUTH_IDENTITY_ANSI 1
#define SEC_WINNT_AUTH_IDENTITY_UNICODE 2
#define ISC_REQ_ALLOCATE_MEMORY 0x00000100
#define ISC_REQ_DATAGRAM 0x00000400
#define ISC_REQ_INTEGRITY 0x00010000

SSPI_API SECURITY_STATUS AcquireCredentialsHandleA(const char* principal, const char* package, ULONG credentialUse,
                                                   void* logonId, void* authData, void* getKeyFn, void* getKeyArgument,
                                                   CredHandle* credential, TimeStamp* expiry);
SSPI_API SECURITY_STATUS InitializeSecurityContextA(CredHandle* credential, CtxtHandle* context, const char* target,
                                                    ULONG contextReq, ULONG reserved1, ULONG targetDataRep,
                                                    SecBufferDesc* input, ULONG reserved2, CtxtHandle* newContext,
                                                    SecBufferDesc* output, ULONG* contextAttr, TimeStamp* expiry);
SSPI_API SECURITY_STATUS MakeSignature(CtxtHandle* context, ULONG qop, SecBufferDesc* message, ULONG seqNo);
SSPI_API SECURITY_STATUS VerifySignature(CtxtHandle* context, SecBufferDesc* message, ULONG seqNo, ULONG* qop);
SSPI_API SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context);
SSPI_API SECURITY_STATUS FreeContextBuffer(void* buffer);
SSPI_API SECURITY_STATUS FreeCredentialsHandle(CredHandle* credential);

// Control interface. Deterministic mode: NTLM and Kerberos tokens are fixed
// texts, the session key an HMAC of the identity and the server's token, and
// signatures HMAC-SHA256 (first 16 bytes) over the sequence number and data.
SSPI_API void Sspi_setDeterministic(bool on);
SSPI_API bool Sspi_isDeterministic();
// Contexts and credentials still held (for leak checks in tests).
SSPI_API int Sspi_openHandles();
