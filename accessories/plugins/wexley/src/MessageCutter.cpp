#include "MessageCutter.h"

#include <cstring>

namespace wexley {

size_t MessageCutter::completeLength() const {
    const std::string& b = buffer_;
    size_t n = b.size();
    size_t i = 0;
    int depth = 0;
    bool rootSeen = false;
    while (i < n) {
        if (b[i] != '<') {
            ++i;
            continue;
        }
        if (b.compare(i, 4, "<!--") == 0) {
            size_t end = b.find("-->", i + 4);
            if (end == std::string::npos) return 0;
            i = end + 3;
        } else if (b.compare(i, 9, "<![CDATA[") == 0) {
            size_t end = b.find("]]>", i + 9);
            if (end == std::string::npos) return 0;
            i = end + 3;
        } else if (i + 1 < n && (b[i + 1] == '?' || b[i + 1] == '!')) {
            size_t end = b.find('>', i + 2);
            if (end == std::string::npos) return 0;
            i = end + 1;
        } else if (i + 1 >= n) {
            return 0;
        } else {
            // A start, end or empty-element tag; quoted attribute values may hold '>'.
            bool closing = b[i + 1] == '/';
            size_t j = i + 1;
            char quote = 0;
            for (; j < n; ++j) {
                char c = b[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= n) return 0;
            bool empty = !closing && b[j - 1] == '/';
            if (closing)
                --depth;
            else if (!empty)
                ++depth;
            rootSeen = true;
            i = j + 1;
            if (depth <= 0) {
                // The document ends with its root; the line break after it goes with it.
                while (i < n && (b[i] == '\n' || b[i] == '\r' || b[i] == ' ' || b[i] == '\t')) ++i;
                return i;
            }
        }
    }
    (void)rootSeen;
    return 0;
}

std::vector<std::string> MessageCutter::push(const char* data, size_t size, bool* overflowed) {
    std::vector<std::string> out;
    if (overflowed) *overflowed = false;
    buffer_.append(data, size);
    while (!buffer_.empty()) {
        size_t len = completeLength();
        if (len == 0) break;
        out.push_back(buffer_.substr(0, len));
        buffer_.erase(0, len);
    }
    if (buffer_.size() > kMaxDocument) {
        buffer_.clear();
        if (overflowed) *overflowed = true;
    }
    return out;
}

}  // namespace wexley
