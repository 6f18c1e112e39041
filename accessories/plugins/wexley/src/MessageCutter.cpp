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
    closing_ = false;
    base_ = 0;
    skipping_ = false;
}

size_t MessageCutter::keepFrom() const {
    // What the scan may still look back at: the opener being classified, or the
    // last two bytes (a comment's or CDATA section's terminator, an empty tag's '/').
    if (mode_ == Mode::Markup) return markup_;
    return pos_ >= 2 ? pos_ - 2 : 0;
}

size_t MessageCutter::scan(size_t start) {
    // Positions count from the document's start; the first base_ of its bytes may
    // already have been let go (only while skipping, when start is 0).
    const char* data = buffer_.data() + start;
    const auto b = [&](size_t i) { return data + (i - base_); };
    const size_t n = base_ + buffer_.size() - start;
    while (pos_ < n) {
        switch (mode_) {
        case Mode::Text:
            ++work_;
            if (*b(pos_) == '<') {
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
            if (*b(i + 1) == '!') {
                if (avail >= 4 && std::memcmp(b(i), "<!--", 4) == 0) {
                    mode_ = Mode::Comment;
                    pos_ = i + 4;
                } else if (avail >= 9 && std::memcmp(b(i), "<![CDATA[", 9) == 0) {
                    mode_ = Mode::CData;
                    pos_ = i + 9;
                } else if (avail >= 9) {
                    mode_ = Mode::Declaration;
                    pos_ = i + 2;
                } else {
                    // Fewer than 9 bytes: a '>' already here ends a declaration.
                    const void* end = std::memchr(b(i + 2), '>', avail - 2);
                    work_ += avail;
                    if (!end) return 0;
                    mode_ = Mode::Declaration;
                    pos_ = static_cast<size_t>(static_cast<const char*>(end) - b(i)) + i;
                }
            } else if (*b(i + 1) == '?') {
                mode_ = Mode::Declaration;
                pos_ = i + 2;
            } else {
                mode_ = Mode::Tag;
                quote_ = 0;
                closing_ = *b(i + 1) == '/';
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
            if (pos_ >= body + 2 && std::memcmp(b(pos_ - 2), close, 3) == 0) mode_ = Mode::Text;
            ++pos_;
            break;
        }
        case Mode::Declaration:
            ++work_;
            if (*b(pos_) == '>') mode_ = Mode::Text;
            ++pos_;
            break;
        case Mode::Tag: {
            // Quoted attribute values may hold '>'.
            ++work_;
            const char c = *b(pos_);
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
            const bool empty = !closing_ && *b(pos_ - 1) == '/';
            if (closing_)
                --depth_;
            else if (!empty)
                ++depth_;
            mode_ = Mode::Text;
            ++pos_;
            if (depth_ <= 0) {
                // The document ends with its root; the line break after it goes with it.
                size_t end = pos_;
                while (end < n && isBlank(*b(end))) ++end;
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
        if (skipping_) {
            // The end of a document already dropped: what follows is fresh input.
            start += len - base_;
            reset();
            continue;
        }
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
    if (!skipping_ && buffer_.size() > kMaxDocument) {
        // Dropped, but its rest is still part of it: an element inside that rest
        // must not pass for a document of its own.
        skipping_ = true;
        if (overflowed) *overflowed = true;
    }
    if (skipping_) {
        const size_t drop = keepFrom() - base_;
        buffer_.erase(0, drop);
        base_ += drop;
    }
    return out;
}

}  // namespace wexley
