/*
 * Printed XML is compared with exact expected text, parsed text with expected field values, and a
 * received byte stream with the documents the cutter should take out of it. A record is either
 * filled by setters and printed, or filled by fromXml and read, since a parsed record refuses to
 * print. A MessageCutter carries state from one push to the next, so cases that must not affect
 * each other use a cutter of their own. No socket or host takes part.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "MessageCutter.h"
#include "SdkMessage.h"

namespace wexley {
namespace {

// Begins with a blank because it is joined straight onto the element name. The expected texts are
// compared byte for byte, so the order of the two attributes counts as well.
const std::string kRootAttrs =
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";

// A refused print is reported here without ending the test, and the caller's comparison then runs
// on whatever toXml left in the text.
std::string print(const CSDKMessage& m) {
    std::string out;
    EXPECT_TRUE(m.toXml(out));
    return out;
}

// An independent reader agrees that the text is well-formed XML.
bool xmllintAccepts(const std::string& text) {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/wexley-xml-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return false;
    ::close(fd);
    // The unnamed stream is destroyed at the end of the statement, so the text is flushed and the
    // file closed before xmllint opens it.
    std::ofstream(path) << text;
    // The shell also gives a nonzero status when it can't find xmllint, so the tests that use this
    // helper need that program on the path.
    int rc = std::system(("xmllint --noout '" + std::string(path) + "' 2>/dev/null").c_str());
    std::remove(path);
    return rc == 0;
}

TEST(WexleyMessage, GoldenPrints) {
    CSDKMessage only;
    only.setName("ReqSFLoggedIn");
    only.setReqID("7");
    EXPECT_EQ(print(only), kDecl + "<ReqSFLoggedIn" + kRootAttrs + ">\n    <ReqID>7</ReqID>\n</ReqSFLoggedIn>\n");

    CSDKMessage empty;
    empty.setName("EvtSocketConnected");
    EXPECT_EQ(print(empty), kDecl + "<EvtSocketConnected" + kRootAttrs + " />\n");

    // Element order is the record's, not the order of setting.
    CSDKMessage conn;
    // ReqID is set last yet printed first, because it comes first in the Field enum. The three
    // support values likewise come out as redial, off-hook, mute, the reverse of how they are set.
    conn.setName("ReqEstablishConnection");
    conn.setSFName("Norvel Torlix");
    conn.setSFIconImage("C:\\Users\\u\\NorvelTorlix.ico");
    conn.setMuteSupport("Yes");
    conn.setOffHookSupport("Yes");
    conn.setRedialSupport("Yes");
    conn.setReqID("1");
    EXPECT_EQ(print(conn), kDecl + "<ReqEstablishConnection" + kRootAttrs +
                               ">\n    <ReqID>1</ReqID>\n    <SFName>Norvel Torlix</SFName>\n"
                               "    <SFIconImage>C:\\Users\\u\\NorvelTorlix.ico</SFIconImage>\n"
                               "    <RedialSupport>Yes</RedialSupport>\n    <OffHookSupport>Yes</OffHookSupport>\n"
                               "    <MuteSupport>Yes</MuteSupport>\n</ReqEstablishConnection>\n");

    CSDKMessage resp;
    resp.setName("RespRedialLastUser");
    // Zero is a real value and has to be printed, as has the SFID of -42 below: for integers only
    // -1 means unset, not every negative number.
    resp.setReturnCode(0);
    resp.setCallPlacedTo("5001");
    resp.setSFID("-42");
    resp.setIDForResponse("17");
    EXPECT_EQ(print(resp), kDecl + "<RespRedialLastUser" + kRootAttrs +
                               ">\n    <SFID>-42</SFID>\n    <IDForResponse>17</IDForResponse>\n"
                               "    <CallPlacedTo>5001</CallPlacedTo>\n    <ReturnCode>0</ReturnCode>\n"
                               "</RespRedialLastUser>\n");
    for (auto* m : {&only, &empty, &conn, &resp}) EXPECT_TRUE(xmllintAccepts(print(*m)));
}

// Covers both kinds of unset marker, and an empty text, which counts as unset too. With nothing
// else set, the root closes itself as if no setter had been called.
TEST(WexleyMessage, UnsetMarkersAreNotWritten) {
    CSDKMessage m;
    m.setName("ReqCallEnded");
    m.setSFName("-1");
    m.setCallerName("");
    m.setCallID("-1");
    m.setHSSTATUS(-1);
    EXPECT_EQ(print(m), kDecl + "<ReqCallEnded" + kRootAttrs + " />\n");
    // A plain decimal reading of an empty text would give 0 and make the field present. For CallID
    // an empty text must leave it absent, so this setter can't simply pass the result of atoiText
    // on.
    m.setCallID("");
    EXPECT_FALSE(m.present(CSDKMessage::CallID));
    m.setCallID("12abc");
    EXPECT_EQ(m.getCallID(), 12);
    // Leading blanks are skipped, the sign is read and the reading stops at the x, which gives -3.
    m.setReqID("  -3x");
    EXPECT_EQ(m.intValue(CSDKMessage::ReqID), -3);
}

TEST(WexleyMessage, EscapedValuesRoundTrip) {
    CSDKMessage m;
    m.setName("ReqIncomingCall");
    m.setCallerName("A&B <C> \"q\"");
    m.setHeadsetPath("pid_1&x<y");
    std::string text = print(m);
    // Looks at the raw text as well, because a printer and a parser that both forgot to escape
    // could still agree with each other.
    EXPECT_NE(text.find("A&amp;B &lt;C&gt;"), std::string::npos) << text;
    EXPECT_TRUE(xmllintAccepts(text));
    CSDKMessage back;
    back.fromXml(text.c_str());
    EXPECT_EQ(back.getName(), "ReqIncomingCall");
    EXPECT_EQ(back.textValue(CSDKMessage::CallerName), "A&B <C> \"q\"");
    EXPECT_EQ(back.getHeadsetPath(), "pid_1&x<y");
    std::string again;
    EXPECT_FALSE(back.toXml(again));  // a parsed record is never sent again
    EXPECT_TRUE(again.empty());
}

TEST(WexleyMessage, ParseRules) {
    // Once a root has been parsed, a missing ReqID or IDForResponse reads as 0, while a missing
    // CallID still reads as -1. Text without a root leaves the name empty and the fields absent.
    // Unknown children are passed over, "abc" reads as 0, and of two roots in one text the first
    // one counts, so ReqID is 1 and not 2.
    struct Case {
        const char* text;
        const char* name;
        int callId;
        bool reqIdPresent;
        int reqId;
        std::string headsetPath;
        int idForResponse;
    } cases[] = {
        {"<EvtOffHook><IDForResponse>17</IDForResponse><ReqID>5</ReqID></EvtOffHook>", "EvtOffHook", -1, true, 5, "", 17},
        {"<EvtCallEnded><CallID>9</CallID></EvtCallEnded>", "EvtCallEnded", 9, true, 0, "", 0},
        {"<EvtCallEnded><CallID>-1</CallID><HeadsetPath></HeadsetPath></EvtCallEnded>", "EvtCallEnded", -1, true, 0, "", 0},
        {"<X><Other>1</Other><HeadsetPath>pid_0a&amp;x</HeadsetPath><ReqID>abc</ReqID></X>", "X", -1, true, 0,
         "pid_0a&x", 0},
        {"not xml at all", "", -1, false, -1, "", -1},
        {"", "", -1, false, -1, "", -1},
        {"<A><ReqID>1</ReqID></A><B><ReqID>2</ReqID></B>", "A", -1, true, 1, "", 0},
    };
    for (const Case& c : cases) {
        CSDKMessage m;
        m.fromXml(c.text);
        EXPECT_EQ(m.getName(), c.name) << c.text;
        EXPECT_EQ(m.getCallID(), c.callId) << c.text;
        EXPECT_EQ(m.present(CSDKMessage::ReqID), c.reqIdPresent) << c.text;
        // intValue returns the stored number without looking at presence, so it is compared only
        // for a present field. The -1 in the rows without a root is a filler that is not checked.
        if (c.reqIdPresent) {
            EXPECT_EQ(m.intValue(CSDKMessage::ReqID), c.reqId) << c.text;
        }
        EXPECT_EQ(m.getHeadsetPath(), c.headsetPath) << c.text;
        EXPECT_EQ(m.getIDForResponse(), c.idForResponse) << c.text;
    }
    CSDKMessage ack;
    ack.fromXml("<AckEstablishConnection><SFID>1234</SFID></AckEstablishConnection>");
    EXPECT_EQ(ack.getSFIDText(), "1234");
}

TEST(WexleyMessage, CutterFindsWholeDocuments) {
    // The line break after the root is counted as part of the document, so the first result equals
    // this whole text and nothing stays pending.
    const std::string a = "<?xml version=\"1.0\"?>\n<EvtOffHook>\n  <IDForResponse>1</IDForResponse>\n</EvtOffHook>\n";
    // The > inside the quoted value must not end the tag.
    const std::string b = "<EvtSocketConnected a=\"x>y\" />\n";
    // A comment in front of a root goes with that root, and a closing tag inside a CDATA section
    // is plain text that must not end the document.
    const std::string c = "<!-- note --><EvtCallEnded><CallID>3</CallID><![CDATA[</EvtCallEnded>]]></EvtCallEnded>";
    MessageCutter cut;
    auto docs = cut.push((a + b + c).data(), (a + b + c).size());
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[0], a);
    EXPECT_EQ(docs[1], b);
    EXPECT_EQ(docs[2], c);
    EXPECT_EQ(cut.pending(), 0u);

    // Split anywhere: nothing until the document is whole.
    for (size_t at = 1; at < a.size(); ++at) {
        MessageCutter s;
        auto first = s.push(a.data(), at);
        auto rest = s.push(a.data() + at, a.size() - at);
        first.insert(first.end(), rest.begin(), rest.end());
        ASSERT_EQ(first.size(), 1u) << at;
        // Only the line break after the root may be left behind.
        EXPECT_EQ(first[0], at < a.size() - 1 ? a : a.substr(0, a.size() - 1)) << at;
    }

    // A document still unfinished at the cap is dropped there; its rest is skipped.
    MessageCutter big;
    std::string open = "<EvtOffHook><CallerName>";
    // These 24 bytes stay pending, so the filler of kMaxDocument bytes takes the unfinished
    // document 24 bytes past the cap.
    big.push(open.data(), open.size());
    std::string filler(MessageCutter::kMaxDocument, 'x');
    bool overflowed = false;
    EXPECT_TRUE(big.push(filler.data(), filler.size(), &overflowed).empty());
    EXPECT_TRUE(overflowed);
    EXPECT_LT(big.pending(), 16u);
    const std::string rest = "</CallerName></EvtOffHook>\n";
    // The flag is still true from the push before and is not reset here, so push itself has to
    // write false when nothing overflows.
    EXPECT_TRUE(big.push(rest.data(), rest.size(), &overflowed).empty());
    EXPECT_FALSE(overflowed);
    EXPECT_EQ(big.push(b.data(), b.size()), std::vector<std::string>{b});
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // A text of blanks alone has to be caught here, since substr throws when its start is npos.
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") + 1 - b);
}

// Feeds `stream` in pieces ending at `cuts`; returns the documents and what is left.
std::vector<std::string> feed(MessageCutter& cut, const std::string& stream, const std::vector<size_t>& cuts) {
    std::vector<std::string> docs;
    size_t at = 0;
    // The cuts are end offsets in rising order, and the last has to be the stream's length or the
    // tail is never sent. Two equal cuts make a push of zero bytes, which must change nothing.
    for (size_t end : cuts) {
        auto got = cut.push(stream.data() + at, end - at);
        docs.insert(docs.end(), got.begin(), got.end());
        at = end;
    }
    return docs;
}

// How a stream is received must not change which documents come out: only the
// blanks after a root may go with the next document instead.
TEST(WexleyMessage, CutterGivesTheSameDocumentsHoweverTheStreamIsCut) {
    struct Case {
        std::string stream;
        std::vector<std::string> docs;  // taken in one receive
    };
    // The rows mix both quote styles, markup inside comments and CDATA sections, a stray closing
    // tag that comes out as a document of its own, nested elements of one name, and a root that
    // never ends and so gives nothing.
    const std::vector<Case> cases = {
        {"<?xml version=\"1.0\"?>\n<A x='1>2' y=\"/>\"><B/><!-- </A> --><![CDATA[ </A> ]]></A>\n<C/>  "
         "<D><!DOCTYPE x></D>\n",
         {"<?xml version=\"1.0\"?>\n<A x='1>2' y=\"/>\"><B/><!-- </A> --><![CDATA[ </A> ]]></A>\n", "<C/>  ",
          "<D><!DOCTYPE x></D>\n"}},
        // Openers that only look like a comment or CDATA section until their last byte.
        {"<!-->--><E>x</E><!-><F/><![CDA><G a=\"]]>\"/>", {"<!-->--><E>x</E>", "<!-><F/>", "<![CDA><G a=\"]]>\"/>"}},
        {"</H>\n<I><I></I><J k=\"v\"/></I>", {"</H>\n", "<I><I></I><J k=\"v\"/></I>"}},
        {"<K><![CDATA[]]]]><!-- ]]> --></K>", {"<K><![CDATA[]]]]><!-- ]]> --></K>"}},
        {"<L>unfinished<!-- </L> ", {}},
    };
    for (const Case& c : cases) {
        const std::string& s = c.stream;
        MessageCutter whole;
        EXPECT_EQ(feed(whole, s, {s.size()}), c.docs) << s;
        std::vector<std::vector<size_t>> cutsList;
        std::vector<size_t> bytewise;
        for (size_t i = 1; i <= s.size(); ++i) bytewise.push_back(i);
        // Besides the stream cut after every byte, each way of cutting it into three pieces is
        // tried, the middle one possibly empty. A stream of 5 bytes would have 4 + 3 + 2 + 1 = 10
        // of those.
        cutsList.push_back(bytewise);
        for (size_t i = 1; i < s.size(); ++i)
            for (size_t j = i; j < s.size(); ++j) cutsList.push_back({i, j, s.size()});
        for (const auto& cuts : cutsList) {
            MessageCutter cut;
            auto docs = feed(cut, s, cuts);
            ASSERT_EQ(docs.size(), c.docs.size()) << s << " cut at " << cuts[0] << "," << cuts[1];
            std::string joined;
            for (size_t k = 0; k < docs.size(); ++k) {
                EXPECT_EQ(trimmed(docs[k]), trimmed(c.docs[k])) << s << " cut at " << cuts[0] << "," << cuts[1];
                joined += docs[k];
            }
            // Trimming hides where blanks went, so the lengths are added up: every byte is in
            // exactly one document or still pending, none lost or doubled.
            EXPECT_EQ(joined.size() + cut.pending(), s.size()) << s;
        }
    }
}

// A long document arriving one byte per receive costs work in proportion to its
// length: a peer trickling bytes must not be able to stall the link thread.
TEST(WexleyMessage, CutterResumesWhereItStopped) {
    const std::string filler(20000, 'x');
    const std::string doc = "<EvtOffHook a=\"" + filler + "\"><!--" + filler + "--><CallerName>" + filler +
                            "</CallerName></EvtOffHook>";
    ASSERT_LE(doc.size(), MessageCutter::kMaxDocument);
    MessageCutter cut;
    std::vector<std::string> docs;
    for (char c : doc) {
        auto got = cut.push(&c, 1);
        docs.insert(docs.end(), got.begin(), got.end());
    }
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_TRUE(docs[0] == doc);
    // Scanning again from the start on every byte would cost about n * n / 2 steps, near 1.8
    // billion for these 60,000 bytes, against a limit here of about 120,000.
    EXPECT_LE(cut.work(), 2 * doc.size());

    // The cap does not depend on where the reads fell.
    for (size_t extra : {size_t(0), size_t(1)}) {
        const std::string open = "<EvtOffHook>", close = "</EvtOffHook>";
        // The filler is sized so that the body is exactly kMaxDocument bytes long, or one more.
        // The exact length is still accepted, even with a line break behind it, and one byte more
        // is dropped.
        const std::string body = open + std::string(MessageCutter::kMaxDocument + extra - open.size() - close.size(), 'x') + close;
        MessageCutter once;
        bool over = false;
        auto got = once.push((body + "\n").data(), body.size() + 1, &over);
        EXPECT_EQ(got.size(), extra ? 0u : 1u) << extra;
        EXPECT_EQ(over, extra == 1) << extra;
        EXPECT_EQ(once.pending(), 0u) << extra;
    }

    // A document cut off at the cap inside a comment leaves no trace in the next one.
    MessageCutter capped;
    const std::string open = "<A><!--";
    capped.push(open.data(), open.size());
    bool overflowed = false;
    const std::string big(MessageCutter::kMaxDocument, '-');
    EXPECT_TRUE(capped.push(big.data(), big.size(), &overflowed).empty());
    EXPECT_TRUE(overflowed);
    const std::string next = "<B/>";
    // The > completes the --> whose two dashes were the last bytes of the previous push. The
    // cutter must remember them while it skips, or it would never see the comment end and would
    // swallow <B/> as well.
    const std::string tail = "></A>" + next;
    EXPECT_EQ(capped.push(tail.data(), tail.size()), std::vector<std::string>{next});
}

// Everything up to the end of a document dropped at the cap belongs to it: an
// element inside its rest is not a document of its own, however the stream is cut,
// and the documents after it come out as they would without it.
TEST(WexleyMessage, CutterSkipsTheRestOfAnOversizedDocument) {
    const std::string fill(MessageCutter::kMaxDocument + 3000, 'z');
    const std::string smuggled = "<EvtMuteSoftphone><HeadsetPath>x</HeadsetPath></EvtMuteSoftphone>";
    const std::string after = "<EvtUnmuteSoftphone a=\"/>\"/>\n";
    // The last row nests an element in one of the same name, so the first closing tag ends only
    // the inner one and the skipping has to count depth.
    const std::vector<std::string> oversized = {
        // Cut in text, in an attribute value, in a comment, in a CDATA section, in a tag.
        "<EvtOffHook><HeadsetPath>" + fill + "</HeadsetPath>" + smuggled + "</EvtOffHook>\n",
        "<EvtOffHook a=\"" + fill + smuggled + "\">" + smuggled + "</EvtOffHook>",
        "<EvtOffHook><!--" + fill + "-->" + smuggled + "<!-- " + smuggled + " --></EvtOffHook>",
        "<A><B><![CDATA[" + fill + "]]></B>" + smuggled + "<![CDATA[ </A> ]]]]></A>",
        "<EvtOffHook " + fill + ">" + smuggled + "</EvtOffHook>",
        "<EvtOffHook><EvtOffHook>" + fill + "</EvtOffHook>" + smuggled + "<C/></EvtOffHook>",
    };
    for (size_t k = 0; k < oversized.size(); ++k) {
        // A small document goes in front and another behind, so exactly two must come out. The
        // same small text also sits inside the oversized one, where it must not be taken.
        const std::string stream = smuggled + oversized[k] + after;
        for (size_t chunk : {stream.size(), size_t(1024), size_t(7), size_t(1)}) {
            MessageCutter cut;
            std::vector<std::string> docs;
            int overflows = 0;
            for (size_t at = 0; at < stream.size(); at += chunk) {
                bool over = false;
                auto got = cut.push(stream.data() + at, std::min(chunk, stream.size() - at), &over);
                docs.insert(docs.end(), got.begin(), got.end());
                overflows += over;
                // Bounds the memory a peer can make the cutter hold: the cap plus what the latest
                // push brought.
                ASSERT_LE(cut.pending(), MessageCutter::kMaxDocument + chunk) << k << " by " << chunk;
            }
            ASSERT_EQ(docs.size(), 2u) << k << " by " << chunk;
            EXPECT_EQ(docs[0], smuggled) << k << " by " << chunk;
            // The blanks around a root may go with either neighbour.
            EXPECT_EQ(trimmed(docs[1]), trimmed(after)) << k << " by " << chunk;
            // Skipping may last over thousands of pushes, but the overflow is reported once per
            // dropped document, which gives one log line for each.
            EXPECT_EQ(overflows, 1) << k << " by " << chunk;
            EXPECT_LE(cut.pending(), 1u) << k << " by " << chunk;
        }
    }
}

}  // namespace
}  // namespace wexley
