/*
 * Asks the thin client's log collector for its logs and checks what comes back. Commands enter
 * through Execute, become logCommon messages and leave as "pushhex" lines; answers come in as
 * simulator lines through HandleSimLine, which asks for the data and hands the decoded bytes to
 * Received. An archive arrives in numbered parts that Received joins until a completion message
 * closes the exchange. Commands and answers run on different threads, so g_mutex guards that
 * progress. Init has to come first, because the other functions call its callbacks, and OpenQueues
 * before the first command.
 */
#include "LogPeer.h"

#include "HexText.h"

#include "Signalling.pb.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace logpeer {

const char* const kHelp =
    "  logping                           SIG_PING to the log collector\n"
    "  logs [FILE]                       SIG_REQUEST_LOGS; the four parts joined go to FILE\n"
    "  loglevel LEVEL|- USERID|-         SIG_LOG_LEVEL (trace debug info warn error fatal; - leaves it out)\n"
    "  logdelete                         SIG_DELETE_LOGS\n"
    "  logsendhex HEX                    any block to the log collector\n";

namespace {

const char* kToCollector = "LogCollectionPull";
const char* kFromCollector = "LogCollectionPush";

std::function<void(const std::string&)> g_print;
std::function<void(const std::string&)> g_toSim;

// The archive exchange in progress; answers come on hostedsim's reader thread.
std::mutex g_mutex;
std::string g_file;
std::string g_archive;
// Number of the part expected next, so g_nextPart - 1 parts have been seen; an error answer uses
// up a number too.
int g_nextPart = 1;
int g_errors = 0;
// Set by a malformed part or error answer, and kept until the exchange completes or a new "logs"
// starts.
bool g_bad = false;

void Send(const logCommon::Message& m) {
    std::string shown = m.ShortDebugString();
    g_print(">> " + std::string(kToCollector) + " logCommon.Message {" + shown + "}");
    g_toSim("pushhex " + std::string(kToCollector) + " " + toolsupport::ToHex(m.SerializeAsString()));
}

void SendSimple(logCommon::Signalling s) {
    logCommon::Message m;
    m.set_signalling(s);
    Send(m);
}

// One answer of the collector: shown (archive bytes summarised) and checked.
void Received(const std::string& bytes) {
    logCommon::Message m;
    if (!m.ParseFromString(bytes)) {
        g_print("<< " + std::string(kFromCollector) + " " + std::to_string(bytes.size()) +
                " bytes that are no logCommon.Message: " + toolsupport::ToHex(bytes.substr(0, 64)));
        return;
    }
    logCommon::Message shown = m;
    // The copy swaps the archive bytes for their count, so the printed line stays readable while m
    // keeps the real data.
    if (shown.has_data()) shown.set_data("<" + std::to_string(m.data().size()) + " bytes>");
    g_print("<< " + std::string(kFromCollector) + " logCommon.Message {" + shown.ShortDebugString() + "}");
    if (!m.has_signalling()) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    switch (m.signalling()) {
    case logCommon::SIG_RESPONSE_LOGS: {
        const std::string name = "clientSideLogs-Part-" + std::to_string(g_nextPart) + ".7z";
        // Parts carry no number of their own that is checked here, so order is judged by name:
        // with g_nextPart at 2 the answer must be called "clientSideLogs-Part-2.7z", and its size
        // field must equal the bytes that came.
        if (m.filename() != name || !m.has_size() || static_cast<size_t>(m.size()) != m.data().size()) {
            g_print("LOGS part " + std::to_string(g_nextPart) + " BAD: filename \"" + m.filename() +
                    "\" size " + std::to_string(m.size()) + " data " + std::to_string(m.data().size()));
            g_bad = true;
        } else {
            g_print("LOGS part " + std::to_string(g_nextPart) + " " + std::to_string(m.data().size()) + " bytes");
        }
        // A bad part is joined and counted as well, so later part numbers stay in step and the
        // file shows what was received.
        g_archive += m.data();
        ++g_nextPart;
        break;
    }
    case logCommon::SIG_ERROR_LOGS:
        g_print("LOGS part " + std::to_string(g_nextPart) + " error");
        // Two bytes are one tag and one value, the signalling field alone; a longer message
        // carries something more.
        if (m.ByteSizeLong() != 2) g_bad = true;
        ++g_errors;
        ++g_nextPart;
        break;
    case logCommon::SIG_LOG_RESPONSE_COMPLETE: {
        const int parts = g_nextPart - 1;
        // Three good parts and one error give parts=4 but errors=1, which is reported as
        // incomplete.
        const bool whole = parts == 4 && !g_bad && g_errors == 0 && m.ByteSizeLong() == 2;
        g_print(std::string(whole ? "LOGS complete" : "LOGS incomplete") + " parts=" + std::to_string(parts) +
                " errors=" + std::to_string(g_errors) + " bytes=" + std::to_string(g_archive.size()));
        if (!g_file.empty()) {
            std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
            out.write(g_archive.data(), static_cast<std::streamsize>(g_archive.size()));
            g_print(out ? "LOGS saved " + g_file : "LOGS cannot write " + g_file);
        }
        // Ready for another exchange; g_file keeps its name until the next "logs" command.
        g_archive.clear();
        g_nextPart = 1;
        g_errors = 0;
        g_bad = false;
        break;
    }
    default:
        break;
    }
}

}  // namespace

