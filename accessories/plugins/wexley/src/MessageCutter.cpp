#include "MessageCutter.h"

#include <cstring>

namespace wexley {

namespace {

bool isBlank(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

}  // namespace

void MessageCutter::reset() {
    mode_ = Mode::Text;
    pos_ = 0;
    markup_ = 0;
    depth_ = 0;
    quote_ = 0;
}

size_t MessageCutter::scan(size_t start) {
    const char* b = buffer_.data() + start;
    const size_t n = buffer_.size() - start;
    while (pos_ < n) {
        switch (mode_) {
        case Mode::Text:
            ++work_;
            if (b[pos_] == '<') {
                markup_ = pos_;
                mode_ = Mode::Markup;
            }
            ++pos_;
            break;
        case Mode::Markup: {
            // What follows '<' decides the construct; "<!" stays open until
            // enough bytes show whether a comment or CDATA section begins.
            const size_t i = markup_;
            const size_t avail = n - i;
            if (b[i + 1] == '!') {
                if (avail >= 4 && std::memcmp(b + i, "<!--", 4) == 0) {
                    mode_ = Mode::Comment;
                    pos_ = i + 4;
                } else if (avail >= 9 && std::memcmp(b + i, "<![CDATA[", 9) == 0) {
                    mode_ = Mode::CData;
                    pos_ = i + 9;
                } else if (avail >= 9) {
                    mode_ = Mode::Declaration;
                    pos_ = i + 2;
                } else {
                    // Fewer than 9 bytes: a '>' already here ends a declaration.
                    const void* end = std::memchr(b + i + 2, '>', avail - 2);
                    work_ += avail;
                    if (!end) return 0;
                    mode_ = Mode::Declaration;
                    pos_ = static_cast<size_t>(static_cast<const char*>(end) - b);
                }
            } else if (b[i + 1] == '?') {
                mode_ = Mode::Declaration;
                pos_ = i + 2;
            } else {
                mode_ = Mode::Tag;
                quote_ = 0;
                pos_ = i + 1;
            }
            break;
        }
        case Mode::Comment:
        case Mode::CData: {
            const char* close = mode_ == Mode::Comment ? "-->" : "]]>";
            const size_t body = markup_ + (mode_ == Mode::Comment ? 4 : 9);
            ++work_;
            // pos_ is the last byte of a candidate terminator.
            if (pos_ >= body + 2 && std::memcmp(b + pos_ - 2, close, 3) == 0) mode_ = Mode::Text;
            ++pos_;
            break;
        }
        case Mode::Declaration:
            ++work_;
            if (b[pos_] == '>') mode_ = Mode::Text;
            ++pos_;
            break;
        case Mode::Tag: {
            // Quoted attribute values may hold '>'.
            ++work_;
            const char c = b[pos_];
            if (quote_) {
                if (c == quote_) quote_ = 0;
                ++pos_;
                break;
            }
            if (c == '"' || c == '\'') {
                quote_ = c;
                ++pos_;
                break;
            }
            if (c != '>') {
                ++pos_;
                break;
            }
            const bool closing = b[markup_ + 1] == '/';
            const bool empty = !closing && b[pos_ - 1] == '/';
            if (closing)
                --depth_;
            else if (!empty)
                ++depth_;
            mode_ = Mode::Text;
            ++pos_;
            if (depth_ <= 0) {
                // The document ends with its root; the line break after it goes with it.
                size_t end = pos_;
                while (end < n && isBlank(b[end])) ++end;
                work_ += end - pos_;
                return end;
            }
            break;
        }
        }
    }
    return 0;
}

std::vector<std::string> MessageCutter::push(const char* data, size_t size, bool* overflowed) {
    std::vector<std::string> out;
    if (overflowed) *overflowed = false;
    buffer_.append(data, size);
    size_t start = 0;
    while (start < buffer_.size()) {
        size_t len = scan(start);
        if (len == 0) break;
        // The cap holds however the reads fell: a document completed by the read
        // that took it past the cap is dropped too.
        size_t body = len;
        while (body > 0 && isBlank(buffer_[start + body - 1])) --body;
        if (body > kMaxDocument) {
            if (overflowed) *overflowed = true;
        } else {
            out.push_back(buffer_.substr(start, len));
        }
        start += len;
        reset();
    }
    buffer_.erase(0, start);
    if (buffer_.size() > kMaxDocument) {
        buffer_.clear();
        reset();
        if (overflowed) *overflowed = true;
    }
    return out;
}

}  // namespace wexley
