/*
 * Turns a numeric Windows error code into its English system message by a linear search of a fixed
 * table. The message goes into the caller's buffer with a line break and a terminating null, and
 * the length is returned; 0 stands for every kind of failure.
 */
#include "win32/ErrorText.h"

#include <cstring>

namespace win32 {

namespace {

// Plain error numbers and HRESULT values are separate entries, with no conversion between them: 5
// and 0x80070005 both have their own row with the same text. A new code needs a row for each form
// that callers pass.
struct Text {
    uint32_t code;
    const char* text;
};

// The codes the registry, service, firewall, network and certificate layers return.
const Text kTexts[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {29, "The system cannot write to the specified device."},
    {87, "The parameter is incorrect."},
    {122, "The data area passed to a system call is too small."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1055, "The service database is locked."},
    {1056, "An instance of the service is already running."},
    {1060, "The specified service does not exist as an installed service."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1067, "The process terminated unexpectedly."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1168, "Element not found."},
    {1359, "An internal error occurred."},
    {1460, "This operation returned because the timeout period expired."},
    {1722, "The RPC server is unavailable."},
    {0x80004001u, "Not implemented"},
    {0x80004005u, "Unspecified error"},
    {0x80070002u, "The system cannot find the file specified."},
    {0x80070005u, "Access is denied."},
    {0x80070057u, "The parameter is incorrect."},
    {0x800706BAu, "The RPC server is unavailable."},
    {0x80041002u, "Not found"},
    {0x8009000Bu, "Key not valid for use in specified state."},
    {0x8009000Du, "Key does not exist."},
    {0x80092004u, "Cannot find object or property."},
    {0x8009310Bu, "ASN1 bad tag value met."},
    {0x800B0109u,
     "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
     "provider."},
    {0x80092010u, "The certificate is revoked."},
    {0x80092012u, "The revocation function was unable to check revocation for the certificate."},
    {0x80092013u, "The revocation function was unable to check revocation because the revocation server was offline."},
};

}  // namespace

// Only system messages are supported, so the flag is required. The unnamed parameters are ignored,
// and buffer is written to directly, never treated as a place to store an allocated pointer.
uint32_t FormatMessageA(uint32_t flags, const void*, uint32_t code, uint32_t, char* buffer, uint32_t size, void*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) return 0;
    for (const Text& t : kTexts) {
        if (t.code != code) continue;
        // The 2 covers the line break but not the null. "Access is denied." has 17 characters, so
        // n is 19 and the buffer needs at least 20 bytes.
        const size_t n = std::strlen(t.text) + 2;
        // A short buffer is left untouched; the text is not truncated.
        if (n + 1 > size) return 0;
        std::memcpy(buffer, t.text, n - 2);
        // Copies three bytes, so the null from the literal ends the string.
        std::memcpy(buffer + n - 2, "\r\n", 3);
        return static_cast<uint32_t>(n);
    }
    // An unknown code gives 0 and leaves buffer unwritten, so callers must test the result before
    // reading it.
    return 0;
}

}  // namespace win32
