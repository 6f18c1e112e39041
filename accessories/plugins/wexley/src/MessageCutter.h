// Cuts the SDK's byte stream into whole XML documents. TCP keeps no message
// boundaries: one receive may hold several documents or part of one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wexley {

class MessageCutter {
public:
    // A document that grows past this without completing is dropped.
    static constexpr size_t kMaxDocument = 64 * 1024;

    // Appends received bytes; returns the documents completed by them, in order.
    // `overflowed` is set when bytes were dropped for exceeding the cap.
    std::vector<std::string> push(const char* data, size_t size, bool* overflowed = nullptr);
    size_t pending() const { return buffer_.size(); }

private:
    // Length of the first complete document in buffer_, or 0 when none is complete.
    size_t completeLength() const;
    std::string buffer_;
};

}  // namespace wexley
