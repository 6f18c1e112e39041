// Cuts the SDK's byte stream into whole XML documents. TCP keeps no message
// boundaries: one receive may hold several documents or part of one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wexley {

class MessageCutter {
public:
    // A document longer than this is dropped, whole or not; one still unfinished at
    // the cap is skipped up to its end.
    static constexpr size_t kMaxDocument = 64 * 1024;

    // Appends received bytes; returns the documents completed by them, in order.
    // `overflowed` is set when bytes were dropped for exceeding the cap.
    std::vector<std::string> push(const char* data, size_t size, bool* overflowed = nullptr);
    size_t pending() const { return buffer_.size(); }
    // Bytes examined so far; a byte is looked at a bounded number of times.
    size_t work() const { return work_; }

private:
    // Where the scan of an unfinished document stands, so that the next receive
    // resumes there instead of scanning the whole buffer again.
    enum class Mode { Text, Markup, Comment, CData, Declaration, Tag };

    // Length of the first complete document in buffer_ from `start`, or 0 when
    // none is complete yet.
    size_t scan(size_t start);
    void reset();
    // The first position of the current document the scan may still read.
    size_t keepFrom() const;

    std::string buffer_;
    Mode mode_ = Mode::Text;
    size_t pos_ = 0;     // next byte to examine, relative to the document's start
    size_t markup_ = 0;  // the '<' of the construct being read
    int depth_ = 0;
    char quote_ = 0;
    bool closing_ = false;  // the tag being read is an end tag
    // While skipping an oversized document only the bytes the scan may still read
    // are kept; base_ counts those let go before them.
    bool skipping_ = false;
    size_t base_ = 0;
    size_t work_ = 0;
};

}  // namespace wexley
