// Shared helpers of the SDP tests: file reading, decode and encode, and a
// capture of the codec's GLib log lines.
#pragma once

#include <glib.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sdpmsg.h"

namespace sdptest {

// Binary mode keeps CR LF as it is stored. A file that cannot be opened gives an empty string and
// no error.
inline std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Returns bare names, sorted because readdir promises no order. A directory that cannot be opened
// gives an empty list.
inline std::vector<std::string> corpusFiles()
{
    std::vector<std::string> out;
    if (DIR* d = opendir(SDP_CORPUS_DIR)) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // The length test also skips a file named just ".sdp", whose test name would be empty
            // once the extension is cut.
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".sdp") == 0) out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// SDP text with "\n" written as CR LF.
inline std::string crlf(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

struct Decoded {
    std::unique_ptr<SdpMsg> msg{new SdpMsg};
    std::string text;
    uint32_t consumed = 0;
};

inline Decoded decode(const std::string& text)
{
    Decoded d;
    // The decoder takes a writable buffer, so it works on this copy and the caller's text stays as
    // it was.
    d.text = text;
    d.consumed = SdpMsg_decode(d.msg.get(), &d.text[0], uint32_t(d.text.size()));
    return d;
}

// Returns what was written even when encoding fails, so pass ok to tell a complete text from a
// partial one.
inline std::string encode(SdpMsg* msg, bool* ok = nullptr)
{
    std::vector<char> buf(65536);
    StrBuf sb;
    StrBuf_init(&sb, buf.data(), uint32_t(buf.size()));
    bool r = SdpMsg_encode(msg, &sb);
    if (ok) *ok = r;
    return std::string(buf.data(), StrBuf_length(&sb));
}

// Captures every line logged in the "SIP" domain while alive.
class LogCapture {
public:
    LogCapture()
    {
        g_log_set_debug_enabled(TRUE);
        // The fatal and recursion bits are part of the mask because GLib would not pass messages
        // carrying them to this handler otherwise.
        id_ = g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                                &LogCapture::onLog, this);
    }
    ~LogCapture()
    {
        // The handler holds a pointer to this object, so it must be removed before the object goes
        // away.
        g_log_remove_handler("SIP", id_);
        g_log_set_debug_enabled(FALSE);
    }
    const std::vector<std::string>& lines() const { return lines_; }
    bool contains(const std::string& needle) const
    {
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    std::string all() const
    {
        std::string s;
        for (const auto& l : lines_) s += l + "\n";
        return s;
    }

private:
    static void onLog(const gchar*, GLogLevelFlags, const gchar* message, gpointer self)
    {
        static_cast<LogCapture*>(self)->lines_.push_back(message ? message : "");
    }
    guint id_;
    std::vector<std::string> lines_;
};

} // namespace sdptest