void Init(std::function<void(const std::string&)> print, std::function<void(const std::string&)> toSim) {
    g_print = std::move(print);
    g_toSim = std::move(toSim);
}

void OpenQueues() {
    g_toSim(std::string("open ") + kToCollector + " PUSH");
    g_toSim(std::string("open ") + kFromCollector + " PULL");
}

bool HandleSimLine(const std::string& word, const std::string& queue, std::istringstream& rest) {
    if (queue != kFromCollector && queue != kToCollector) return false;
    // The announcement carries no data, so the block is asked for here and comes back as a DATA
    // line.
    if (word == "ROUTE" && queue == kFromCollector) {
        g_toSim(std::string("read ") + kFromCollector);
        return true;
    }
    if (word == "DATA" && queue == kFromCollector) {
        size_t count = 0;
        std::string hex, bytes;
        rest >> count >> hex;
        if (!toolsupport::FromHex(hex, bytes) || bytes.size() != count)
            g_print("<< " + std::string(kFromCollector) + " unreadable data line");
        else
            Received(bytes);
        return true;
    }
    if (word == "EMPTY" || word == "PUSHED" || word == "OK") return true;
    return false;
}

bool Execute(const std::string& cmd, const std::vector<std::string>& w) {
    if (cmd == "logping" && w.empty()) {
        SendSimple(logCommon::SIG_PING);
    } else if (cmd == "logs" && w.size() <= 1) {
        {
            // Reset before the request goes out: done afterwards, it could wipe a first part that
            // the reader thread had already stored.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_file = w.empty() ? std::string() : w[0];
            g_archive.clear();
            g_nextPart = 1;
            g_errors = 0;
            g_bad = false;
        }
        SendSimple(logCommon::SIG_REQUEST_LOGS);
    } else if (cmd == "loglevel" && w.size() == 2) {
        static const char* names[] = {"trace", "debug", "info", "warn", "error", "fatal"};
        logCommon::Message m;
        m.set_signalling(logCommon::SIG_LOG_LEVEL);
        if (w[0] != "-") {
            int level = 0;
            // "warn" has index 3 and becomes level 4; level 0 is left to mean that no name
            // matched, and nothing is sent then.
            for (int i = 0; i < 6; ++i)
                if (w[0] == names[i]) level = i + 1;
            if (!level) return false;
            m.set_level(static_cast<logCommon::SigLogLevel>(level));
        }
        if (w[1] != "-") m.set_userid(w[1]);
        Send(m);
    } else if (cmd == "logdelete" && w.empty()) {
        SendSimple(logCommon::SIG_DELETE_LOGS);
    } else if (cmd == "logsendhex" && w.size() == 1) {
        std::string bytes;
        // Decoding only checks the text and gives the byte count; the hex goes out as it was
        // typed.
        if (!toolsupport::FromHex(w[0], bytes)) return false;
        g_print(">> " + std::string(kToCollector) + " " + std::to_string(bytes.size()) + " raw bytes");
        g_toSim("pushhex " + std::string(kToCollector) + " " + w[0]);
    } else {
        return false;
    }
    return true;
}

}  // namespace logpeer
